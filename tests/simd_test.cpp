// The core's vector helpers against plain loops: every variant this
// processor runs, and the one the helpers chose, at every length up to 300
// (and the copy around its longer paths' edges), at every alignment within
// a cache line and at the buffer layouts that send a copy down each of its
// paths.
#include "kernels.h"
#include "wb_simd.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using wb::simd::CopyFn;
using wb::simd::ScanFn;

constexpr size_t kMaxLength = 300;

// Every length up to kMaxLength, then those around the copy's long path.
std::vector<size_t> CopyLengths() {
    std::vector<size_t> out;
    for (size_t n = 0; n <= kMaxLength; ++n) out.push_back(n);
    for (size_t n = wb::simd::kLongCopy - 8; n <= wb::simd::kLongCopy + 40; ++n) out.push_back(n);
    for (size_t n : {1023, 1024, 1025, 2047, 2048, 2049}) out.push_back(n);
    return out;
}
constexpr size_t kLine = 16; // floats in a cache line

template <class Fn>
std::vector<std::pair<std::string, Fn>> Runnable(std::span<const wb::simd::Variant<Fn>> variants,
                                                 Fn chosen) {
    std::vector<std::pair<std::string, Fn>> out{{"chosen", chosen}};
    for (const auto &v : variants)
        if (v.supported()) out.emplace_back(v.name, v.fn);
    return out;
}

uint32_t Bits(float f) {
    uint32_t u;
    std::memcpy(&u, &f, sizeof u);
    return u;
}

// Where dst lies from src, in floats: apart just above or below modulo
// 4 KiB (a page away), half a page away, or overlapping.
struct Layout {
    const char *name;
    ptrdiff_t dst_from_src;
};
constexpr ptrdiff_t kPage = 1024; // floats
const Layout kLayouts[] = {
    {"a page and 1 above", kPage + 1},
    {"a page and 2 above", kPage + 2},
    {"a page and 4 above", kPage + 4},
    {"a page and 7 above", kPage + 7},
    {"a page and 8 above", kPage + 8},
    {"a page and 16 above", kPage + 16},
    {"a page and 17 above", kPage + 17},
    {"a page and 63 above", kPage + 63},
    {"a page and 64 above", kPage + 64},
    {"a page and 65 above", kPage + 65},
    {"a page above", kPage},
    {"a page less 1 above", kPage - 1},
    {"half a page above", kPage / 2},
    {"a page and 1 below", -kPage - 1},
    {"a page less 1 below", -kPage + 1},
    {"same place", 0},
    {"overlapping 1 above", 1},
    {"overlapping 1 below", -1},
    {"overlapping 7 above", 7},
    {"overlapping 9 below", -9},
    {"overlapping 64 above", 64},
    {"overlapping 100 below", -100},
    {"overlapping 600 above", 600},
};

// The copy exact, as memmove is: every float of dst (NaNs and signed
// zeros by their bits), nothing written outside it.
TEST(SimdCopyFloats, EveryLengthAlignmentAndLayoutAsMemmove) {
    constexpr ptrdiff_t kMargin = 4 * kPage;
    std::vector<float> arena(static_cast<size_t>(2 * kMargin + 3 * kPage));
    std::mt19937 rng(7);
    for (auto &f : arena) {
        const uint32_t u = static_cast<uint32_t>(rng());
        std::memcpy(&f, &u, sizeof f); // any bits: NaNs, infinities, denormals
    }
    const std::vector<float> pristine = arena;
    float *const base = arena.data() + kMargin;
    const std::vector<size_t> lengths = CopyLengths();
    for (const auto &[name, copy] : Runnable(wb::simd::CopyVariants(), &wb::simd::CopyFloats)) {
        for (const Layout &layout : kLayouts) {
            for (size_t align = 0; align < kLine; ++align) {
                float *src = base + align;
                float *dst = src + layout.dst_from_src;
                for (size_t n : lengths) {
                    const std::vector<float> want(src, src + n);
                    copy(dst, src, n);
                    bool ok = true;
                    for (size_t k = 0; k < n && ok; ++k) ok = Bits(dst[k]) == Bits(want[k]);
                    // Around dst, and src where dst did not cover it, as before.
                    for (ptrdiff_t k = -static_cast<ptrdiff_t>(kLine); k < 0 && ok; ++k)
                        ok = Bits(dst[k]) ==
                             Bits(pristine[static_cast<size_t>(dst + k - arena.data())]);
                    for (size_t k = n; k < n + kLine && ok; ++k)
                        ok = Bits(dst[k]) ==
                             Bits(pristine[static_cast<size_t>(dst + k - arena.data())]);
                    for (size_t k = 0; k < n && ok; ++k)
                        if (src + k < dst || src + k >= dst + n)
                            ok = Bits(src[k]) ==
                                 Bits(pristine[static_cast<size_t>(src + k - arena.data())]);
                    ASSERT_TRUE(ok) << name << ", " << layout.name << ", src " << align
                                    << " floats past a line, " << n << " floats";
                    // Back as it was, for the next case (only dst was written).
                    const auto from = static_cast<size_t>(dst - arena.data()) - kLine;
                    std::memcpy(arena.data() + from, pristine.data() + from,
                                (n + 2 * kLine) * sizeof(float));
                }
            }
        }
    }
}

// The scan as a plain loop: the first float unequal to v (by ==), at every
// place in the run, and none.
struct ScanCase {
    const char *name;
    float held, v, stop;
};
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const ScanCase kScanCases[] = {
    {"a value, then another", 1.5f, 1.5f, 2.5f},
    {"a value, then one a step away", 1.0f, 1.0f, std::nextafter(1.0f, 2.0f)},
    {"a value, then NaN", 0.25f, 0.25f, kNaN},
    {"-0 held, +0 scanned for, then 1", -0.0f, 0.0f, 1.0f},
    {"NaN held and scanned for", kNaN, kNaN, kNaN},
    {"infinity, then the largest float", INFINITY, INFINITY, std::numeric_limits<float>::max()},
};

int32_t PlainLeadingEqual(const float *x, int32_t n, float v) {
    int32_t j = 0;
    while (j < n && x[j] == v) ++j;
    return j;
}

TEST(SimdLeadingEqual, EveryLengthAlignmentAndStopAsAPlainLoop) {
    for (const auto &[name, scan] : Runnable(wb::simd::ScanVariants(), &wb::simd::LeadingEqual)) {
        for (const ScanCase &c : kScanCases) {
            for (size_t align = 0; align < kLine; ++align) {
                for (size_t n = 0; n <= kMaxLength; ++n) {
                    // Ends where its allocation does: a read past it is a
                    // fault the address sanitizer reports.
                    std::vector<float> buffer(align + n, c.held);
                    float *x = buffer.data() + align;
                    const auto len = static_cast<int32_t>(n);
                    for (int32_t stop = 0; stop <= len; ++stop) {
                        // Every stop in the first and last two lines and
                        // around each vector's edge; a sample elsewhere.
                        const bool edge =
                            stop < 32 || stop > len - 32 || stop % 8 == 0 || stop % 8 == 7;
                        if (!edge) continue;
                        if (stop < len) x[stop] = c.stop;
                        if (stop + 1 < len) x[stop + 1] = c.held; // the run goes on after the stop
                        ASSERT_EQ(scan(x, len, c.v), PlainLeadingEqual(x, len, c.v))
                            << name << ", " << c.name << ", " << align << " floats past a line, "
                            << n << " floats, stop at " << stop;
                        if (stop < len) x[stop] = c.held;
                    }
                }
            }
        }
    }
}

} // namespace
