// The clock module's pins in host order: the module declares them in
// this order, and its tests address them by these names.
#pragma once

#include <cstdint>

namespace wb::clock_pins {

enum Pin : int32_t { kFreq, kReset, kCycles, kClock, kImpulse, kMode, kPinCount };

} // namespace wb::clock_pins
