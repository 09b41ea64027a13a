// Unit delay: every output sample is the input sample one position earlier;
// the first output of a call is the last input of the previous call.
//
// With "Active" on it copies until the input has been static for a block plus
// two samples, then stops writing (the buffer already holds the settled
// value).  With "Active" off it writes silence and asks to sleep.
#include "WBDeliverable.h"

#include <cstring>

namespace {

enum Pins { kSignalIn, kOut, kActive, kPinCount };

enum RunState : int32_t { kStreaming = 0, kSettling = 1, kSettled = 2 };

class Module final : public WBModule_base {
public:
    Module(HostCallback callback, void *host_data) : WBModule_base(callback, host_data) {}
    ~Module() override = default;

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        switch (index) {
        case kSignalIn: WBDeclare(p, &m_in, DR_IN, DT_FSAMPLE, "Signal In"); return true;
        case kOut: WBDeclare(p, &m_out, DR_OUT, DT_FSAMPLE, "Out"); return true;
        case kActive: WBDeclare(p, &m_active, DR_IN, DT_ENUM, "Active", "0", "OFF,ON"); return true;
        default: return false;
        }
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
                OutputStatus(m_in_pin ? m_in_pin->Status() : PS_STATIC);
            } else {
                SetProcessFunction(WBProcess<Module, &Module::ProcessSilence>());
                if (m_out_pin) m_out_pin->TransmitStatus(SampleClock(), PS_CHANGED);
            }
            break;
        default:
            break;
        }
        m_countdown = WBCountdown(m_block, 2);
    }

    void Resume() override { m_last = 0.0f; }

    void ProcessDelay(int32_t offset, int32_t count) {
        if (m_run_state == kSettled || count <= 0) return;
        if (m_run_state == kSettling && WBCountDown(m_countdown, count)) m_run_state = kSettled;
        float *out = m_out + offset;
        const float *in = m_in + offset;
        const float last = in[count - 1];
        // memmove keeps the copy exact even when the host aliases in and out.
        std::memmove(out + 1, in, static_cast<size_t>(count - 1) * sizeof(float));
        out[0] = m_last;
        m_last = last;
    }

    void ProcessSilence(int32_t offset, int32_t count) {
        if (count <= 0) return;
        if (WBCountDown(m_countdown, count)) CallHost(HC_SLEEP);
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

    float *m_in = nullptr;
    float *m_out = nullptr;
    float m_last = 0.0f;           // the delayed sample carried between calls
    WBPin *m_out_pin = nullptr;
    WBPin *m_in_pin = nullptr;
    int32_t m_block = 0;           // block size at Open, samples
    int32_t m_countdown = 0;       // samples until the output counts as settled
    int32_t m_run_state = kStreaming;
    int16_t m_active = 0;          // 0 off, anything else on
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
