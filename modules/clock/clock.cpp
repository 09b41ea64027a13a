// Clock: a square wave (+0.5 in the first half of each cycle, -0.5 in the
// second) at Freq in hertz or beats per minute, and a single-sample 0.5
// impulse every Cycles cycles.  One cycle is 2^32 of a 32-bit phase.  A
// rising Reset, seen when a pin status event arrives, restarts the cycle and
// fires the impulse at once.  Freq and Cycles are read once per piece.
#include "WBModuleV1_base.h"
#include "pins.h"
#include "wb_convert.h"

#include <algorithm>

namespace {

using namespace wb::clock_pins;

class Module final : public WBModuleV1_base {
    // State: the pins' variables and what the module keeps between calls.
    float *m_freq = nullptr;
    float *m_reset = nullptr;
    float *m_cycles = nullptr;
    float *m_clock = nullptr;
    float *m_impulse = nullptr;
    uint32_t m_phase = 0; // 2^32 per cycle
    static constexpr uint32_t kRestarted = 0xFFFFFFFEu;
    uint32_t m_count = 0;           // cycle starts since the last impulse
    bool m_impulse_settles = false; // the impulse due at the next sample ends in PS_CHANGED
    float m_scale = 0.0f;           // phase increment per sample for Freq 1.0
    float m_prev_reset = 0.0f;      // Reset sample at the start of the last piece
    int16_t m_mode = 0;             // 0 Hz, 1 BPM

public:
    explicit Module(HostCallback callback) : WBModuleV1_base(callback) {
        SetPlainSubProcess(WBSubProcess<Module, &Module::SubProcess>());
    }
    ~Module() override = default;

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        const wb::PinDeclaration pins[] = {
            {kFreq, &m_freq, DR_IN, DT_FSAMPLE, "Freq", "0"},
            {kReset, &m_reset, DR_IN, DT_FSAMPLE, "Reset", "0"},
            {kCycles, &m_cycles, DR_IN, DT_FSAMPLE, "Cycles", "16", "32,1,32,1"},
            {kClock, &m_clock, DR_OUT, DT_FSAMPLE, "Clock"},
            {kImpulse, &m_impulse, DR_OUT, DT_FSAMPLE, "Impulse"},
            {kMode, &m_mode, DR_IN, DT_ENUM, "Mode", "0", "Hz,BPM"},
        };
        return wb::Declare<kPinCount>(pins, index, p);
    }

    void Open() override {
        WBModuleV1_base::Open();
        ComputeScale();
        Restart();
        m_prev_reset = 0.0f;
        if (PinCount() >= kPinCount) TransmitBoth(PS_CHANGED, true); // the restart's impulse
    }

    void PinStatusChanged(WBPinV1 *) override {
        if (PinCount() < kPinCount) return; // a host that made too few pins gets silence
        if (!(m_prev_reset > 0.0f) && Pin(kReset)->GetValue() > 0.0f) Restart();
        // Any Freq but 0 runs the phase (a negative one backwards), and a
        // streaming Freq may leave 0 at the next call: not settled.
        const int32_t status =
            !(Pin(kFreq)->GetValue() == 0.0f) || Pin(kFreq)->Status() == PS_STREAMING ? PS_STREAMING
                                                                                      : PS_CHANGED;
        if (Pin(kMode)->Status() == PS_CHANGED) ComputeScale();
        // Stopped, the next piece still starts with an impulse when the
        // count has reached Cycles (after a restart, or a lower Cycles).
        const uint32_t cycles =
            wb::TruncLow32(static_cast<double>(Pin(kCycles)->GetValue()) * 10.0 + 0.5);
        TransmitBoth(status, cycles != 0 && m_count >= cycles);
        SelectSubProcess(status);
    }

    // The clock level is the phase's top bit, computed for the whole piece
    // at once; the impulse needs the cycle count only at the piece's first
    // sample and at cycle starts (where the phase wraps), so the loop jumps
    // from one cycle start to the next.
    void SubProcess(int32_t start, int32_t n) {
        if (!m_freq || !m_reset || !m_cycles || !m_clock || !m_impulse) return;
        if (m_impulse_settles) {
            m_impulse_settles = false;
            Pin(kImpulse)->TransmitStatus(SampleClock() + 1, PS_CHANGED);
        }
        const uint32_t inc = wb::TruncLow32(static_cast<double>(m_freq[start]) * m_scale);
        const uint32_t cycles = wb::TruncLow32(static_cast<double>(m_cycles[start]) * 10.0 + 0.5);
        m_prev_reset = m_reset[start];
        float *clock = m_clock + start;
        float *impulse = m_impulse + start;
        const uint32_t phase0 = m_phase;
        uint32_t phase = phase0;
        for (int32_t k = 0; k < n; ++k, phase += inc) clock[k] = phase < 0x80000000u ? 0.5f : -0.5f;
        m_phase = phase;

        if (cycles == 0) { // every count reaches 0: an impulse on every sample
            std::fill(impulse, impulse + n, 0.5f);
            m_count = 0;
            return;
        }
        std::fill(impulse, impulse + n, 0.0f);
        uint32_t count = m_count + (phase0 < inc ? 1u : 0u);
        if (count >= cycles) {
            impulse[0] = 0.5f;
            count = 0;
        }
        constexpr uint64_t kCycle = uint64_t{1} << 32;
        // Only a phase that wraps inside the piece starts another cycle.
        if (inc != 0 && phase0 + static_cast<uint64_t>(n - 1) * inc >= kCycle) {
            uint64_t at = phase0;
            for (uint64_t k = (kCycle - at + inc - 1) / inc; k < static_cast<uint64_t>(n);
                 k += (kCycle - at + inc - 1) / inc) {
                at = (phase0 + k * inc) & (kCycle - 1); // a cycle start: phase < inc
                if (++count >= cycles) {
                    impulse[k] = 0.5f;
                    count = 0;
                }
            }
        }
        m_count = count;
    }

private:
    // Phase increment per sample for a Freq sample of 1.0 (10 V).
    void ComputeScale() {
        m_scale = static_cast<float>(4294967296.0 / static_cast<double>(SampleRate()) * 10.0 /
                                     (59.0 * m_mode + 1.0));
    }

    // A count of -2 reads as above every threshold: the next sample fires.
    void Restart() {
        m_phase = 0;
        m_count = kRestarted;
    }

    // When this sample carries an impulse, the Impulse output settles only
    // after it, reported from the piece that writes it.
    void TransmitBoth(int32_t status, bool impulse_due) {
        Pin(kClock)->TransmitStatus(SampleClock(), status);
        m_impulse_settles = status != PS_STREAMING && impulse_due;
        Pin(kImpulse)->TransmitStatus(SampleClock(), m_impulse_settles ? PS_STREAMING : status);
    }
};

} // namespace

extern const WBMainDeliverable wb_main_deliverable{
    .description = {.name = "Clock",
                    .id = "KW Clock",
                    .about =
                        "KW Clock: clock generator, version 1.3\n"
                        "Freq: frequency of the clock cycle (1 V = 1 Hz, or 1 BPM in mode BPM).\n"
                        "Reset: restarts the cycle and sends an impulse.\n"
                        "Cycles: number of clock cycles between impulses.\n"
                        "Clock: for the clock input of a sequencer.\n"
                        "Impulse: a single-sample 5 V impulse every Cycles cycles.",
                    .magic = 0x4B4C434B}, // "KCLK"
    .create = &WBCreateMainModule<Module>,
};
