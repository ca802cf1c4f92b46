// Force-included (-include) in clang builds: ITK 5.2's itk_compiler_detection.h knows only
// GCC and stops any other compiler with "#error Unsupported compiler". This defines its guard
// and what it would define for a C++17 compiler, so the real header is skipped.
#pragma once
#if defined(__clang__) && defined(__cplusplus) && !defined(ITK_COMPILER_DETECTION_H)
#define ITK_COMPILER_DETECTION_H

// The identity is fixed, not probed: whatever defines __clang__ reports as Clang. The others are
// defined as 0, so test them with #if; #ifdef would be true for each.
#define ITK_COMPILER_IS_GNU 0
#define ITK_COMPILER_IS_Clang 1
#define ITK_COMPILER_IS_AppleClang 0
#define ITK_COMPILER_IS_MSVC 0
#define ITK_COMPILER_IS_Intel 0
#define ITK_COMPILER_IS_IntelLLVM 0
#define ITK_COMPILER_IS_SunPro 0
#define ITK_COMPILER_IS_XL 0
#define ITK_COMPILER_IS_XLClang 0
#define ITK_COMPILER_IS_VisualAge 0
#define ITK_COMPILER_IS_zOS 0
#define ITK_COMPILER_IS_Watcom 0
#define ITK_COMPILER_IS_OpenWatcom 0
#define ITK_COMPILER_IS_Borland 0
#define ITK_COMPILER_IS_Embarcadero 0
#define ITK_COMPILER_IS_PGI 0
#define ITK_COMPILER_IS_Cray 0
#define ITK_COMPILER_IS_HP 0

// Claimed without asking the compiler. Several, such as binary literals, need C++14, so building
// with an older -std would make these untrue.
#define ITK_COMPILER_CXX_AGGREGATE_DEFAULT_INITIALIZERS 1
#define ITK_COMPILER_CXX_ALIAS_TEMPLATES 1
#define ITK_COMPILER_CXX_ALIGNAS 1
#define ITK_COMPILER_CXX_ALIGNOF 1
#define ITK_COMPILER_CXX_ATTRIBUTES 1
#define ITK_COMPILER_CXX_ATTRIBUTE_DEPRECATED 1
#define ITK_COMPILER_CXX_AUTO_TYPE 1
#define ITK_COMPILER_CXX_BINARY_LITERALS 1
#define ITK_COMPILER_CXX_CONSTEXPR 1
#define ITK_COMPILER_CXX_DELETED_FUNCTIONS 1
#define ITK_COMPILER_CXX_EXTERN_TEMPLATES 1
#define ITK_COMPILER_CXX_FINAL 1
#define ITK_COMPILER_CXX_NOEXCEPT 1
#define ITK_COMPILER_CXX_NULLPTR 1
#define ITK_COMPILER_CXX_OVERRIDE 1
#define ITK_COMPILER_CXX_STATIC_ASSERT 1
#define ITK_COMPILER_CXX_THREAD_LOCAL 1

#define ITK_ALIGNAS(X) alignas(X)
#define ITK_ALIGNOF(X) alignof(X)
#ifndef ITK_DEPRECATED
// A definition made earlier wins, but it also skips ITK_DEPRECATED_MSG, which must then be
// supplied with it.
#define ITK_DEPRECATED [[deprecated]]
#define ITK_DEPRECATED_MSG(MSG) [[deprecated(MSG)]]
#endif
#define ITK_CONSTEXPR constexpr
// The expansion carries its own equals sign, so it directly follows a declaration's parameter
// list.
#define ITK_DELETED_FUNCTION = delete
#define ITK_EXTERN_TEMPLATE extern
#define ITK_FINAL final
#define ITK_NOEXCEPT noexcept
#define ITK_NOEXCEPT_EXPR(X) noexcept(X)
#define ITK_NULLPTR nullptr
#define ITK_OVERRIDE override
// #X quotes the condition as written: ITK_STATIC_ASSERT(sizeof(int) == 4) fails with "sizeof(int)
// == 4". A condition with a template comma needs extra parentheses, or it splits into two
// arguments.
#define ITK_STATIC_ASSERT(X) static_assert(X, #X)
#define ITK_STATIC_ASSERT_MSG(X, MSG) static_assert(X, MSG)
#define ITK_THREAD_LOCAL thread_local

#endif
