// HAHDSR envelope: Hold1, Attack, Hold2, Decay, Sustain, Release from a gate.
//
// The stage machine moves an unshaped level along straight ramps; the output
// contour shapes it (attack shape in Attack, decay shape elsewhere) and the
// Volume sample multiplies the shaped value.  Times are read once per call,
// at its first sample: a length is time x (Time Scaler x 100 x sample rate)
// samples, and a length of 0 takes no sample at all, so several stages can
// pass on one sample.  A rule that enters another stage does not use up the
// sample.  Level, counter and increment are kept as floats between calls.
//
// Every stage entry reports the Out pin's status at the sample it happens
// on (none but the first trigger under Fast Gate); once the output has
// settled, the module runs one more block and asks to sleep.
#include "WBDeliverable.h"
#include "pins.h"
#include "contours.h"

#include <algorithm>
#include <cstring>

namespace {

using namespace wb::envelope;

using namespace wb::envelope_hahdsr_pins;

enum Stage : int32_t {
    ES_IDLE = 0,
    ES_RELEASE = 1,
    ES_HOLD1 = 2,
    ES_ATTACK = 3,
    ES_HOLD2 = 4,
    ES_DECAY = 5,
    ES_SUSTAIN = 6
};

// High when the sign bit is clear and the value is not zero.
inline bool High(const float &sample) {
    int32_t bits;
    std::memcpy(&bits, &sample, sizeof bits);
    return bits > 0;
}

// First index in [k, n) whose gate is low (kWantHigh) or high (!kWantHigh),
// or n.  Scans 16 samples at a time: one signed compare per sample, OR-ed
// (plain SSE2 compares and ORs), so Idle and Sustain cost about a plain loop.
template <bool kWantHigh>
inline int32_t GateRunEnd(const float *gate, int32_t k, int32_t n) {
    while (k + 16 <= n) {
        int32_t other = 0; // any sample of the other state among the 16
        for (int32_t j = k; j < k + 16; ++j) {
            int32_t bits;
            std::memcpy(&bits, gate + j, sizeof bits);
            other |= kWantHigh ? (bits <= 0) : (bits > 0);
        }
        if (other) break;
        k += 16;
    }
    while (k < n && High(gate[k]) == kWantHigh) ++k;
    return k;
}

// Sustain from k while the gate stays high: out = shape(sustain) x volume,
// the gate tested 64 samples at a time in the same pass; answers where the
// gate fell, or n.  Compiled for the widest vectors the processor has.
template <class C>
#if defined(__linux__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
int32_t
SustainRun(const float *__restrict gate, const float *__restrict sustain,
           const float *__restrict volume, float *__restrict out, int32_t k, int32_t n) {
    for (; k + 64 <= n; k += 64) {
        int32_t low = 0;
        for (int32_t j = k; j < k + 64; ++j) {
            int32_t bits;
            std::memcpy(&bits, gate + j, sizeof bits);
            low |= bits <= 0;
        }
        if (low) break;
        for (int32_t j = k; j < k + 64; ++j) out[j] = C::Decay(sustain[j]) * volume[j];
    }
    for (; k < n && High(gate[k]); ++k) out[k] = C::Decay(sustain[k]) * volume[k];
    return k;
}

class Module final : public WBModule_base {
public:
    Module(HostCallback callback, void *host_data) : WBModule_base(callback, host_data) {}
    ~Module() override = default;

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        static const char kTimeRange[] = "20,0,20,0";
        const wb::PinDeclaration pins[] = {
            {kGate, &m_gate, DR_IN, DT_FSAMPLE, "Gate/Trigger", "0"},
            {kHold1, &m_hold1, DR_IN, DT_FSAMPLE, "Hold1 (s)", "0.00", kTimeRange},
            {kAttack, &m_attack, DR_IN, DT_FSAMPLE, "Attack (s)", "0.00", kTimeRange},
            {kHold2, &m_hold2, DR_IN, DT_FSAMPLE, "Hold2 (s)", "0.00", kTimeRange},
            {kDecay, &m_decay, DR_IN, DT_FSAMPLE, "Decay (s)", "0.00", kTimeRange},
            {kSustain, &m_sustain, DR_IN, DT_FSAMPLE, "Sustain (0/10+)", "10.00", "10,0,10,0"},
            {kRelease, &m_release, DR_IN, DT_FSAMPLE, "Release (s)", "0.00", kTimeRange},
            {kVolume, &m_volume, DR_IN, DT_FSAMPLE, "Volume +/-10", "10.00", "10,0,10,0"},
            {kOut, &m_out, DR_OUT, DT_FSAMPLE, "Out"},
            {kContour, &m_contour, DR_IN, DT_ENUM, "Output Contour", "0",
             "Linear,Exp,Inv.Exp,Exp2,Root,Inv.Root,Exp.Root,S_Crv,Inv.S_Crv,S_Crv2,Lin+"
             "Exp,Exp2+Exp,I.Exp+Exp"},
            {kRetriggerMode, &m_retrigger_mode, DR_IN, DT_ENUM, "ReTrigger Mode", "0",
             "ReStart,PickUp"},
            {kFastGate, &m_fast_gate, DR_IN, DT_ENUM, "Fast Gate", "0", "OFF,ON"},
            {kTimeScaler, &m_time_scaler, DR_IN, DT_FSAMPLE, "Time Scaler (Ratio)", "1.00",
             "2,0,2,0"},
        };
        return wb::Declare<kPinCount>(pins, index, p);
    }

    void Open() override {
        WBModule_base::Open();
        m_rate_factor = SampleRate() * 100.0f;
        m_block = BlockSize();
        m_stage = ES_RELEASE;
        m_level = 0.0f;
        m_increment = 0.0f;
        m_out_pin = FindPin(kOut);
        m_counter = 0.0f;
        m_sleep.Arm(false);
        m_fast_gate = 0;
    }

    void PinStatusChanged(WBPin *pin) override {
        m_sleep.Restart(m_block);
        const bool streaming = pin->Status() == PS_STREAMING;
        switch (pin->Index()) {
        case kGate:
            m_gate_streaming = streaming;
            if (streaming)
                m_sleep.Arm(false);
            else if (m_stage == ES_IDLE)
                m_sleep.Arm(true);
            break;
        case kSustain:
            m_sustain_streaming = streaming;
            if (streaming) m_sleep.Arm(false);
            if (m_fast_gate == 0 && m_stage == ES_SUSTAIN && !m_volume_streaming) {
                Notify(streaming ? PS_STREAMING : PS_CHANGED);
                if (!streaming) m_sleep.Arm(!m_gate_streaming);
            }
            break;
        case kVolume:
            m_volume_streaming = streaming;
            if (streaming) m_sleep.Arm(false);
            if (m_fast_gate == 0 && (m_stage == ES_HOLD1 || m_stage == ES_HOLD2 ||
                                     (m_stage == ES_SUSTAIN && !m_sustain_streaming))) {
                Notify(streaming ? PS_STREAMING : PS_CHANGED);
                if (!streaming) m_sleep.Arm(m_stage == ES_SUSTAIN && !m_gate_streaming);
            }
            break;
        case kContour: SelectContour(); break;
        case kFastGate:
            if (m_fast_gate == 1) {
                Notify(PS_STREAMING);
                m_sleep.Arm(false);
            }
            break;
        default: break;
        }
    }

    template <class C>
    void Process(int32_t s0, int32_t count);

private:
    void Notify(int32_t status) {
        if (m_out_pin) m_out_pin->TransmitStatus(SampleClock(), status);
    }

    template <class C>
    void Install() {
        SetProcessFunction(WBProcess<Module, &Module::Process<C>>());
    }

    // Any choice, the same one again included, restarts from a release at
    // level 0; a value outside the list is Linear.
    void SelectContour() {
        m_level = 0.0f;
        m_increment = 0.0f;
        m_stage = ES_RELEASE;
        if (PinCount() < kPinCount) return; // a host with too few pins gets no output
        switch (m_contour) {
        case 1: Install<Uniform<Exp>>(); break;
        case 2: Install<Uniform<InvExp>>(); break;
        case 3: Install<Uniform<Exp2>>(); break;
        case 4: Install<Uniform<RootC>>(); break;
        case 5: Install<Uniform<InvRoot>>(); break;
        case 6: Install<Uniform<ExpRoot>>(); break;
        case 7: Install<Uniform<SCurve>>(); break;
        case 8: Install<Uniform<InvSCurve>>(); break;
        case 9: Install<Uniform<SCurve2>>(); break;
        case 10: Install<LinExp>(); break;
        case 11: Install<Exp2Exp>(); break;
        case 12: Install<IExpExp>(); break;
        default: Install<Uniform<Linear>>(); break;
        }
    }

    float *m_gate = nullptr, *m_volume = nullptr, *m_out = nullptr, *m_time_scaler = nullptr;
    float *m_hold1 = nullptr, *m_attack = nullptr, *m_hold2 = nullptr, *m_decay = nullptr;
    float *m_sustain = nullptr, *m_release = nullptr;
    float m_rate_factor = 0.0f; // 100 x sample rate
    float m_counter = 0.0f;     // Hold: samples left; ramps: length in samples
    float m_level = 0.0f;       // unshaped level, 0..1 in normal use
    float m_increment = 0.0f;   // level change per sample on a ramp
    int32_t m_stage = ES_RELEASE;
    bool m_sustain_streaming = false, m_gate_streaming = false, m_volume_streaming = false;
    int32_t m_block = 0;
    wb::SleepTimer m_sleep; // armed while the output is settled
    WBPin *m_out_pin = nullptr;
    int16_t m_contour = 0, m_retrigger_mode = 0, m_fast_gate = 0;
};

template <class C>
void Module::Process(int32_t s0, int32_t count) {
    if (count <= 0) return;
    // Stage lengths from the call's first sample, worked out only when a
    // stage starts (a call that sustains needs none).
    auto length = [&](const float *pin) { return pin[s0] * (m_time_scaler[s0] * m_rate_factor); };
    const float *gate = m_gate + s0;
    const float *volume = m_volume + s0;
    const float *sustain = m_sustain + s0;
    float *out = m_out + s0;
    const bool fast_gate = m_fast_gate != 0;

    float level = m_level, increment = m_increment, counter = m_counter;
    int32_t stage = m_stage;
    int32_t k = 0;

    // Reports carry the clock of the sample the stage changed on.
    uint32_t clock0 = 0;
    bool clock_known = false;
    int32_t last_report = -1;
    // The helpers below are always inlined, so level, counter, increment
    // and k stay in registers in every stage loop.
#define WB_INLINE __attribute__((always_inline))
    auto report = [&](int32_t status) WB_INLINE {
        if (!m_out_pin) return;
        if (!clock_known) {
            clock0 = SampleClock();
            clock_known = true;
        }
        m_out_pin->TransmitStatus(clock0 + static_cast<uint32_t>(k), status);
        last_report = status;
    };
    auto report_unless_fast = [&](int32_t status) WB_INLINE {
        if (!fast_gate) report(status);
    };
    auto enter_hold1 = [&](bool from_idle) WB_INLINE {
        counter = length(m_hold1);
        if (m_retrigger_mode == 0) level = 0.0f;
        stage = ES_HOLD1;
        const bool moving = m_volume_streaming && level != 0.0f;
        if (from_idle)
            report(fast_gate || moving ? PS_STREAMING : PS_CHANGED);
        else
            report_unless_fast(moving ? PS_STREAMING : PS_CHANGED);
    };
    auto enter_release = [&](bool from_attack) WB_INLINE {
        if (from_attack) level = C::AttackEnd(level);
        counter = length(m_release);
        if (counter == 0.0f) {
            level = 0.0f;
            increment = 0.0f;
        } else {
            increment = -(level / counter);
            if (increment == 0.0f) increment = -1.0f;
        }
        stage = ES_RELEASE;
        report_unless_fast(PS_STREAMING);
    };
    auto enter_idle = [&]() WB_INLINE {
        level = 0.0f;
        increment = 0.0f;
        stage = ES_IDLE;
        report_unless_fast(PS_CHANGED);
    };
    auto enter_sustain = [&]() WB_INLINE {
        level = sustain[k];
        stage = ES_SUSTAIN;
        report_unless_fast(m_sustain_streaming || m_volume_streaming ? PS_STREAMING : PS_CHANGED);
    };

#undef WB_INLINE

    while (k < count) {
        switch (stage) {
        case ES_IDLE: {
            const int32_t end = GateRunEnd<false>(gate, k, count);
            std::fill(out + k, out + end, 0.0f);
            k = end;
            if (k < count) enter_hold1(true);
            break;
        }
        case ES_RELEASE:
            for (; k < count; ++k) {
                if (High(gate[k])) {
                    enter_hold1(false);
                    break;
                }
                level += increment;
                if (level <= 0.0f) {
                    enter_idle();
                    break;
                }
                out[k] = C::Decay(level) * volume[k];
            }
            break;
        case ES_HOLD1: {
            const float shaped = C::Decay(level); // the level does not move in Hold1
            for (; k < count; ++k) {
                if (!High(gate[k])) {
                    enter_release(false);
                    break;
                }
                counter -= 1.0f;
                if (counter < 0.0f) {
                    level = C::AttackStart(level);
                    counter = length(m_attack);
                    if (counter == 0.0f) {
                        increment = 0.0f;
                        level = 1.0f;
                    } else {
                        increment = 1.0f / counter;
                    }
                    stage = ES_ATTACK;
                    report_unless_fast(PS_STREAMING);
                    break;
                }
                out[k] = shaped * volume[k];
            }
            break;
        }
        case ES_ATTACK:
            for (; k < count; ++k) {
                if (!High(gate[k])) {
                    enter_release(true);
                    break;
                }
                level += increment;
                if (level >= 1.0f) {
                    counter = length(m_hold2);
                    level = 1.0f;
                    stage = ES_HOLD2;
                    report_unless_fast(m_volume_streaming ? PS_STREAMING : PS_CHANGED);
                    break;
                }
                out[k] = C::Attack(level) * volume[k];
            }
            break;
        case ES_HOLD2:
            for (; k < count; ++k) {
                if (!High(gate[k])) {
                    enter_release(false);
                    break;
                }
                counter -= 1.0f;
                if (counter < 0.0f) {
                    counter = length(m_decay);
                    const float s = sustain[k];
                    if (counter == 0.0f) {
                        level = s;
                        increment = 0.0f;
                    } else {
                        increment = (s - 1.0f) / counter;
                    }
                    stage = ES_DECAY;
                    report_unless_fast(PS_STREAMING);
                    break;
                }
                out[k] = volume[k];
            }
            break;
        case ES_DECAY:
            for (; k < count; ++k) {
                if (!High(gate[k])) {
                    enter_release(false);
                    break;
                }
                level += increment;
                if (level <= sustain[k]) {
                    enter_sustain();
                    break;
                }
                out[k] = C::Decay(level) * volume[k];
            }
            break;
        case ES_SUSTAIN: {
            k = SustainRun<C>(gate, sustain, volume, out, k, count);
            if (k < count) {
                level = sustain[k];
                enter_release(false);
            }
            break;
        }
        default: stage = ES_IDLE; break;
        }
    }

    m_counter = counter;
    m_level = level;
    m_increment = increment;
    m_stage = stage;

    // Settled output: one more block of samples, then sleep.
    if (last_report >= 0) {
        m_sleep.Restart(int64_t{m_block} + count);
        m_sleep.Arm(last_report == PS_CHANGED &&
                    ((stage == ES_IDLE && !m_gate_streaming) ||
                     (stage == ES_SUSTAIN && !m_gate_streaming && !m_volume_streaming)));
    }
    if (m_sleep.CountOff(count)) CallHost(HC_SLEEP);
}

} // namespace

// ------------------------------------------------------------------ exports

extern const WBDeliverable wb_deliverable = WBStandardDeliverable<Module>(
    "QZ_ENV_HAHDSR", "ENV_HAHDSR_QZ2003a_PRO",
    "QZ Envelope HAHDSR: Hold1, Attack, Hold2, Decay, Sustain, Release\n"
    "Times are set in seconds; an absolute time of 0.0 is supported.\n"
    "Contours: Linear, Exp, Inv.Exp, Exp2, Root, Inv.Root, Exp.Root, S_Crv, Inv.S_Crv,\n"
    "S_Crv2, Lin+Exp, Exp2+Exp, I.Exp+Exp; the last three use the first contour for the\n"
    "attack and the second for decay and release.\n"
    "The linear volume is applied after contouring, so the envelope keeps its shape.\n"
    "ReTrigger: ReStart (from level 0) or PickUp (from the last level).\n"
    "Time Scaler: a ratio for all times (0.5 halves them, 1.0 keeps them, 2.0 doubles them).\n"
    "Fast Gate: retriggering at oscillator rate without extra processing cost, for shaped\n"
    "gating and granular effects.\n"
    "By QZ. Free to use in any patch, commercial or not; no warranty.",
    0x56455A51); // "QZEV"
