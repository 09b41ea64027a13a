// A main-entry module that does nothing with the events it is handed but
// take them (and pass the input through), so that a benchmark of event
// delivery measures the host and the framework, not a module's reaction.
#include "WBModuleV1_base.h"

namespace {

class Module final : public WBModuleV1_base {
public:
    explicit Module(HostCallback callback) : WBModuleV1_base(callback) {
        SetPlainSubProcess(WBSubProcess<Module, &Module::SubProcess>());
    }

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        switch (index) {
        case 0: WBDeclare(p, &m_in, DR_IN, DT_FSAMPLE, "In"); return true;
        case 1: WBDeclare(p, &m_out, DR_OUT, DT_FSAMPLE, "Out"); return true;
        default: return false;
        }
    }

    void PinStatusChanged(WBPinV1 *) override {}

    void SubProcess(int32_t start, int32_t count) {
        for (int32_t k = start; k < start + count; ++k) m_out[k] = m_in[k];
    }

private:
    float *m_in = nullptr, *m_out = nullptr;
};

} // namespace

extern const WBMainDeliverable wb_main_deliverable{
    .description = {.name = "EventSink",
                    .id = "EventSink",
                    .about = "Benchmark fixture",
                    .magic = 0x50524D00 + WB_MAIN_SDK_REVISION},
    .create = &WBCreateMainModule<Module>,
};
