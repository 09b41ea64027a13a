// The host_position module's pins in host order: the module declares them in
// this order, and its tests address them by these names.
#pragma once

#include <cstdint>

namespace wb::host_position_pins {

enum Pin : int32_t {
    kBarStartOffset,
    kPlayStatus,
    kTempo,
    kBar,
    kBeat,
    kBeatFraction,
    kTime,
    kBeatOutputMode,
    kPinCount
};

} // namespace wb::host_position_pins
