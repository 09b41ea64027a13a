// HAHDSR envelope: Hold1, Attack, Hold2, Decay, Sustain, Release from a gate.
//
// The stage machine (stages.h) moves an unshaped level along straight ramps;
// the output contour (contours.h) shapes it (attack shape in Attack, decay
// shape elsewhere) and the Volume sample multiplies the shaped value.  This
// file is the module: pins, the contour's choice, statuses and sleep.
//
// Every stage entry reports the Out pin's status at the sample it happens
// on (none but the first trigger under Fast Gate); once the output has
// settled, the module runs one more block and asks to sleep.
#include "WBDeliverable.h"
#include "pins.h"
#include "stages.h"

namespace {

using namespace wb::envelope;

using namespace wb::envelope_hahdsr_pins;

class Module final : public WBModule_base {
    // State: the pins' variables and what the module keeps between calls.
    StageIo m_io;               // the sample pins' variables
    float m_rate_factor = 0.0f; // 100 x sample rate
    StageState m_state;         // level, increment, counter and stage between calls
    bool m_sustain_streaming = false, m_gate_streaming = false, m_volume_streaming = false;
    int32_t m_block = 0;
    wb::SleepTimer m_sleep; // armed while the output is settled
    WBPin *m_out_pin = nullptr;
    int16_t m_contour = 0, m_retrigger_mode = 0, m_fast_gate = 0;

public:
    Module(HostCallback callback, void *host_data) : WBModule_base(callback, host_data) {}
    ~Module() override = default;

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        static const char kTimeRange[] = "20,0,20,0";
        const wb::PinDeclaration pins[] = {
            {kGate, &m_io.gate, DR_IN, DT_FSAMPLE, "Gate/Trigger", "0"},
            {kHold1, &m_io.hold1, DR_IN, DT_FSAMPLE, "Hold1 (s)", "0.00", kTimeRange},
            {kAttack, &m_io.attack, DR_IN, DT_FSAMPLE, "Attack (s)", "0.00", kTimeRange},
            {kHold2, &m_io.hold2, DR_IN, DT_FSAMPLE, "Hold2 (s)", "0.00", kTimeRange},
            {kDecay, &m_io.decay, DR_IN, DT_FSAMPLE, "Decay (s)", "0.00", kTimeRange},
            {kSustain, &m_io.sustain, DR_IN, DT_FSAMPLE, "Sustain (0/10+)", "10.00", "10,0,10,0"},
            {kRelease, &m_io.release, DR_IN, DT_FSAMPLE, "Release (s)", "0.00", kTimeRange},
            {kVolume, &m_io.volume, DR_IN, DT_FSAMPLE, "Volume +/-10", "10.00", "10,0,10,0"},
            {kOut, &m_io.out, DR_OUT, DT_FSAMPLE, "Out"},
            {kContour, &m_contour, DR_IN, DT_ENUM, "Output Contour", "0",
             "Linear,Exp,Inv.Exp,Exp2,Root,Inv.Root,Exp.Root,S_Crv,Inv.S_Crv,S_Crv2,Lin+"
             "Exp,Exp2+Exp,I.Exp+Exp"},
            {kRetriggerMode, &m_retrigger_mode, DR_IN, DT_ENUM, "ReTrigger Mode", "0",
             "ReStart,PickUp"},
            {kFastGate, &m_fast_gate, DR_IN, DT_ENUM, "Fast Gate", "0", "OFF,ON"},
            {kTimeScaler, &m_io.time_scaler, DR_IN, DT_FSAMPLE, "Time Scaler (Ratio)", "1.00",
             "2,0,2,0"},
        };
        return wb::Declare<kPinCount>(pins, index, p);
    }

    void Open() override {
        WBModule_base::Open();
        m_rate_factor = SampleRate() * 100.0f;
        m_block = BlockSize();
        m_state.stage = ES_RELEASE;
        m_state.level = 0.0f;
        m_state.increment = 0.0f;
        m_out_pin = FindPin(kOut);
        m_state.counter = 0.0f;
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
            else if (m_state.stage == ES_IDLE)
                m_sleep.Arm(true);
            break;
        case kSustain:
            m_sustain_streaming = streaming;
            if (streaming) m_sleep.Arm(false);
            if (m_fast_gate == 0 && m_state.stage == ES_SUSTAIN && !m_volume_streaming) {
                Notify(streaming ? PS_STREAMING : PS_CHANGED);
                if (!streaming) m_sleep.Arm(!m_gate_streaming);
            }
            break;
        case kVolume:
            m_volume_streaming = streaming;
            if (streaming) m_sleep.Arm(false);
            if (m_fast_gate == 0 && (m_state.stage == ES_HOLD1 || m_state.stage == ES_HOLD2 ||
                                     (m_state.stage == ES_SUSTAIN && !m_sustain_streaming))) {
                Notify(streaming ? PS_STREAMING : PS_CHANGED);
                if (!streaming) m_sleep.Arm(m_state.stage == ES_SUSTAIN && !m_gate_streaming);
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
    // The stage machine's reports: the Out pin's status at the clock of the
    // sample the stage changed on, the clock asked for once, at the call's
    // first report.  Always inlined: called out of line, its state would
    // take the whole machine's out of registers.
    struct OutReporter {
        Module *module;
        uint32_t clock0 = 0;
        bool clock_known = false;
        [[gnu::always_inline]] inline bool operator()(int32_t k, int32_t status) {
            if (!module->m_out_pin) return false;
            if (!clock_known) {
                clock0 = module->SampleClock();
                clock_known = true;
            }
            module->m_out_pin->TransmitStatus(clock0 + static_cast<uint32_t>(k), status);
            return true;
        }
    };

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
        m_state.level = 0.0f;
        m_state.increment = 0.0f;
        m_state.stage = ES_RELEASE;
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
};

template <class C>
void Module::Process(int32_t s0, int32_t count) {
    if (count <= 0) return;
    const StageSettings settings{m_fast_gate != 0, m_retrigger_mode != 0, m_sustain_streaming,
                                 m_volume_streaming};
    Stages<C, OutReporter> stages(m_io, s0, m_rate_factor, m_state, settings, OutReporter{this});
    stages.Run(count);
    m_state = stages.State();

    // Settled output: one more block of samples, then sleep.
    const int32_t stage = m_state.stage;
    if (stages.LastReport() >= 0) {
        m_sleep.Restart(int64_t{m_block} + count);
        m_sleep.Arm(stages.LastReport() == PS_CHANGED &&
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
