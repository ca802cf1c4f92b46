// PLACEHOLDER: replaced by vessel detection.
#include "processing/FrameProcessor.h"
void FrameProcessor::DetectVessels() {}
