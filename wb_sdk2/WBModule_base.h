// Base of every two-entry audio module.
//
// The instance embeds its WBModuleStruct; the host drives it through the
// record's dispatcher, event entry and process entry, all plain functions that
// find the object through the record.  A module switches its inner loop with
// SetProcessFunction; the process entry in the record always matches
// m_process_function.  Host pins exist from Open (MD_OPEN) on.
#pragma once

#include "WBPin.h"
#include "wb_abi.h"
#include "wb_declare.h"
#include "wb_entry.h"
#include "wb_host_link.h"
#include "wb_module_description.h"
#include "wb_sleep_timer.h"

#include <cstdint>
#include <new>

class WBModule_base;
class WBGUI_base;

// A stored process function: the entry, then an object adjustment and flag
// words, all zero.  Hosts see 3 words of it, or 4 where the deliverable says so.
struct ProcessFunctionRef {
    WBProcessFunction entry;
    intptr_t adjustment;
    intptr_t flags[2];
    bool operator==(const ProcessFunctionRef &) const = default;
};

// What differs between deliverables that share this framework.  Each
// deliverable defines exactly one `wb_deliverable`, next to its module.
struct WBDeliverable {
    wb::ModuleDescription description;
    const char *stamp_text;          // "WB_MODULE" carried in the binary, or null; never read
    int32_t process_ref_words;       // words of the process reference hosts see: 3 or 4
    bool contract_checks;            // false: the contract checks stay silent
    bool stamp_version_on_bad_index; // write sdk_version even for a description index != 0
    WBModule_base *(*create_module)(HostCallback callback, void *host_data);
    WBGUI_base *(*create_gui)(HostCallback callback, void *host_data); // null: no GUI
};
extern const WBDeliverable wb_deliverable;

class WBModule_base : public wb::HostClient {
public:
    WBModule_base(HostCallback callback, void *host_data);
    WBModule_base(const WBModule_base &) = delete;
    WBModule_base &operator=(const WBModule_base &) = delete;

    virtual ~WBModule_base();
    // What runs on the host's audio thread is WB_NONBLOCKING, and so is
    // every override of it: pin changes, events, the process functions
    // (WBProcess), the two-entry opcodes MD_RESUME and
    // MD_GET_PROCESS_FUNCTION.
    virtual void PinStatusChanged(WBPin *pin) WB_NONBLOCKING;
    // Final: modules never override it, so the event entry calls it
    // directly, without the table.
    virtual void HandleEvent(WBEvent *e) WB_NONBLOCKING final;
    virtual intptr_t Dispatch(int32_t opcode, int32_t index, intptr_t value, void *ptr, float opt);
    virtual void Open();
    virtual void Close();
    virtual void SetSampleRate(float rate);
    virtual void SetBlockSize(int32_t size);
    virtual float SampleRate() WB_NONBLOCKING;
    virtual int32_t BlockSize() WB_NONBLOCKING;
    virtual bool GetPinProperties(int32_t index, WBPinProperties *properties);
    virtual void Resume() WB_NONBLOCKING;
    virtual void ResumeValue(int32_t value) WB_NONBLOCKING;
    virtual void OnEventData(uint32_t time_stamp, int32_t value, int16_t value2) WB_NONBLOCKING;
    virtual void OnPassData(intptr_t value, int32_t index, void *pointer);

    uint32_t SampleClock() { return static_cast<uint32_t>(CallHost(HC_GET_SAMPLE_CLOCK)); }
    WBPin *Pin(int32_t index) WB_NONBLOCKING;
    // Pin, checked like Pin, but null when the host made fewer pins.
    WBPin *FindPin(int32_t index) WB_NONBLOCKING;
    int32_t PinCount() const { return m_pin_count; }
    // Inline, so that the analysis follows it from a process function and
    // Open can call it without entering the sanitizer's real-time context.
    void SetProcessFunction(const ProcessFunctionRef &ref) {
        if (ref == m_process_function) return;
        m_process_function = ref;
        m_record.process_function = ref.entry;
        CallHost(HC_PROCESS_FUNCTION_CHANGED);
    }

    WBModuleStruct *Record() { return &m_record; }

protected:
    WBModuleStruct m_record;
    float m_sample_rate;
    int32_t m_block_size;
    WBPin *m_pins;
    ProcessFunctionRef m_process_function;
    ProcessFunctionDescriptor m_descriptor{}; // what MD_GET_PROCESS_FUNCTION answers
    int32_t m_pin_count = 0;

private:
    void InitPinArray();
    intptr_t DispatchOnAudioThread(int32_t opcode, int32_t index) WB_NONBLOCKING;
};

// Plain-function entry for a member process function.
template <class M, void (M::*F)(int32_t, int32_t)>
void WBProcessThunk(void *object, int32_t offset, int32_t count) WB_NONBLOCKING {
    (static_cast<M *>(static_cast<WBModule_base *>(object))->*F)(offset, count);
}

template <class M, void (M::*F)(int32_t, int32_t)>
constexpr ProcessFunctionRef WBProcess() {
    return ProcessFunctionRef{&WBProcessThunk<M, F>, 0, {0, 0}};
}

// Factories for WBDeliverable.
template <class M>
WBModule_base *WBCreateModule(HostCallback callback, void *host_data) {
    return wb::NewInstance<M>(callback, host_data);
}
template <class G>
WBGUI_base *WBCreateGui(HostCallback callback, void *host_data) {
    return wb::NewInstance<G>(callback, host_data);
}
