// Unit delay: every output sample is the input sample one position earlier;
// the first output of a call is the last input of the previous call.
//
// With "Active" on it copies until the input has been static for a block plus
// two samples, then stops writing (the buffer already holds the settled
// value).  With "Active" off it writes silence and asks to sleep.
#include "WBDeliverable.h"
#include "pins.h"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace {

// dst[0..n) = src[0..n), exact for any layout.  Buffers that overlap (a host
// that aliases in and out) go through memmove, buffers apart through memcpy,
// except when dst lies just above src modulo 4 KiB: a forward copy's loads
// would then wait on its own earlier stores, whose addresses they match in
// the low 12 bits, and adjacent host buffers give exactly that layout.  That
// case copies backwards in vector steps (the widest the processor has); its
// last partial step rewrites a few floats already copied, which is exact
// because the buffers do not overlap.
#if defined(__SSE2__) && (defined(__GNUC__) || defined(__clang__))
__attribute__((target("avx512f"))) void CopyBackwardAvx512(float *dst, const float *src,
                                                           size_t n) WB_NONBLOCKING {
    size_t i = n;
    for (; i >= 64; i -= 64) {
        const __m512 a = _mm512_loadu_ps(src + i - 16), b = _mm512_loadu_ps(src + i - 32);
        const __m512 c = _mm512_loadu_ps(src + i - 48), d = _mm512_loadu_ps(src + i - 64);
        _mm512_storeu_ps(dst + i - 16, a);
        _mm512_storeu_ps(dst + i - 32, b);
        _mm512_storeu_ps(dst + i - 48, c);
        _mm512_storeu_ps(dst + i - 64, d);
    }
    for (; i >= 16; i -= 16) _mm512_storeu_ps(dst + i - 16, _mm512_loadu_ps(src + i - 16));
    if (i > 0) _mm512_storeu_ps(dst, _mm512_loadu_ps(src));
}

__attribute__((target("avx"))) void CopyBackwardAvx(float *dst, const float *src,
                                                    size_t n) WB_NONBLOCKING {
    size_t i = n;
    for (; i >= 32; i -= 32) {
        const __m256 a = _mm256_loadu_ps(src + i - 8), b = _mm256_loadu_ps(src + i - 16);
        const __m256 c = _mm256_loadu_ps(src + i - 24), d = _mm256_loadu_ps(src + i - 32);
        _mm256_storeu_ps(dst + i - 8, a);
        _mm256_storeu_ps(dst + i - 16, b);
        _mm256_storeu_ps(dst + i - 24, c);
        _mm256_storeu_ps(dst + i - 32, d);
    }
    for (; i >= 8; i -= 8) _mm256_storeu_ps(dst + i - 8, _mm256_loadu_ps(src + i - 8));
    if (i > 0) _mm256_storeu_ps(dst, _mm256_loadu_ps(src));
}

void CopyBackwardSse(float *dst, const float *src, size_t n) WB_NONBLOCKING {
    size_t i = n;
    for (; i >= 4; i -= 4) _mm_storeu_ps(dst + i - 4, _mm_loadu_ps(src + i - 4));
    if (i > 0) _mm_storeu_ps(dst, _mm_loadu_ps(src));
}

// Forwards, with the stores aligned to 64 bytes (the shift by one sample
// leaves source and destination misaligned to each other; a split store
// costs more than a split load).
__attribute__((target("avx512f"))) void CopyForwardAvx512(float *dst, const float *src,
                                                          size_t n) WB_NONBLOCKING {
    size_t i = 0;
    const size_t head = ((64 - (reinterpret_cast<uintptr_t>(dst) & 63)) & 63) / sizeof(float);
    if (head) {
        _mm512_storeu_ps(dst, _mm512_loadu_ps(src));
        i = head;
    }
    for (; i + 64 <= n; i += 64) {
        const __m512 a = _mm512_loadu_ps(src + i), b = _mm512_loadu_ps(src + i + 16);
        const __m512 c = _mm512_loadu_ps(src + i + 32), d = _mm512_loadu_ps(src + i + 48);
        _mm512_store_ps(dst + i, a);
        _mm512_store_ps(dst + i + 16, b);
        _mm512_store_ps(dst + i + 32, c);
        _mm512_store_ps(dst + i + 48, d);
    }
    for (; i + 16 <= n; i += 16) _mm512_store_ps(dst + i, _mm512_loadu_ps(src + i));
    if (i < n) _mm512_storeu_ps(dst + n - 16, _mm512_loadu_ps(src + n - 16));
}

void CopyForwardLibc(float *dst, const float *src, size_t n) WB_NONBLOCKING {
    std::memcpy(dst, src, n * sizeof(float));
}

using CopyFn = void (*)(float *, const float *, size_t) WB_NONBLOCKING;

const CopyFn g_copy_forward = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") ? &CopyForwardAvx512 : &CopyForwardLibc;
}();

// Chosen once, while the library loads.
const CopyFn g_copy_backward = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return &CopyBackwardAvx512;
    if (__builtin_cpu_supports("avx")) return &CopyBackwardAvx;
    return &CopyBackwardSse;
}();

void CopyUp(float *dst, const float *src, size_t n) {
    const auto d = reinterpret_cast<uintptr_t>(dst), s = reinterpret_cast<uintptr_t>(src);
    const size_t bytes = n * sizeof(float);
    if (d < s + bytes && s < d + bytes)
        std::memmove(dst, src, bytes);
    else if (((d - s) & 4095) < 256 && n >= 16)
        g_copy_backward(dst, src, n);
    else if (n >= 16)
        g_copy_forward(dst, src, n);
    else
        std::memcpy(dst, src, bytes);
}
#else
void CopyUp(float *dst, const float *src, size_t n) { std::memmove(dst, src, n * sizeof(float)); }
#endif

using namespace wb::unit_delay_pins;

enum RunState : int32_t { kStreaming = 0, kSettling = 1, kSettled = 2 };

class Module final : public WBModule_base {
    // State: the pins' variables and what the module keeps between calls.
    float *m_in = nullptr;
    float *m_out = nullptr;
    float m_last = 0.0f; // the delayed sample carried between calls
    WBPin *m_out_pin = nullptr;
    WBPin *m_in_pin = nullptr;
    int32_t m_block = 0;                                // block size at Open, samples
    wb::SleepTimer m_countdown{wb::SleepTimer::kArmed}; // until the output counts as settled
    int32_t m_run_state = kStreaming;
    int16_t m_active = 0; // 0 off, anything else on

public:
    Module(HostCallback callback, void *host_data) : WBModule_base(callback, host_data) {}
    ~Module() override = default;

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        const wb::PinDeclaration pins[] = {
            {kSignalIn, &m_in, DR_IN, DT_FSAMPLE, "Signal In"},
            {kOut, &m_out, DR_OUT, DT_FSAMPLE, "Out"},
            {kActive, &m_active, DR_IN, DT_ENUM, "Active", "0", "OFF,ON"},
        };
        return wb::Declare<kPinCount>(pins, index, p);
    }

    void Open() override {
        WBModule_base::Open();
        m_block = BlockSize();
        m_last = 0.0f;
        m_out_pin = FindPin(kOut);
        m_in_pin = FindPin(kSignalIn);
        SetProcessFunction(WBProcess<Module, &Module::ProcessSilence>());
    }

    void PinStatusChanged(WBPin *pin) override {
        switch (pin->Index()) {
        case kSignalIn:
            if (m_active != 0) OutputStatus(pin->Status());
            break;
        case kActive:
            if (m_active != 0) {
                SetProcessFunction(WBProcess<Module, &Module::ProcessDelay>());
                const int32_t in_status = m_in_pin ? m_in_pin->Status() : PS_STATIC;
                if (in_status != PS_STREAMING && m_out_pin && m_last != 0.0f) {
                    // This sample carries the delayed sample kept from before
                    // the switch, not the silence so far: the output moves
                    // here, and holds from here only if the input holds that.
                    m_run_state = kSettling;
                    const bool holds = m_in_pin->GetValue() == m_last;
                    m_out_pin->TransmitStatus(SampleClock(), holds ? PS_CHANGED : PS_STREAMING);
                    if (!holds) m_out_pin->TransmitStatus(SampleClock() + 1, PS_CHANGED);
                } else {
                    OutputStatus(in_status);
                }
            } else {
                SetProcessFunction(WBProcess<Module, &Module::ProcessSilence>());
                if (m_out_pin) m_out_pin->TransmitStatus(SampleClock(), PS_CHANGED);
            }
            break;
        default: break;
        }
        m_countdown.Restart(int64_t{m_block} + 2);
    }

    void Resume() override { m_last = 0.0f; }

    void ProcessDelay(int32_t offset, int32_t count) {
        if (m_run_state == kSettled || count <= 0) return;
        if (m_run_state == kSettling && m_countdown.CountOff(count)) m_run_state = kSettled;
        float *out = m_out + offset;
        const float *in = m_in + offset;
        const float last = in[count - 1];
        CopyUp(out + 1, in, static_cast<size_t>(count - 1));
        out[0] = m_last;
        m_last = last;
    }

    void ProcessSilence(int32_t offset, int32_t count) {
        if (count <= 0) return;
        if (m_countdown.CountOff(count)) CallHost(HC_SLEEP);
        std::memset(m_out + offset, 0, static_cast<size_t>(count) * sizeof(float));
    }

private:
    // The output's last change is the delayed copy of the input's, one
    // sample later.
    void OutputStatus(int32_t input_status) {
        if (!m_out_pin) return;
        if (input_status == PS_STREAMING) {
            m_run_state = kStreaming;
            m_out_pin->TransmitStatus(SampleClock(), PS_STREAMING);
        } else {
            m_run_state = kSettling;
            m_out_pin->TransmitStatus(SampleClock() + 1, PS_CHANGED);
        }
    }
};

} // namespace

// ------------------------------------------------------------------ exports

extern const WBDeliverable wb_deliverable = WBStandardDeliverable<Module>(
    "QZ_Unit_Delay", "Unit_Delay_Z-1_QZ2003",
    "QZ Unit Delay (z-1, single sample delay)\n"
    "Version 2.0\n"
    "Delays the signal by exactly one sample.\n"
    "By QZ. Free to use in any patch, commercial or not; no warranty.",
    0x44555A51); // "QZUD"
