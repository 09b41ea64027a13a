// The unit_delay module's pins in host order: the module declares them in
// this order, and its tests address them by these names.
#pragma once

#include <cstdint>

namespace wb::unit_delay_pins {

enum Pin : int32_t { kSignalIn, kOut, kActive, kPinCount };

} // namespace wb::unit_delay_pins
