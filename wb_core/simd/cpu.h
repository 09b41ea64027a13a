// What the processor has, asked of the compiler's runtime.
#pragma once

#if (defined(__x86_64__) || defined(_M_X64)) && (defined(__GNUC__) || defined(__clang__))
#define WB_SIMD_X86 1

namespace wb::simd::cpu {

inline bool Sse2() { return true; } // every x86-64 has it
inline bool Avx() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx");
}
inline bool Avx2() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2");
}
inline bool Avx512f() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f");
}

} // namespace wb::simd::cpu
#endif

namespace wb::simd::cpu {
inline bool Any() { return true; }
} // namespace wb::simd::cpu
