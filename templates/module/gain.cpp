// Gain: Out = Signal In x Gain, a starting point for a module of your own on
// the two-entry framework.  It shows the parts every module has: the pin
// table, Open, PinStatusChanged reporting the output's status at the
// sample clock, a process function, sleeping once the output has settled,
// and the deliverable's description.
#include "WBDeliverable.h"

#include <initializer_list>

namespace {

enum Pins { kSignalIn, kGain, kOut, kPinCount };

class Module final : public WBModule_base {
public:
    Module(HostCallback callback, void *host_data) : WBModule_base(callback, host_data) {}
    ~Module() override = default;

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        const wb::PinDeclaration pins[] = {
            {kSignalIn, &m_in, DR_IN, DT_FSAMPLE, "Signal In", "0"},
            {kGain, &m_gain, DR_IN, DT_FSAMPLE, "Gain", "10", "10,-10,10,-10"},
            {kOut, &m_out, DR_OUT, DT_FSAMPLE, "Out"},
        };
        return wb::Declare<kPinCount>(pins, index, p);
    }

    void Open() override {
        WBModule_base::Open();
        m_out_pin = FindPin(kOut);
        SetProcessFunction(WBProcess<Module, &Module::Process>());
    }

    // The output streams while an input streams; otherwise it changed once
    // at this clock and then holds.  Settled, the sleep timer counts a block down.
    void PinStatusChanged(WBPin *) override {
        bool streaming = false;
        for (int32_t pin : {kSignalIn, kGain})
            if (WBPin *p = FindPin(pin)) streaming |= p->Status() == PS_STREAMING;
        if (m_out_pin)
            m_out_pin->TransmitStatus(SampleClock(), streaming ? PS_STREAMING : PS_CHANGED);
        m_sleep.Arm(!streaming);
        m_sleep.Restart(BlockSize());
    }

    void Process(int32_t offset, int32_t count) {
        if (count <= 0) return;
        const float *in = m_in + offset, *gain = m_gain + offset;
        float *out = m_out + offset;
        for (int32_t k = 0; k < count; ++k) out[k] = in[k] * gain[k];
        // Settled: one block of the held value is written, then the host
        // holds the output while the module sleeps.
        if (m_sleep.CountOff(count)) CallHost(HC_SLEEP);
    }

private:
    float *m_in = nullptr;
    float *m_gain = nullptr;
    float *m_out = nullptr;
    WBPin *m_out_pin = nullptr;
    wb::SleepTimer m_sleep; // armed while the output is settled
};

} // namespace

extern const WBDeliverable wb_deliverable =
    WBStandardDeliverable<Module>("Gain", "Gain_Template_1",
                                  "Gain: Out = Signal In x Gain (10 V is 1.0).\n"
                                  "A template module; free to use, no warranty.",
                                  0x4E494147); // "GAIN"
