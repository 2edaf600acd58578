#pragma once
// Audio device IDs: a PulseAudio source index + 1, so that 0 can mean "no such device" while
// source 0 stays selectable. setInputDevice(deviceIDForUID(name)) records from that source.
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/linux/pulse_context.h"

namespace orvo::pulse {

inline uint32_t deviceIDForSourceIndex(uint32_t index) { return index + 1; }
inline uint32_t sourceIndexForDeviceID(uint32_t deviceID) { return deviceID - 1; }

// The input that "the default microphone" means: the server's default source, unless that is
// the monitor of a sink (PulseAudio falls back to one when no microphone exists), in which case
// the first real source. Lock held.
std::optional<SourceInfo> defaultMicrophone(Mainloop& m);

}  // namespace orvo::pulse
