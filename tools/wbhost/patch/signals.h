// Host-side signal shapes for patch sources.  Saw and square are
// band-limited with PolyBLEP (a two-sample polynomial correction at each
// step), so a 110 Hz saw carries no aliasing a listener hears.
#pragma once

#include "patch.h"

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace wb::cli {

// The residual of a unit step at phase 0, spread over one sample on
// either side of it.
inline double Blep(double t, double dt) {
    if (dt <= 0.0) return 0.0;
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1.0;
    }
    if (t > 1.0 - dt) {
        t = (t - 1.0) / dt;
        return t * t + t + t + 1.0;
    }
    return 0.0;
}

// phase in [0, 1), dt = frequency / rate (cycles per sample); -1 to 1.
// Inline: the sources call them once a sample.
inline double BlepSaw(double phase, double dt) { return 2.0 * phase - 1.0 - Blep(phase, dt); }

inline double BlepSquare(double phase, double dt, double duty) {
    const double naive = phase < duty ? 1.0 : -1.0;
    const double wrapped = phase + 1.0 - duty;
    return naive + Blep(phase, dt) - Blep(wrapped - std::floor(wrapped), dt);
}

// A signal holding the value of the last step at or before each sample.
using Steps = std::vector<std::pair<uint32_t, float>>; // clock, stream value; sorted
wb::host::SignalFn StepSignal(Steps steps);
// Recorded samples (stream values) from the start, 0 after their end.
wb::host::SignalFn SampleSignal(std::vector<float> samples);

} // namespace wb::cli
