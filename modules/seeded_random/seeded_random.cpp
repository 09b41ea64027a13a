// Seeded random: holds one random value times Level.  A rising Gate draws
// the next value from a 32-bit linear congruential generator; a rising Plant
// restarts the generator from Seed, so a patch can replay a sequence.  A
// Seed of 0 takes an automatic seed from a process-wide generator started
// from the milliseconds since the library was loaded: g0 + 1, g1 - 1, ...
#include "WBModuleV1_base.h"
#include "pins.h"
#include "wb_convert.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>

namespace {

using namespace wb::seeded_random_pins;

constexpr uint32_t Step(uint32_t state) { return state * 1664525u + 1013904223u; }

const auto g_loaded = std::chrono::steady_clock::now();

// The shared seed generator, lock-free so a reseed in a process call never
// waits: low 32 bits the seed, bit 32 set for a negative sign, bit 33 once
// the seed has been started.
std::atomic<uint64_t> g_shared{0};
constexpr uint64_t kNegative = uint64_t{1} << 32;
constexpr uint64_t kStarted = uint64_t{1} << 33;

void StartSharedSeed() {
    uint64_t s = g_shared.load();
    if (s & kStarted) return;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - g_loaded)
                        .count();
    g_shared.compare_exchange_strong(s, kStarted | static_cast<uint32_t>(ms));
}

uint32_t NextAutomaticSeed() {
    uint64_t s = g_shared.load();
    for (;;) {
        const auto seed = static_cast<uint32_t>(s);
        const bool negative = (s & kNegative) != 0;
        const uint64_t next = (s & kStarted) | Step(seed) | (negative ? 0 : kNegative);
        if (g_shared.compare_exchange_weak(s, next)) return negative ? seed - 1u : seed + 1u;
    }
}

class Module final : public WBModuleV1_base {
    // State: the pins' variables and what the module keeps between calls.
    float *m_gate = nullptr;
    float *m_level = nullptr;
    float *m_output = nullptr;
    float *m_seed = nullptr;
    float *m_plant = nullptr;
    uint32_t m_state = 0; // generator state
    float m_value = 0.0f; // current value, in [-0.5, 0.5)
    float m_prev_gate = 0.0f;
    float m_prev_plant = 0.0f;
    bool m_first_piece = true;

public:
    explicit Module(HostCallback callback) : WBModuleV1_base(callback) {
        SetPlainSubProcess(WBSubProcess<Module, &Module::SubProcess>());
    }
    ~Module() override = default;

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        const wb::PinDeclaration pins[] = {
            {kGate, &m_gate, DR_IN, DT_FSAMPLE, "Gate", "0"},
            {kLevel, &m_level, DR_IN, DT_FSAMPLE, "Level", "10"},
            {kOutput, &m_output, DR_OUT, DT_FSAMPLE, "Output"},
            {kSeed, &m_seed, DR_IN, DT_FSAMPLE, "Seed", "0", "10000,0,10000,0"},
            {kPlant, &m_plant, DR_IN, DT_FSAMPLE, "Plant", "0"},
        };
        return wb::Declare<kPinCount>(pins, index, p);
    }

    void Open() override {
        WBModuleV1_base::Open();
        m_first_piece = true;
        m_value = 0.0f;
        m_prev_gate = 0.0f;
        m_prev_plant = 0.0f;
        StartSharedSeed();
        if (PinCount() > kOutput) Pin(kOutput)->TransmitStatus(SampleClock(), PS_CHANGED);
    }

    void PinStatusChanged(WBPinV1 *) override {
        // The output is the value times Level: it streams while Level
        // streams, and only a Level of 0 holds it whatever the gate does (a
        // negative Level still moves it at every gate edge).
        int32_t status = Pin(kGate)->Status();
        const float level = Pin(kLevel)->GetValue();
        if (Pin(kLevel)->Status() == PS_STREAMING)
            status = PS_STREAMING;
        else if (!(level > 0.0f) && !(level < 0.0f))
            status = PS_CHANGED;
        Pin(kOutput)->TransmitStatus(SampleClock(), status);
        // Held at 0 the output is static, but streaming edges still move
        // the generator: asleep it would miss them.
        const bool edges =
            Pin(kGate)->Status() == PS_STREAMING || Pin(kPlant)->Status() == PS_STREAMING;
        SelectSubProcess(edges ? PS_STREAMING : status);
    }

    // Between edges the output is one constant: masks of the rising edges,
    // kScan samples at a time, find the samples that change it, and the
    // stretches between them are filled.
    void SubProcess(int32_t start, int32_t n) {
        // A host must bind every buffer before asking for samples.
        if (!m_gate || !m_level || !m_output || !m_seed || !m_plant || n <= 0) return;
        if (m_first_piece) {
            Reseed(m_seed[start]);
            m_first_piece = false;
        }
        const float level = m_level[start];
        const float *gate = m_gate + start;
        const float *plant = m_plant + start;
        const float *seed = m_seed + start;
        float *out = m_output + start;
        float v = level * m_value;
        // The first sample's predecessors were carried over from the last call.
        if (plant[0] > 0.0f && !(m_prev_plant > 0.0f)) Reseed(seed[0]);
        if (gate[0] > 0.0f && !(m_prev_gate > 0.0f)) {
            Draw();
            v = level * m_value;
        }
        out[0] = v;
        int32_t filled = 1; // out[0, filled) is written
        for (int32_t k = 1; k < n; k += kScan) {
            uint32_t gate_rises, plant_rises;
            if (k + kScan <= n) {
                gate_rises = Rises(gate + k);
                plant_rises = Rises(plant + k);
            } else {
                gate_rises = RisesShort(gate + k, n - k);
                plant_rises = RisesShort(plant + k, n - k);
            }
            for (uint32_t any = gate_rises | plant_rises; any != 0; any &= any - 1) {
                const int j = __builtin_ctz(any);
                const int32_t at = k + j;
                std::fill(out + filled, out + at, v);
                if (plant_rises >> j & 1u) Reseed(seed[at]);
                if (gate_rises >> j & 1u) {
                    Draw();
                    v = level * m_value;
                }
                out[at] = v;
                filled = at + 1;
            }
        }
        std::fill(out + filled, out + n, v);
        m_prev_gate = gate[n - 1];
        m_prev_plant = plant[n - 1];
    }

private:
    static constexpr int32_t kScan = 16;

    // Bit j set: x rises above 0 at sample j of [0, kScan) (reads x[-1]).
    // Four lanes at a time: comparisons set all-ones lanes, whose sign bits
    // make the mask.
    static uint32_t Rises(const float *x) {
        using v4f = float __attribute__((vector_size(16)));
        using v4i = int32_t __attribute__((vector_size(16)));
        const v4f zero = {0.0f, 0.0f, 0.0f, 0.0f};
        uint32_t mask = 0;
        for (int32_t j = 0; j < kScan; j += 4) {
            v4f now, before;
            std::memcpy(&now, x + j, sizeof now);
            std::memcpy(&before, x + j - 1, sizeof before);
            const v4i rise = (now > zero) & ~(before > zero);
#if defined(__SSE2__)
            mask |= static_cast<uint32_t>(__builtin_ia32_movmskps(reinterpret_cast<v4f>(rise)))
                    << j;
#else
            for (int i = 0; i < 4; ++i) mask |= (rise[i] != 0 ? 1u : 0u) << (j + i);
#endif
        }
        return mask;
    }

    // The same for the last count < kScan samples.
    static uint32_t RisesShort(const float *x, int32_t count) {
        uint32_t mask = 0;
        for (int32_t j = 0; j < count; ++j)
            mask |= (x[j] > 0.0f && !(x[j - 1] > 0.0f) ? 1u : 0u) << j;
        return mask;
    }

    void Draw() {
        m_state = Step(m_state);
        const uint32_t bits = (m_state & 0x007FFFFFu) | 0x3F800000u;
        float f;
        std::memcpy(&f, &bits, sizeof f);
        m_value = f - 1.5f;
    }

    // x is volts / 10: the seed is the voltage cut to a whole number.
    void Reseed(float x) {
        if (x != 0.0f && !std::isnan(x))
            m_state = wb::TruncLow32(static_cast<double>(x) * 10.0);
        else
            m_state = NextAutomaticSeed();
    }
};

} // namespace

extern const WBMainDeliverable wb_main_deliverable{
    .description = {.name = "KW-Rnd",
                    .id = "KW-Rnd",
                    .about =
                        "KW-Rnd: seeded random generator, version 1.3\n"
                        "A rising Gate draws the next random value, scaled by Level.\n"
                        "A rising Plant restarts the sequence from Seed (volts); Seed 0 picks\n"
                        "a different seed for every instance.",
                    .magic = 0x444E524B}, // "KRND"
    .create = &WBCreateMainModule<Module>,
};
