// The recorded outputs' levels over a render: each channel's peak and sum of
// squares, taken as its samples are interleaved for the writer.
#pragma once

#include "patch/patch_file.h"

#include <cstdint>
#include <vector>

namespace wb::cli {

class Meters {
public:
    explicit Meters(const std::vector<Output> &outputs);

    // The block just run: every recorded output into dst, interleaved, and
    // metered.
    void Block(wb::host::Patch &patch, float *dst, int32_t n);
    // After the last block.  A NaN is lost to the peak (every comparison
    // drops it) but not to the sum of squares, which it turns into NaN: the
    // peak says NaN as well.
    void Finish();

    float peak(size_t c) const { return m_peak[c]; }
    double rms(size_t c, int64_t frames) const;
    bool silent() const;

private:
    const std::vector<Output> &m_outputs;
    std::vector<const float *> m_sources;
    std::vector<float> m_peak;
    std::vector<double> m_sum_sq;
};

} // namespace wb::cli
