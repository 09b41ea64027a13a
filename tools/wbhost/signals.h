// Host-side signal shapes for patch sources.  Saw and square are
// band-limited with PolyBLEP (a two-sample polynomial correction at each
// step), so a 110 Hz saw carries no aliasing a listener hears.
#pragma once

#include "host.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace wb::cli {

// phase in [0, 1), dt = frequency / rate (cycles per sample); -1 to 1.
double BlepSaw(double phase, double dt);
double BlepSquare(double phase, double dt, double duty);

// A signal holding the value of the last step at or before each sample.
using Steps = std::vector<std::pair<uint32_t, float>>; // clock, stream value; sorted
wb::host::SignalFn StepSignal(Steps steps);

} // namespace wb::cli
