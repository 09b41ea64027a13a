// The patch's signal sources that need nothing but their own fields:
// shapes, noise, ramps, gates and pieces.  Sources produce volts; the
// host's stream value is volts / 10.
#pragma once

#include "patch/fields.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace wb::cli {

// The source types MakeSignal and the loader know, for messages.
const char *SignalTypes();
wb::host::SignalFn MakeSignal(const Field &s, float rate);

// A signal in pieces, each from a sample on: held volts (the input is
// static there, a PS_CHANGED at its first sample), noise or a gate
// (streaming, announced where the input was held before).  Every sample's
// value depends only on its position, so any block size gives the same
// signal; the validator writes the scripts it shrinks in this form.
struct Pieces {
    wb::host::SignalFn signal;
    std::vector<std::pair<uint32_t, int32_t>> statuses;
};
Pieces MakePieces(const Field &s);

} // namespace wb::cli
