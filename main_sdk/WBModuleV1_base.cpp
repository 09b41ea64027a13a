#include "WBModuleV1_base.h"

#include "wb_export.h"

#include <cstring>
#include <initializer_list>

namespace {

// Queue nodes made with the instance, so that handing events over on the
// audio thread allocates nothing until more than this many wait at once.
constexpr int kEventPool = 256;

void DoNothing(WBModuleV1_base *, int32_t, int32_t) WB_NONBLOCKING {}

void SleepThunk(WBModuleV1_base *self, int32_t start, int32_t count) WB_NONBLOCKING {
    self->SubProcessWithSleep(start, count);
}

intptr_t DispatcherEntry(void *record, int32_t opcode, int32_t index, intptr_t value, void *ptr,
                         float opt) {
    auto *self = wb::InstanceOf<WBModuleV1_base, WBModuleStructV1>(record);
    if (static_cast<uint32_t>(opcode) == MD_CLOSE) {
        self->Dispatch(MD_CLOSE, index, value, ptr, opt);
        delete self;
        return 1;
    }
    return self->Dispatch(opcode, index, value, ptr, opt);
}

void ProcessEntry(void *record, int32_t start, int32_t count) WB_NONBLOCKING {
    wb::InstanceOf<WBModuleV1_base, WBModuleStructV1>(record)->ProcessBlock(start, count);
}

void FreeDelayedCall(WBEventV1 *e) WB_NONBLOCKING { e->target = nullptr; }

} // namespace

WBModuleV1_base::WBModuleV1_base(HostCallback callback) : wb::HostClient(callback, &m_record) {
    std::memset(&m_record, 0, sizeof m_record);
    m_record.magic = static_cast<WBWord>(wb_main_deliverable.description.magic);
    m_record.dispatcher = &DispatcherEntry;
    m_record.object = this;
    m_record.one = 1;
    m_record.process = &ProcessEntry;
    m_sample_rate = 44100.0f;
    m_block_size = 1024;
    m_sample_clock = 0;
    m_pins = nullptr;
    m_events = nullptr;
    m_events_tail = nullptr;
    m_free_events = nullptr;
    m_process_function = SubProcessRef{&DoNothing};
    m_plain_process = m_process_function;
    for (int i = 0; i < kEventPool; ++i) {
        auto *node = new (std::nothrow) WBEventV1{};
        if (!node) break;
        node->next = m_free_events;
        m_free_events = node;
    }
}

WBModuleV1_base::~WBModuleV1_base() {
    for (WBEventV1 *list : {m_events, m_free_events}) {
        while (list) {
            WBEventV1 *e = list;
            list = e->next;
            FreeDelayedCall(e);
            delete e;
        }
    }
    delete[] m_pins;
}

// Queue nodes come from the pool and go back to it: handing over and
// applying events allocates nothing while at most kEventPool wait at once.
WBEventV1 *WBModuleV1_base::NewEvent(const WBEventV1 &fields) {
    WBEventV1 *node = m_free_events;
    if (node) {
        m_free_events = node->next;
        *node = fields;
        return node;
    }
    // More events at once than ever before: the queue grows by one node,
    // which then stays in the pool.
    WB_BLOCKING_ON_AUDIO_THREAD("event node beyond the pool",
                                node = new (std::nothrow) WBEventV1(fields));
    return node;
}

void WBModuleV1_base::FreeNode(WBEventV1 *e) {
    FreeDelayedCall(e);
    e->next = m_free_events;
    m_free_events = e;
}

void WBModuleV1_base::PinStatusChanged(WBPinV1 *) {}
void WBModuleV1_base::Close() {}
void WBModuleV1_base::SetSampleRate(float rate) { m_sample_rate = rate; }
void WBModuleV1_base::SetBlockSize(int32_t size) { m_block_size = size; }
float WBModuleV1_base::SampleRate() { return m_sample_rate; }
int32_t WBModuleV1_base::BlockSize() { return m_block_size; }
bool WBModuleV1_base::GetModuleProperties(WBModuleProperties *properties) {
    return wb_main_deliverable.description.Describe(properties);
}
bool WBModuleV1_base::GetPinProperties(int32_t, WBPinProperties *) { return false; }
void WBModuleV1_base::OnEventData(uint32_t, int32_t, int16_t) {}

intptr_t WBModuleV1_base::Dispatch(int32_t opcode, int32_t index, intptr_t value, void *ptr,
                                   float opt) {
    switch (static_cast<uint32_t>(opcode)) {
    case MD_OPEN: Open(); return 0;
    case MD_CLOSE: Close(); return 0;
    case MD_SET_SAMPLE_RATE: SetSampleRate(opt); return 0;
    case MD_SET_BLOCK_SIZE: SetBlockSize(static_cast<int32_t>(value)); return 0;
    case MD_GET_PIN_PROPERTIES:
        return ptr && GetPinProperties(index, static_cast<WBPinProperties *>(ptr)) ? 1 : 0;
    case MD_ADD_EVENT:
    case MD_RESYNC_EVENTS:
    case MD_EVENTS_EMPTY:
    case MD_GET_VERSION: return DispatchOnAudioThread(opcode, ptr);
    case MD_GET_MODULE_PROPERTIES:
        return ptr && GetModuleProperties(static_cast<WBModuleProperties *>(ptr)) ? 1 : 0;
    default: return 0;
    }
}

// The opcodes a host sends between process calls.
intptr_t WBModuleV1_base::DispatchOnAudioThread(int32_t opcode, const void *ptr) WB_NONBLOCKING {
    switch (static_cast<uint32_t>(opcode)) {
    case MD_ADD_EVENT: {
        const auto *h = static_cast<const WBHostEventV1 *>(ptr);
        if (!h) return 0;
        auto *node =
            NewEvent(WBEventV1{static_cast<uint32_t>(h->time_stamp), static_cast<int32_t>(h->type),
                               h->value1, h->value2, h->target, nullptr, false});
        if (node) AddEvent(node); // out of memory: the event is dropped
        return 0;
    }
    case MD_RESYNC_EVENTS: ResyncEvents(); return 0;
    case MD_EVENTS_EMPTY: return m_events == nullptr ? 1 : 0;
    default: return WB_MAIN_SDK_REVISION >= 2 ? WB_MAIN_SDK_VERSION : 0; // MD_GET_VERSION
    }
}

namespace {

// Sample clocks are 32 bits and wrap (after about 27 hours at 44.1 kHz);
// they are compared by their distance, which stays right across the wrap
// for events within 2^31 samples of each other.
inline int32_t Distance(uint32_t from, uint32_t to) { return static_cast<int32_t>(to - from); }

} // namespace

void WBModuleV1_base::AddEvent(WBEventV1 *node) {
    // Hosts hand events over in time order: appending is the usual case.
    if (m_events_tail && Distance(m_events_tail->time_stamp, node->time_stamp) >= 0) {
        node->next = nullptr;
        m_events_tail->next = node;
        m_events_tail = node;
        return;
    }
    WBEventV1 **link = &m_events;
    while (*link && Distance((*link)->time_stamp, node->time_stamp) >= 0) link = &(*link)->next;
    node->next = *link;
    *link = node;
    if (!node->next) m_events_tail = node;
}

void WBModuleV1_base::AddDelayedCall(uint32_t time_stamp,
                                     void (*call)(WBModuleV1_base *self) WB_NONBLOCKING) {
    auto *node = NewEvent(WBEventV1{time_stamp, ET_DELAYED_CALL, 0, 0, nullptr, nullptr, true});
    if (!node) return;
    node->delayed = WBDelayedCall{this, call};
    node->target = &node->delayed;
    AddEvent(node);
}

void WBModuleV1_base::ProcessBlock(int32_t start, int32_t count) {
    if (count <= 0) return;
    uint32_t clock = m_sample_clock;
    const uint32_t end = clock + static_cast<uint32_t>(count);
    uint32_t remaining = static_cast<uint32_t>(count);
    int32_t pos = start;
    while (m_events) {
        WBEventV1 *e = m_events;
        uint32_t piece = remaining;
        if (Distance(end, e->time_stamp) < 0)
            piece = Distance(clock, e->time_stamp) > 0 ? e->time_stamp - clock : 0;
        if (piece != 0) {
            m_process_function.entry(this, pos, static_cast<int32_t>(piece));
            clock += piece;
            m_sample_clock = clock;
            remaining -= piece;
            if (remaining == 0) return;
            pos += static_cast<int32_t>(piece);
        }
        m_events = e->next;
        if (!m_events) m_events_tail = nullptr;
        HandleEvent(e);
        FreeNode(e);
    }
    m_process_function.entry(this, pos, static_cast<int32_t>(remaining));
    m_sample_clock = end;
}

void WBModuleV1_base::HandleEvent(WBEventV1 *e) {
    switch (e->type) {
    case ET_PIN_STATUS: {
        // A pin outside the array is the host's fault: ignore it.
        const intptr_t index = reinterpret_cast<intptr_t>(e->target);
        if (index >= 0 && index < m_pin_count)
            Pin(static_cast<int32_t>(index))
                ->StatusUpdate(static_cast<int32_t>(e->value1), e->value2);
        break;
    }
    case ET_DATA:
        OnEventData(e->time_stamp, static_cast<int32_t>(e->value1),
                    static_cast<int16_t>(e->value2 & 0xFFFF));
        break;
    case ET_DELAYED_CALL:
        // Only calls this instance queued itself run; a host cannot make
        // the module jump through an address it supplies.
        if (e->internal && e->target) {
            auto *call = static_cast<WBDelayedCall *>(e->target);
            call->call(call->instance);
            e->target = nullptr;
        }
        break;
    default: break;
    }
}

void WBModuleV1_base::ResyncEvents() {
    m_sample_clock = static_cast<uint32_t>(CallHost(HC_GET_SAMPLE_CLOCK));
    for (WBEventV1 *e = m_events; e; e = e->next)
        if (Distance(m_sample_clock, e->time_stamp) < 0) e->time_stamp = m_sample_clock;
}

void WBModuleV1_base::Open() {
    m_sample_clock = static_cast<uint32_t>(CallHost(HC_GET_SAMPLE_CLOCK));
    int32_t host = static_cast<int32_t>(CallHost(HC_GET_PIN_COUNT));
    if (host < 0) host = 0;
    if constexpr (WB_MAIN_SDK_REVISION == 1)
        SetUpPinsFromDeclarations(host);
    else
        SetUpPinsFromHostCount(host);
}

// Revision 1: as many pins as the module declares or the host has, which
// ever is more; a last pin that duplicates itself fills the host's extra
// pins with storage of their own.
void WBModuleV1_base::SetUpPinsFromDeclarations(int32_t host) {
    WBPinProperties p;
    int32_t declared = 0;
    for (;; ++declared) {
        std::memset(&p, 0, sizeof p);
        if (!GetPinProperties(declared, &p)) break;
    }
    const int32_t total = declared > host ? declared : host;
    if (total == 0) return;
    m_pins = new (std::nothrow) WBPinV1[static_cast<size_t>(total)];
    if (!m_pins) return;
    m_pin_count = total;
    InitInert();
    for (int32_t i = 0; i < declared; ++i) {
        std::memset(&p, 0, sizeof p);
        GetPinProperties(i, &p);
        m_pins[i].Init(this, i, static_cast<int32_t>(p.datatype), p.variable_address);
    }
    if (declared == 0) return;
    std::memset(&p, 0, sizeof p);
    GetPinProperties(declared - 1, &p);
    if ((p.flags & IO_AUTODUPLICATE) && declared - 1 < host) {
        for (int32_t i = declared - 1; i < host; ++i)
            m_pins[i].InitStorage(this, i, static_cast<int32_t>(p.datatype),
                                  CallHost(HC_GET_PIN_BUFFER, i), false);
    }
}

// Revision 2: exactly the host's pins, declared as far as the module's
// declarations go; a last pin that duplicates itself fills the rest (sample
// pins with the host's buffers).
void WBModuleV1_base::SetUpPinsFromHostCount(int32_t host) {
    WBPinProperties p;
    if (host == 0) return;
    m_pins = new (std::nothrow) WBPinV1[static_cast<size_t>(host)];
    if (!m_pins) return;
    m_pin_count = host;
    InitInert();
    int32_t k = 0;
    for (; k < host; ++k) {
        std::memset(&p, 0, sizeof p);
        if (!GetPinProperties(k, &p)) break;
        m_pins[k].Init(this, k, static_cast<int32_t>(p.datatype), p.variable_address);
    }
    if (k == 0) return;
    std::memset(&p, 0, sizeof p);
    GetPinProperties(k - 1, &p);
    if ((p.flags & IO_AUTODUPLICATE) && k < host) {
        const auto type = static_cast<int32_t>(p.datatype);
        for (int32_t i = k; i < host; ++i)
            m_pins[i].InitStorage(this, i, type,
                                  type == DT_FSAMPLE ? CallHost(HC_GET_PIN_BUFFER, i) : 0, true);
    }
}

// Host pins no declaration stands for still belong to this instance; they
// hold no variable, so an event for one reaches the module harmlessly.
void WBModuleV1_base::InitInert() {
    for (int32_t i = 0; i < m_pin_count; ++i) m_pins[i].Init(this, i, -1, nullptr);
}

void WBModuleV1_base::SubProcessWithSleep(int32_t start, int32_t count) {
    m_plain_process.entry(this, start, count);
    if (m_sleep.CountOff(count) && !m_events) CallHost(HC_SLEEP);
}

void WBModuleV1_base::SelectSubProcess(int32_t status) {
    if (status >= PS_STREAMING) {
        SetProcessFunction(m_plain_process);
    } else {
        m_sleep.Restart(BlockSize());
        SetProcessFunction(SubProcessRef{&SleepThunk});
    }
}

// ------------------------------------------------------------------ export

// C++ will not define a global `main` that answers a pointer; the symbol
// name is given to the linker directly (with the target's C prefix, "_" on
// 32-bit Windows).
#define WB_STRINGIFY2(x) #x
#define WB_STRINGIFY(x) WB_STRINGIFY2(x)
extern "C" void *
WBMainEntry(HostCallback callback) __asm__(WB_STRINGIFY(__USER_LABEL_PREFIX__) "main");

// On Windows the export comes from cmake/main_entry.def, which names the
// undecorated "main" (dllexport would export the decorated one).
#if defined(_WIN32)
extern "C" void *WBMainEntry(HostCallback callback) {
#else
WB_EXPORT void *WBMainEntry(HostCallback callback) {
#endif
    WBModuleV1_base *m = wb_main_deliverable.create(callback);
    return m ? m->Record() : nullptr;
}
