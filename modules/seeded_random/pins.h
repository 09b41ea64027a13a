// The seeded_random module's pins in host order: the module declares them in
// this order, and its tests address them by these names.
#pragma once

#include <cstdint>

namespace wb::seeded_random_pins {

enum Pin : int32_t { kGate, kLevel, kOutput, kSeed, kPlant, kPinCount };

} // namespace wb::seeded_random_pins
