#pragma once
// Which windows count as recordable.
#include "platform/capture_service.h"

namespace orvo {

bool isRecordableWindow(const CaptureWindow& window);

}  // namespace orvo
