// Reads an image file the code under test wrote: what its header says and its pixels.
#pragma once

#include <itkImageFileReader.h>
#include <itkImageIOFactory.h>

#include <string>

// The stored components per pixel and their type, and the pixels converted to ImageType.
// pixels stays null when no reader takes the file.
template <typename ImageType>
struct TiffReadBack {
  unsigned components = 0;
  itk::IOComponentEnum componentType = itk::IOComponentEnum::UNKNOWNCOMPONENTTYPE;
  typename ImageType::Pointer pixels;
};

template <typename ImageType>
TiffReadBack<ImageType> ReadTiff(const std::string& file) {
  TiffReadBack<ImageType> tiff;
  itk::ImageIOBase::Pointer io =
      itk::ImageIOFactory::CreateImageIO(file.c_str(), itk::ImageIOFactory::FileModeEnum::ReadMode);
  if (!io) return tiff;
  io->SetFileName(file);
  io->ReadImageInformation();
  tiff.components = io->GetNumberOfComponents();
  tiff.componentType = io->GetComponentType();
  typename itk::ImageFileReader<ImageType>::Pointer reader = itk::ImageFileReader<ImageType>::New();
  reader->SetFileName(file);
  reader->Update();
  tiff.pixels = reader->GetOutput();
  return tiff;
}
