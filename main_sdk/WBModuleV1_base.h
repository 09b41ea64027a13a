// Base of every main-entry module (one source, two revisions chosen at build
// time with WB_MAIN_SDK_REVISION).
//
// The host hands pin changes over ahead of time (MD_ADD_EVENT); they wait
// in a queue ordered by time stamp, equal stamps in arrival order.
// ProcessBlock cuts each block at the queued stamps, runs the current
// sub-process on every piece and applies each event at its own sample, so a
// module sees every value at exactly the sample it changes.  The instance
// keeps its own sample clock (m_sample_clock), the position it has
// processed up to.
#pragma once

#include "WBPinV1.h"
#include "wb_abi.h"
#include "wb_declare.h"
#include "wb_entry.h"
#include "wb_host_link.h"
#include "wb_module_description.h"
#include "wb_realtime.h"
#include "wb_sleep_timer.h"

#include <cstdint>
#include <new>

#ifndef WB_MAIN_SDK_REVISION
#error "WB_MAIN_SDK_REVISION must be 1 or 2"
#endif

class WBModuleV1_base;

// A sub-process: plain entry that calls a member function of the module.
struct SubProcessRef {
    void (*entry)(WBModuleV1_base *self, int32_t start, int32_t count) WB_NONBLOCKING;
    bool operator==(const SubProcessRef &) const = default;
};

// The record of an ET_DELAYED_CALL: a member function of the instance.
struct WBDelayedCall {
    WBModuleV1_base *instance;
    void (*call)(WBModuleV1_base *self) WB_NONBLOCKING;
};

// A queued event: the host's five fields plus the link.
struct WBEventV1 {
    uint32_t time_stamp;
    int32_t type;
    intptr_t value1;
    intptr_t value2;
    void *target;
    WBEventV1 *next;
    bool internal; // made by AddDelayedCall; only those may run code
    // An ET_DELAYED_CALL's record lives in its node (target points here),
    // so queuing one allocates nothing.
    WBDelayedCall delayed{};
};

// What differs between main-entry deliverables.
struct WBMainDeliverable {
    wb::ModuleDescription description; // GetModuleProperties answers it unless overridden
    WBModuleV1_base *(*create)(HostCallback callback);
};
extern const WBMainDeliverable wb_main_deliverable;

class WBModuleV1_base : public wb::HostClient {
public:
    explicit WBModuleV1_base(HostCallback callback);
    WBModuleV1_base(const WBModuleV1_base &) = delete;
    WBModuleV1_base &operator=(const WBModuleV1_base &) = delete;

    // What runs on the host's audio thread is WB_NONBLOCKING, and so is
    // every override of it: pin changes, events, the process entry and the
    // sub-processes, the opcodes MD_ADD_EVENT, MD_RESYNC_EVENTS,
    // MD_EVENTS_EMPTY and MD_GET_VERSION.
    virtual void PinStatusChanged(WBPinV1 *pin) WB_NONBLOCKING;
    virtual ~WBModuleV1_base();
    virtual void ProcessBlock(int32_t start, int32_t count) WB_NONBLOCKING;
    virtual intptr_t Dispatch(int32_t opcode, int32_t index, intptr_t value, void *ptr, float opt);
    virtual void Open();
    virtual void Close();
    virtual void SetSampleRate(float rate);
    virtual void SetBlockSize(int32_t size);
    virtual float SampleRate() WB_NONBLOCKING;
    virtual int32_t BlockSize() WB_NONBLOCKING;
    virtual void HandleEvent(WBEventV1 *e) WB_NONBLOCKING;
    virtual bool GetModuleProperties(WBModuleProperties *properties);
    virtual bool GetPinProperties(int32_t index, WBPinProperties *properties);
    virtual void ResyncEvents() WB_NONBLOCKING;
    virtual void OnEventData(uint32_t time_stamp, int32_t value, int16_t value2) WB_NONBLOCKING;

    uint32_t SampleClock() const WB_NONBLOCKING { return m_sample_clock; }
    void SetSampleClock(uint32_t clock) WB_NONBLOCKING { m_sample_clock = clock; }
    WBPinV1 *Pin(int32_t index) WB_NONBLOCKING { return m_pins + index; }
    int32_t PinCount() const WB_NONBLOCKING { return m_pin_count; }
    void SetProcessFunction(SubProcessRef function) WB_NONBLOCKING {
        m_process_function = function;
    }
    bool EventsEmpty() const WB_NONBLOCKING { return m_events == nullptr; }
    void AddEvent(WBEventV1 *node) WB_NONBLOCKING;
    WBEventV1 *NewEvent(const WBEventV1 &fields) WB_NONBLOCKING;
    void FreeNode(WBEventV1 *e) WB_NONBLOCKING;
    void AddDelayedCall(uint32_t time_stamp,
                        void (*call)(WBModuleV1_base *self) WB_NONBLOCKING) WB_NONBLOCKING;

    WBModuleStructV1 *Record() { return &m_record; }

    // Sleep support: the plain sub-process while an output streams, else
    // the plain one followed by a countdown of one block and HC_SLEEP.
    void SubProcessWithSleep(int32_t start, int32_t count) WB_NONBLOCKING;
    void SelectSubProcess(int32_t status) WB_NONBLOCKING;

protected:
    // The module's plain sub-process, made current by its constructor.
    void SetPlainSubProcess(SubProcessRef function) {
        m_plain_process = function;
        m_process_function = function;
    }

    void InitInert();
    // The pins of one framework revision (Open picks the one built for).
    void SetUpPinsFromDeclarations(int32_t host_pins);
    void SetUpPinsFromHostCount(int32_t host_pins);
    intptr_t DispatchOnAudioThread(int32_t opcode, const void *ptr) WB_NONBLOCKING;

    WBModuleStructV1 m_record;
    float m_sample_rate;
    int32_t m_block_size;
    WBPinV1 *m_pins;
    uint32_t m_sample_clock;
    SubProcessRef m_process_function;
    WBEventV1 *m_events;                            // the queue, in time-stamp order
    WBEventV1 *m_events_tail;                       // its last node
    WBEventV1 *m_free_events;                       // nodes kept for reuse
    wb::SleepTimer m_sleep{wb::SleepTimer::kArmed}; // counts while SubProcessWithSleep runs
    int32_t m_pin_count = 0;
    SubProcessRef m_plain_process;
};

template <class M, void (M::*F)(int32_t, int32_t)>
void WBSubProcessThunk(WBModuleV1_base *self, int32_t start, int32_t count) WB_NONBLOCKING {
    (static_cast<M *>(self)->*F)(start, count);
}

template <class M, void (M::*F)(int32_t, int32_t)>
constexpr SubProcessRef WBSubProcess() {
    return SubProcessRef{&WBSubProcessThunk<M, F>};
}

template <class M>
WBModuleV1_base *WBCreateMainModule(HostCallback callback) {
    return wb::NewInstance<M>(callback);
}
