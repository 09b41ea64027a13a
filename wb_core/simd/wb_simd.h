// Vector helpers for the few loops where the compiler's own code is not
// enough: a copy that stays fast whatever the two buffers' places, and the
// scan for how long a signal holds one value.  Each picks the widest
// vectors the processor has once, the first time any of them is used (in
// practice while the library that holds them loads); a call tests no CPU
// feature.  Results are the same bits on every processor.
#pragma once

#include "wb_realtime.h"

#include <cstddef>
#include <cstdint>

namespace wb::simd {

// dst[0..n) = src[0..n), exact for any two buffers, apart or overlapping
// (a host may alias an input with an output).
void CopyFloats(float *dst, const float *src, size_t n) WB_NONBLOCKING;

// How many of x[0..n) from the start equal v (a NaN equals nothing; -0
// equals +0).  Reads nothing past x[n - 1].
int32_t LeadingEqual(const float *x, int32_t n, float v) WB_NONBLOCKING;

} // namespace wb::simd
