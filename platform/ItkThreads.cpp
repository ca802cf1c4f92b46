/*
 * Makes platform threads the global default for ITK filters created afterwards.
 */
#include "platform/ItkThreads.h"

#include <itkMultiThreaderBase.h>

void UseItkPlatformThreads() {
  itk::MultiThreaderBase::SetGlobalDefaultThreader(itk::MultiThreaderBase::ThreaderEnum::Platform);
}
