#pragma once
// A capture device's (pixel format, frame size) pairs with their frame-rate ranges, in the
// device's own enumeration order (formats, then sizes within a format).
//   - Only pixel formats the frame decoder turns into BGRA are listed: the overlay picks among
//     what it can show.
//   - A stepwise or continuous size range is listed once, at its largest size.
//   - A discrete interval is a range of one rate. A stepwise or continuous interval range is one
//     range from its slowest to its fastest rate; when its steps miss 1/30 s exactly, it is split
//     at 1/30 s into the ranges on either side, so neither claims 30 fps.
//   - A size whose intervals cannot be listed has no ranges.
#include <vector>

#include "platform/camera_capture.h"
#include "platform/linux/v4l2_io.h"

namespace orvo::v4l2 {

std::vector<CameraFormat> enumerateFormats(Io& io, int fd);

}  // namespace orvo::v4l2
