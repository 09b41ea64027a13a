// Float-to-integer conversions with the result x86-64's truncating
// conversion gives, for every input: NaN, infinities and values outside the
// 64-bit range give the "integer indefinite" value INT64_MIN (whose low 32
// bits are 0) instead of undefined behaviour.
#pragma once

#include <cstdint>

namespace wb {

constexpr int64_t TruncToInt64(double x) {
    // -2^63 is representable; 2^63 is the first value out of range.
    if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) return static_cast<int64_t>(x);
    return INT64_MIN;
}

// The low 32 bits of the truncated value, as the modules use them.
constexpr uint32_t TruncLow32(double x) { return static_cast<uint32_t>(TruncToInt64(x)); }

// A 32-bit truncation (cvttsd2si with a 32-bit destination): out of range
// and NaN give INT32_MIN.
constexpr int32_t TruncToInt32(double x) {
    if (x > -2147483649.0 && x < 2147483648.0) return static_cast<int32_t>(x);
    return INT32_MIN;
}

} // namespace wb
