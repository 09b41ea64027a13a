// CopyFloats' variants.  A long copy between buffers apart goes to the C
// library, except when dst lies just above src modulo 4 KiB: a forward
// copy's loads would then wait on its own earlier stores, whose addresses
// they match in the low 12 bits, and adjacent host buffers give exactly
// that layout.  That case copies backwards.  Short copies load everything
// before they store anything, which no layout can slow and no overlap can
// spoil; copies between the two lengths go to the C library (wb_simd.h).
#include "cpu.h"
#include "kernels.h"

#include <cstring>
#if WB_SIMD_X86
#include <immintrin.h>
#endif

namespace wb::simd {

namespace {

void CopyPortable(float *dst, const float *src, size_t n) WB_NONBLOCKING {
    std::memmove(dst, src, n * sizeof(float));
}

#if WB_SIMD_X86
bool Overlap(const float *dst, const float *src, size_t n) {
    const auto d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
    const size_t bytes = n * sizeof(float);
    return d < s + bytes && s < d + bytes;
}

// dst within 256 bytes above src, modulo 4 KiB.
bool StoresShadowLoads(const float *dst, const float *src) {
    return ((reinterpret_cast<uintptr_t>(dst) - reinterpret_cast<uintptr_t>(src)) & 4095) < 256;
}

// Up to kShortCopy (64) floats: two runs of vectors from either end, overlapping in
// the middle, all loaded before the first store.
__attribute__((target("avx"), always_inline)) inline void CopyShortAvx(float *dst, const float *src,
                                                                       size_t n) {
    if (n >= 32) {
        const __m256 a = _mm256_loadu_ps(src), b = _mm256_loadu_ps(src + 8);
        const __m256 c = _mm256_loadu_ps(src + 16), d = _mm256_loadu_ps(src + 24);
        const __m256 w = _mm256_loadu_ps(src + n - 32), x = _mm256_loadu_ps(src + n - 24);
        const __m256 y = _mm256_loadu_ps(src + n - 16), z = _mm256_loadu_ps(src + n - 8);
        _mm256_storeu_ps(dst, a);
        _mm256_storeu_ps(dst + 8, b);
        _mm256_storeu_ps(dst + 16, c);
        _mm256_storeu_ps(dst + 24, d);
        _mm256_storeu_ps(dst + n - 32, w);
        _mm256_storeu_ps(dst + n - 24, x);
        _mm256_storeu_ps(dst + n - 16, y);
        _mm256_storeu_ps(dst + n - 8, z);
    } else if (n >= 16) {
        const __m256 a = _mm256_loadu_ps(src), b = _mm256_loadu_ps(src + 8);
        const __m256 y = _mm256_loadu_ps(src + n - 16), z = _mm256_loadu_ps(src + n - 8);
        _mm256_storeu_ps(dst, a);
        _mm256_storeu_ps(dst + 8, b);
        _mm256_storeu_ps(dst + n - 16, y);
        _mm256_storeu_ps(dst + n - 8, z);
    } else if (n >= 8) {
        const __m256 a = _mm256_loadu_ps(src), z = _mm256_loadu_ps(src + n - 8);
        _mm256_storeu_ps(dst, a);
        _mm256_storeu_ps(dst + n - 8, z);
    } else if (n >= 4) {
        const __m128 a = _mm_loadu_ps(src), z = _mm_loadu_ps(src + n - 4);
        _mm_storeu_ps(dst, a);
        _mm_storeu_ps(dst + n - 4, z);
    } else if (n > 0) {
        const float a = src[0], y = src[n / 2], z = src[n - 1];
        dst[0] = a;
        dst[n / 2] = y;
        dst[n - 1] = z;
    }
}

// Backwards from the end, the stores aligned to 32 bytes (a store split
// across two cache lines costs more than a split load); the first and
// last vectors are unaligned and overlap the aligned run, which is exact
// because the buffers are apart.  n > kShortCopy.
__attribute__((target("avx"))) void CopyBackwardAvx(float *dst, const float *src,
                                                    size_t n) WB_NONBLOCKING {
    const size_t past = (reinterpret_cast<uintptr_t>(dst + n) & 31) / sizeof(float);
    _mm256_storeu_ps(dst + n - 8, _mm256_loadu_ps(src + n - 8));
    size_t i = n - past; // dst + i is aligned
    for (; i >= 32; i -= 32) {
        const __m256 a = _mm256_loadu_ps(src + i - 8), b = _mm256_loadu_ps(src + i - 16);
        const __m256 c = _mm256_loadu_ps(src + i - 24), d = _mm256_loadu_ps(src + i - 32);
        _mm256_store_ps(dst + i - 8, a);
        _mm256_store_ps(dst + i - 16, b);
        _mm256_store_ps(dst + i - 24, c);
        _mm256_store_ps(dst + i - 32, d);
    }
    for (; i >= 16; i -= 8) _mm256_store_ps(dst + i - 8, _mm256_loadu_ps(src + i - 8));
    const __m256 a = _mm256_loadu_ps(src), b = _mm256_loadu_ps(src + 8);
    _mm256_storeu_ps(dst + 8, b);
    _mm256_storeu_ps(dst, a);
}

__attribute__((target("avx"))) void CopyAvx(float *dst, const float *src, size_t n) WB_NONBLOCKING {
    if (n <= kShortCopy)
        CopyShortAvx(dst, src, n);
    else if (n > kLongCopy && !Overlap(dst, src, n) && StoresShadowLoads(dst, src))
        CopyBackwardAvx(dst, src, n);
    else
        std::memmove(dst, src, n * sizeof(float));
}

// Backwards in 16-byte steps, the last partial step overlapping.  n > kLongCopy.
void CopyBackwardSse2(float *dst, const float *src, size_t n) WB_NONBLOCKING {
    size_t i = n;
    for (; i >= 4; i -= 4) _mm_storeu_ps(dst + i - 4, _mm_loadu_ps(src + i - 4));
    if (i > 0) _mm_storeu_ps(dst, _mm_loadu_ps(src));
}

void CopySse2(float *dst, const float *src, size_t n) WB_NONBLOCKING {
    if (n > kLongCopy && !Overlap(dst, src, n) && StoresShadowLoads(dst, src))
        CopyBackwardSse2(dst, src, n);
    else
        std::memmove(dst, src, n * sizeof(float));
}
#endif

constexpr Variant<CopyFn> kCopyVariants[] = {
#if WB_SIMD_X86
    {"avx", &cpu::Avx, &CopyAvx},
    {"sse2", &cpu::Sse2, &CopySse2},
#endif
    {"portable", &cpu::Any, &CopyPortable},
};

} // namespace

std::span<const Variant<CopyFn>> CopyVariants() { return kCopyVariants; }

} // namespace wb::simd
