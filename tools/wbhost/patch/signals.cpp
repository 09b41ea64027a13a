#include "patch/signals.h"

#include <algorithm>
#include <memory>

namespace wb::cli {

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

wb::host::SignalFn SampleSignal(std::vector<float> samples) {
    auto s = std::make_shared<const std::vector<float>>(std::move(samples));
    return [s](float *b, int32_t n, uint32_t clock) {
        const size_t size = s->size();
        for (int32_t k = 0; k < n; ++k) {
            const size_t at = static_cast<size_t>(clock) + static_cast<size_t>(k);
            b[k] = at < size ? (*s)[at] : 0.0f;
        }
    };
}

} // namespace wb::cli
