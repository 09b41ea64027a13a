#include "WBModule_base.h"

#include "WBCheck.h"
#include "WBGUI_base.h"
#include "wb_export.h"

#include <cstdio>
#include <cstring>

namespace wb {

const char kSourceModuleBase[] = "wb_sdk2\\WBModule_base";
const char kSourcePin[] = "wb_sdk2\\WBPin";

void ReportCheck(const char *expression, const char *source, int line) {
    std::fprintf(stderr, "Assertion failed: %s, file %s, line %d\n", expression, source, line);
}

bool ChecksEnabled() WB_NONBLOCKING { return wb_deliverable.contract_checks; }

} // namespace wb

namespace {

void EmptyProcess(void *, int32_t, int32_t) WB_NONBLOCKING {}

intptr_t DispatcherEntry(void *record, int32_t opcode, int32_t index, intptr_t value, void *ptr,
                         float opt) {
    return wb::InstanceOf<WBModule_base, WBModuleStruct>(record)->Dispatch(opcode, index, value,
                                                                           ptr, opt);
}

void EventEntry(void *object, WBEvent *event) WB_NONBLOCKING {
    if (event) static_cast<WBModule_base *>(object)->HandleEvent(event);
}

bool IsGuiOnly(const WBPinProperties &p) {
    return (p.flags & IO_UI_COMMUNICATION) != 0 && (p.flags & IO_UI_PIN_COUNTED) == 0;
}

} // namespace

WBModule_base::WBModule_base(HostCallback callback, void *host_data)
    : wb::HostClient(callback, &m_record) {
    m_pins = nullptr;
    std::memset(&m_record, 0, sizeof m_record);
    m_record.magic = static_cast<WBWord>(wb_deliverable.description.magic);
    m_record.version = 1;
    m_record.host_data = host_data;
    m_record.object = this;
    m_record.dispatcher = &DispatcherEntry;
    m_record.process_function = &EmptyProcess;
    m_record.event_function = &EventEntry;
    m_process_function = ProcessFunctionRef{&EmptyProcess, 0, {0, 0}};
    m_sample_rate = 44100.0f;
    m_block_size = 1024;
}

WBModule_base::~WBModule_base() { delete[] m_pins; }

void WBModule_base::PinStatusChanged(WBPin *) {}

void WBModule_base::HandleEvent(WBEvent *e) {
    wb::Check(static_cast<uint32_t>(e->time_stamp) == SampleClock(),
              "e->time_stamp == SampleClock()", wb::kSourceModuleBase, __LINE__);
    switch (static_cast<int32_t>(e->type)) {
    case ET_PIN_STATUS: {
        // An index the host never made is its own fault; ignore it.
        const intptr_t index = reinterpret_cast<intptr_t>(e->pointer);
        // A pin count above 0 means the pins exist.
        if (index >= 0 && index < m_pin_count)
            m_pins[index].StatusUpdate(static_cast<int32_t>(e->value));
        break;
    }
    case ET_DATA:
        OnEventData(static_cast<uint32_t>(e->time_stamp), static_cast<int32_t>(e->value),
                    static_cast<int16_t>(e->value2 & 0xFFFF));
        break;
    case ET_RUN_FUNCTION: {
        // The host's own function, run on its audio thread: nonblocking
        // by the host's side of the contract.
        using Nonblocking = void (*)(void *) WB_NONBLOCKING;
        if (e->pointer) reinterpret_cast<Nonblocking>(e->pointer)(this);
        break;
    }
    default: break;
    }
}

intptr_t WBModule_base::Dispatch(int32_t opcode, int32_t index, intptr_t value, void *ptr,
                                 float opt) {
    switch (static_cast<uint32_t>(opcode)) {
    case MD_OPEN: Open(); return 0;
    case MD_CLOSE:
        Close();
        delete this;
        return 1;
    case MD_SET_SAMPLE_RATE: SetSampleRate(opt); return 0;
    case MD_SET_BLOCK_SIZE: SetBlockSize(static_cast<int32_t>(value)); return 0;
    case MD_GET_PIN_PROPERTIES: {
        if (!ptr) return 0;
        const auto *props = static_cast<WBPinProperties *>(ptr);
        const bool declared = GetPinProperties(index, static_cast<WBPinProperties *>(ptr));
        wb::Check((props->flags & IO_PATCH_STORE) == 0 || (props->flags & IO_PRIVATE) != 0 ||
                      props->direction == DR_OUT || (props->flags & IO_UI_COMMUNICATION) != 0,
                  "(((WBPinProperties*)ptr)->flags & IO_PATCH_STORE) == 0 || "
                  "(((WBPinProperties*)ptr)->flags & IO_PRIVATE) != 0 || "
                  "((WBPinProperties*)ptr)->direction == DR_OUT || "
                  "( ( (WBPinProperties*)ptr)->flags & IO_UI_COMMUNICATION) != 0",
                  wb::kSourceModuleBase, __LINE__);
        return declared ? 1 : 0;
    }
    case MD_ADD_EVENT: // the other interface's opcodes: a host that mixed the two up
    case MD_EVENTS_EMPTY: wb::Check(false, "false", wb::kSourceModuleBase, __LINE__); return 0;
    case MD_RESUME:
    case MD_GET_PROCESS_FUNCTION: return DispatchOnAudioThread(opcode, index);
    case MD_PASS_DATA: OnPassData(value, index, ptr); return 0;
    default: return 0;
    }
}

// The opcodes a host sends between process calls.
intptr_t WBModule_base::DispatchOnAudioThread(int32_t opcode, int32_t index) WB_NONBLOCKING {
    if (opcode == MD_RESUME) {
        Resume();
        if (index > 0) ResumeValue(index);
        return 0;
    }
    // Each instance answers its own descriptor: hosts ask from several
    // threads at once, and a shared one would name another instance.
    m_descriptor.one = 1;
    m_descriptor.reference_size = static_cast<WBWord>(
        static_cast<size_t>(wb_deliverable.process_ref_words) * sizeof(intptr_t));
    m_descriptor.reference = &m_process_function;
    m_descriptor.zero = 0;
    return reinterpret_cast<intptr_t>(&m_descriptor);
}

void WBModule_base::Open() { InitPinArray(); }

void WBModule_base::InitPinArray() {
    const auto count = static_cast<int32_t>(CallHost(HC_GET_PIN_COUNT));
    if (count <= 0) return;
    m_pins = new (std::nothrow) WBPin[static_cast<size_t>(count)];
    if (!m_pins) return;
    m_pin_count = count;

    WBPinProperties p;
    int32_t j = 0, i = 0;
    for (;; ++j) {
        std::memset(&p, 0, sizeof p);
        if (!GetPinProperties(j, &p) || i >= count) break;
        if (!IsGuiOnly(p)) {
            m_pins[i].Init(this, i, static_cast<int32_t>(p.datatype), p.variable_address);
            ++i;
        }
    }
    std::memset(&p, 0, sizeof p);
    const bool duplicate =
        GetPinProperties(j - 1, &p) && !IsGuiOnly(p) && (p.flags & IO_AUTODUPLICATE) != 0;
    for (; i < count; ++i) {
        // Extra host pins with no declaration to stand for them get neither a
        // variable nor storage; no module touches them.
        m_pins[i].Init(this, i, duplicate ? static_cast<int32_t>(p.datatype) : -1, nullptr);
    }
}

void WBModule_base::Close() {}
void WBModule_base::SetSampleRate(float rate) { m_sample_rate = rate; }
void WBModule_base::SetBlockSize(int32_t size) { m_block_size = size; }
float WBModule_base::SampleRate() { return m_sample_rate; }
int32_t WBModule_base::BlockSize() { return m_block_size; }
bool WBModule_base::GetPinProperties(int32_t, WBPinProperties *) { return false; }
void WBModule_base::Resume() {}
void WBModule_base::ResumeValue(int32_t) {}
void WBModule_base::OnEventData(uint32_t, int32_t, int16_t) {}
void WBModule_base::OnPassData(intptr_t, int32_t, void *) {}

WBPin *WBModule_base::Pin(int32_t index) {
    wb::Check(m_pins != 0, "m_pins != 0", wb::kSourceModuleBase, __LINE__);
    return m_pins ? m_pins + index : nullptr;
}

WBPin *WBModule_base::FindPin(int32_t index) {
    wb::Check(m_pins != 0, "m_pins != 0", wb::kSourceModuleBase, __LINE__);
    return m_pins && index >= 0 && index < m_pin_count ? m_pins + index : nullptr;
}

// ------------------------------------------------------------------ exports

WB_EXPORT int32_t getModuleProperties(int32_t index, WBModuleProperties *properties) {
    if (!properties) return 0;
    if (index != 0) {
        if (wb_deliverable.stamp_version_on_bad_index) properties->sdk_version = WB_SDK_VERSION;
        return 0;
    }
    if (!wb_deliverable.description.Describe(properties)) return 0;
    properties->sdk_version = WB_SDK_VERSION;
    return 1;
}

WB_EXPORT void *makeModule(int32_t index, int32_t type, HostCallback callback, void *host_data) {
    if (index != 0) return nullptr;
    if (type == 1) {
        WBModule_base *m = wb_deliverable.create_module(callback, host_data);
        return m ? m->Record() : nullptr;
    }
    if (type == 2 && wb_deliverable.create_gui) {
        WBGUI_base *g = wb_deliverable.create_gui(callback, host_data);
        return g ? g->Record() : nullptr;
    }
    return nullptr;
}
