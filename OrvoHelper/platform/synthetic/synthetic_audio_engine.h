#pragma once
// The synthetic microphone engine: a tone in the input's hardware format, delivered to the tap
// in real time on the thread "orvo.synmic", stamped with the host time of each block's first
// sample. A scripted device event that takes its input away stops delivery and calls the
// configuration-change observer once, on the event thread.
#include <memory>

#include "platform/audio_services.h"
#include "platform/synthetic/scene.h"
#include "platform/synthetic/synthetic_devices.h"

namespace orvo::synthetic {

// Status of the audio unit when the device cannot be selected (kAudioUnitErr_InvalidPropertyValue)
// and when it cannot change while running (kAudioUnitErr_CannotDoInCurrentContext).
inline constexpr int32_t kInvalidDeviceStatus = -10851;
inline constexpr int32_t kCannotDoInCurrentContextStatus = -10863;
// What a start without a usable input reports.
inline constexpr const char* kEngineStartFailure =
    "The operation couldn\u2019t be completed. (com.apple.coreaudio.avfaudio error -10868.)";

// Engine contract beyond the interface:
// - start() on a running engine does nothing; after stop() or a configuration change it can be
//   started again (on the then current input).
// - Block size: the tap's bufferFrames (4096 when 0) as installed at start().
// - Once stop() returns no tap block is delivered; it joins the tap thread unless called on it.
//   With the scene's microphone.stopHangs it ends delivery and then never returns.
// - Once the observer is removed or the engine stopped, no new observer call begins (one already
//   under way on the event thread may still be finishing, as with a notification centre).
std::unique_ptr<AudioEngine> makeSyntheticAudioEngine(std::weak_ptr<SyntheticDevices> devices,
                                                      const MicrophoneScript& script);

}  // namespace orvo::synthetic
