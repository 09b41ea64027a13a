#include "render/meters.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace wb::cli {

namespace {

// One pass over a block for kChannels channels: each one's peak and sum of
// squares, and its samples into every `stride`-th float of dst (the
// interleaved frames).  Each channel keeps four running peaks and sums
// (lane k % 4), added up at the block's end: one chain of dependent adds
// would cost more than everything else here.
template <size_t kChannels>
void MeterBlock(const float *const *in, size_t stride, int32_t n, float *dst, float *peak,
                double *sum_sq) {
    const float *src[kChannels];
    float pk[kChannels][4];
    double sq[kChannels][4];
    for (size_t c = 0; c < kChannels; ++c) {
        src[c] = in[c];
        pk[c][0] = peak[c];
        pk[c][1] = pk[c][2] = pk[c][3] = 0.0f;
        sq[c][0] = sq[c][1] = sq[c][2] = sq[c][3] = 0.0;
    }
    int32_t k = 0;
    for (; k + 4 <= n; k += 4)
        for (size_t j = 0; j < 4; ++j)
            for (size_t c = 0; c < kChannels; ++c) {
                const float v = src[c][k + static_cast<int32_t>(j)];
                dst[static_cast<size_t>(k + static_cast<int32_t>(j)) * stride + c] = v;
                pk[c][j] = std::max(pk[c][j], std::fabs(v));
                sq[c][j] += static_cast<double>(v) * v;
            }
    for (; k < n; ++k)
        for (size_t c = 0; c < kChannels; ++c) {
            const float v = src[c][k];
            dst[static_cast<size_t>(k) * stride + c] = v;
            pk[c][0] = std::max(pk[c][0], std::fabs(v));
            sq[c][0] += static_cast<double>(v) * v;
        }
    for (size_t c = 0; c < kChannels; ++c) {
        peak[c] = std::max(std::max(pk[c][0], pk[c][1]), std::max(pk[c][2], pk[c][3]));
        sum_sq[c] += (sq[c][0] + sq[c][1]) + (sq[c][2] + sq[c][3]);
    }
}

} // namespace

Meters::Meters(const std::vector<Output> &outputs)
    : m_outputs(outputs), m_sources(outputs.size()), m_peak(outputs.size(), 0.0f),
      m_sum_sq(outputs.size(), 0.0) {}

void Meters::Block(wb::host::Patch &patch, float *dst, int32_t n) {
    const size_t ch = m_outputs.size();
    for (size_t c = 0; c < ch; ++c)
        m_sources[c] = patch.instance(m_outputs[c].instance).buffer(m_outputs[c].pin);
    switch (ch) {
    case 1: MeterBlock<1>(m_sources.data(), 1, n, dst, m_peak.data(), m_sum_sq.data()); break;
    case 2: MeterBlock<2>(m_sources.data(), 2, n, dst, m_peak.data(), m_sum_sq.data()); break;
    case 4: MeterBlock<4>(m_sources.data(), 4, n, dst, m_peak.data(), m_sum_sq.data()); break;
    default:
        for (size_t c = 0; c < ch; ++c)
            MeterBlock<1>(m_sources.data() + c, ch, n, dst + c, m_peak.data() + c,
                          m_sum_sq.data() + c);
    }
}

void Meters::Finish() {
    for (size_t c = 0; c < m_peak.size(); ++c)
        if (std::isnan(m_sum_sq[c])) m_peak[c] = std::numeric_limits<float>::quiet_NaN();
}

double Meters::rms(size_t c, int64_t frames) const {
    return std::sqrt(m_sum_sq[c] / static_cast<double>(std::max<int64_t>(frames, 1)));
}

bool Meters::silent() const {
    bool silent = true;
    for (float p : m_peak) silent &= p == 0.0f;
    return silent;
}

} // namespace wb::cli
