// The envelope_hahdsr module's pins in host order: the module declares them in
// this order, and its tests address them by these names.
#pragma once

#include <cstdint>

namespace wb::envelope_hahdsr_pins {

enum Pin : int32_t {
    kGate,
    kHold1,
    kAttack,
    kHold2,
    kDecay,
    kSustain,
    kRelease,
    kVolume,
    kOut,
    kContour,
    kRetriggerMode,
    kFastGate,
    kTimeScaler,
    kPinCount
};

} // namespace wb::envelope_hahdsr_pins
