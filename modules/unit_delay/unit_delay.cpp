// Unit delay: every output sample is the input sample one position earlier;
// the first output of a call is the last input of the previous call.
//
// With "Active" on it copies until the input has been static for a block plus
// two samples, then stops writing (the buffer already holds the settled
// value).  With "Active" off it writes silence and asks to sleep.
#include "WBDeliverable.h"
#include "pins.h"
#include "wb_simd.h"

#include <cstdint>
#include <cstring>

namespace {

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
        wb::simd::CopyFloats(out + 1, in, static_cast<size_t>(count - 1));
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
