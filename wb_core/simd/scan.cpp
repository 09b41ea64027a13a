// LeadingEqual's variants: whole vectors compared until one differs, then
// the first that differs within it or after it.
#include "cpu.h"
#include "kernels.h"

#if WB_SIMD_X86
#include <immintrin.h>
#endif

namespace wb::simd {

namespace {

int32_t LeadingEqualPortable(const float *x, int32_t n, float v) WB_NONBLOCKING {
    int32_t j = 0;
    while (j < n && x[j] == v) ++j;
    return j;
}

#if WB_SIMD_X86
int32_t LeadingEqualSse2(const float *x, int32_t n, float v) WB_NONBLOCKING {
    const __m128 w = _mm_set1_ps(v);
    int32_t j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m128 a = _mm_cmpeq_ps(_mm_loadu_ps(x + j), w);
        const __m128 b = _mm_cmpeq_ps(_mm_loadu_ps(x + j + 4), w);
        const __m128 c = _mm_cmpeq_ps(_mm_loadu_ps(x + j + 8), w);
        const __m128 d = _mm_cmpeq_ps(_mm_loadu_ps(x + j + 12), w);
        if (_mm_movemask_ps(_mm_and_ps(_mm_and_ps(a, b), _mm_and_ps(c, d))) != 0xF) break;
    }
    while (j < n && x[j] == v) ++j;
    return j;
}

__attribute__((target("avx2"))) int32_t LeadingEqualAvx2(const float *x, int32_t n,
                                                         float v) WB_NONBLOCKING {
    const __m256 w = _mm256_set1_ps(v);
    int32_t j = 0;
    for (; j + 32 <= n; j += 32) {
        const __m256 a = _mm256_cmp_ps(_mm256_loadu_ps(x + j), w, _CMP_EQ_OQ);
        const __m256 b = _mm256_cmp_ps(_mm256_loadu_ps(x + j + 8), w, _CMP_EQ_OQ);
        const __m256 c = _mm256_cmp_ps(_mm256_loadu_ps(x + j + 16), w, _CMP_EQ_OQ);
        const __m256 d = _mm256_cmp_ps(_mm256_loadu_ps(x + j + 24), w, _CMP_EQ_OQ);
        if (_mm256_movemask_ps(_mm256_and_ps(_mm256_and_ps(a, b), _mm256_and_ps(c, d))) != 0xFF)
            break;
    }
    for (; j + 8 <= n; j += 8) {
        const int eq = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + j), w, _CMP_EQ_OQ));
        if (eq != 0xFF) return j + __builtin_ctz(~static_cast<unsigned>(eq));
    }
    while (j < n && x[j] == v) ++j;
    return j;
}

__attribute__((target("avx512f"))) int32_t LeadingEqualAvx512(const float *x, int32_t n,
                                                              float v) WB_NONBLOCKING {
    const __m512 w = _mm512_set1_ps(v);
    int32_t j = 0;
    for (; j + 32 <= n; j += 32) {
        const __mmask16 a = _mm512_cmp_ps_mask(_mm512_loadu_ps(x + j), w, _CMP_EQ_OQ);
        const __mmask16 b = _mm512_cmp_ps_mask(_mm512_loadu_ps(x + j + 16), w, _CMP_EQ_OQ);
        if ((a & b) != 0xFFFF) break;
    }
    for (; j < n; j += 16) {
        // The last vector reads only the elements that are there.
        const __mmask16 in =
            n - j >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - j)) - 1);
        const __mmask16 eq =
            _mm512_mask_cmp_ps_mask(in, _mm512_maskz_loadu_ps(in, x + j), w, _CMP_EQ_OQ);
        if (eq != in) return j + __builtin_ctz(~static_cast<unsigned>(eq));
    }
    return n;
}
#endif

constexpr Variant<ScanFn> kScanVariants[] = {
#if WB_SIMD_X86
    {"avx512f", &cpu::Avx512f, &LeadingEqualAvx512},
    {"avx2", &cpu::Avx2, &LeadingEqualAvx2},
    {"sse2", &cpu::Sse2, &LeadingEqualSse2},
#endif
    {"portable", &cpu::Any, &LeadingEqualPortable},
};

} // namespace

std::span<const Variant<ScanFn>> ScanVariants() { return kScanVariants; }

} // namespace wb::simd
