// The panner module's pins in host order: the module declares them in
// this order, and its tests address them by these names.
#pragma once

#include <cstdint>

namespace wb::panner_pins {

enum Pin : int32_t { kAudioIn, kVolume, kPan, kLeft, kRight, kPanMode, kVolumeMode, kPinCount };

} // namespace wb::panner_pins
