// Vector helpers for the few loops where the compiler's own code is not
// enough: a copy that stays fast whatever the two buffers' places, and the
// scan for how long a signal holds one value.  Each picks the widest
// vectors the processor has once, the first time any of them is used (in
// practice while the library that holds them loads); a call tests no CPU
// feature.  Results are the same bits on every processor.
#pragma once

#include "wb_realtime.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wb::simd {

using CopyFn = void (*)(float *, const float *, size_t) WB_NONBLOCKING;
using ScanFn = int32_t (*)(const float *, int32_t, float) WB_NONBLOCKING;

namespace chosen {
// The variants in use (dispatch.cpp), called straight from here: a helper
// costs one indirect call.
extern std::atomic<CopyFn> copy;
extern std::atomic<ScanFn> leading_equal;
} // namespace chosen

// Where a copy's way changes: up to kShortCopy floats every variant loads
// all before it stores; from there to kLongCopy the C library's copy is as
// fast as any whatever the layout; above, a copy to just past its source
// modulo 4 KiB goes backwards (copy.cpp says why).
constexpr size_t kShortCopy = 64, kLongCopy = 512;

// dst[0..n) = src[0..n), exact for any two buffers, apart or overlapping
// (a host may alias an input with an output).
inline void CopyFloats(float *dst, const float *src, size_t n) WB_NONBLOCKING {
    if (n > kShortCopy && n <= kLongCopy)
        std::memmove(dst, src, n * sizeof(float));
    else
        chosen::copy.load(std::memory_order_relaxed)(dst, src, n);
}

// How many of x[0..n) from the start equal v (a NaN equals nothing; -0
// equals +0).  Reads nothing past x[n - 1].
inline int32_t LeadingEqual(const float *x, int32_t n, float v) WB_NONBLOCKING {
    return chosen::leading_equal.load(std::memory_order_relaxed)(x, n, v);
}

} // namespace wb::simd
