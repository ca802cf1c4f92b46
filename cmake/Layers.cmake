# quillon_layer(<name> [SOURCES files...] [GLOB folder] [EXCLUDE files...] [DEPENDS layers...]
#               [LIBRARIES libraries...])
# A static library quillon_<name> of the given files (or every .cpp of folder, recursively),
# linked to the layers below it that it uses and to its own outside libraries. Its link check,
# quillon_layer_check_<name>, links the whole library with nothing but what it declares, so a
# call up the layers (a symbol of a library not declared) fails the build; the include check
# (CheckLayers.cmake) fails it for a header of a layer above.
function(quillon_layer name)
  cmake_parse_arguments(LAYER "" "GLOB" "SOURCES;EXCLUDE;DEPENDS;LIBRARIES" ${ARGN})
  set(files ${LAYER_SOURCES})
  if(LAYER_GLOB)
    file(GLOB_RECURSE globbed CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/${LAYER_GLOB}/*.cpp)
    list(APPEND files ${globbed})
  endif()
  foreach(excluded ${LAYER_EXCLUDE})
    list(REMOVE_ITEM files ${PROJECT_SOURCE_DIR}/${excluded})
  endforeach()
  add_library(quillon_${name} STATIC ${files})
  target_include_directories(quillon_${name} PUBLIC ${PROJECT_SOURCE_DIR})
  list(TRANSFORM LAYER_DEPENDS PREPEND quillon_)
  # Public: a layer's headers include those of the layers below.
  target_link_libraries(quillon_${name} PUBLIC ${LAYER_DEPENDS} ${LAYER_LIBRARIES})

  add_executable(quillon_layer_check_${name} ${PROJECT_SOURCE_DIR}/cmake/LayerCheck.cpp)
  target_link_libraries(quillon_layer_check_${name} PRIVATE "$<LINK_LIBRARY:WHOLE_ARCHIVE,quillon_${name}>")
endfunction()

# The include check runs with every build.
add_custom_target(quillon_include_check ALL
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -P ${PROJECT_SOURCE_DIR}/cmake/CheckLayers.cmake
  COMMENT "Checking that includes point down the layers" VERBATIM)
