#include "signals.h"

#include <algorithm>
#include <cmath>
#include <memory>

namespace wb::cli {

namespace {

// The residual of a unit step at phase 0, spread over one sample on
// either side of it.
double Blep(double t, double dt) {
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

double Wrap(double x) { return x - std::floor(x); }

} // namespace

double BlepSaw(double phase, double dt) { return 2.0 * phase - 1.0 - Blep(phase, dt); }

double BlepSquare(double phase, double dt, double duty) {
    const double naive = phase < duty ? 1.0 : -1.0;
    return naive + Blep(phase, dt) - Blep(Wrap(phase + 1.0 - duty), dt);
}

wb::host::SignalFn StepSignal(Steps steps) {
    auto s = std::make_shared<const Steps>(std::move(steps));
    return [s](float *b, int32_t n, uint32_t clock) {
        const Steps &st = *s;
        // First step after the block start: everything before holds.
        auto it = std::upper_bound(
            st.begin(), st.end(), clock,
            [](uint32_t c, const std::pair<uint32_t, float> &q) { return c < q.first; });
        float v = it == st.begin() ? 0.0f : std::prev(it)->second;
        int32_t from = 0;
        for (; it != st.end() && it->first - clock < static_cast<uint32_t>(n); ++it) {
            const auto at = static_cast<int32_t>(it->first - clock);
            std::fill(b + from, b + at, v);
            from = at;
            v = it->second;
        }
        std::fill(b + from, b + n, v);
    };
}

} // namespace wb::cli
