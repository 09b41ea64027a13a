// The file_player module's pins in host order: the module declares them in
// this order, and its tests address them by these names.
#pragma once

#include <cstdint>

namespace wb::file_player_pins {

enum Pin : int32_t {
    kGate,
    kRewind,
    kWaveFile,
    kFilePosIn,
    kStartAdj,
    kEndAdj,
    kPitch,
    kDirection,
    kRepeat,
    kUseFileLoop,
    kRewindMode,
    kGateMode,
    kOutL,
    kOutR,
    kFilePosOut,
    kPlayLength,
    kPinCount
};

} // namespace wb::file_player_pins
