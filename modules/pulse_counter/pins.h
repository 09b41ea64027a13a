// The pulse_counter module's pins in host order: the module declares them in
// this order, and its tests address them by these names.
#pragma once

#include <cstdint>

namespace wb::pulse_counter_pins {

enum Pin : int32_t { kIn, kStart, kEnd, kReset, kMode, kIndex, kActive, kSeedRatio, kPinCount };

} // namespace wb::pulse_counter_pins
