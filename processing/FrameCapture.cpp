// PLACEHOLDER: replaced by frame capture.
#include "processing/FrameProcessor.h"
void FrameProcessor::SaveFrame() {} void FrameProcessor::WriteColorImage(const char*) {}
void FrameProcessor::WriteGrayImage(GrayImageType*, const char*) {}
int ReadCountFile(const char*) { return 0; } bool WriteCountFile(const char*, int) { return true; }
