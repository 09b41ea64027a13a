#include "instance.h"

#include "wb_realtime.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_map>

#if defined(__has_include)
#if __has_include(<sanitizer/asan_interface.h>)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_POISON_MEMORY_REGION
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace wb::host {

namespace {

// Main-entry instances are known to the host only by their record address.
// A module calls back many times in a row, so each thread keeps the last
// record it looked up; any unregistration moves the generation on and so
// invalidates every thread's cache.
std::mutex g_registry_mutex;
std::atomic<uint64_t> g_registry_generation{0};
std::unordered_map<void *, Instance *> &Registry() {
    static std::unordered_map<void *, Instance *> registry;
    return registry;
}

struct LookupCache {
    void *record = nullptr;
    Instance *instance = nullptr;
    uint64_t generation = ~uint64_t{0};
};
thread_local LookupCache t_lookup;

// The instance the host is calling into on this thread: a module calls
// back only from inside such a call, so its calls are answered without the
// registry's lock (which an audio thread must not take).
struct Calling {
    void *record = nullptr;
    Instance *instance = nullptr;
};
thread_local Calling t_calling;

// The thread-local accesses (see InModuleProcess): trusted.
WB_EFFECTS_OFF
Calling CurrentCall() WB_NONBLOCKING { return t_calling; }
void SetCurrentCall(Calling c) WB_NONBLOCKING { t_calling = c; }
WB_EFFECTS_ON

class CallingInto {
public:
    CallingInto(void *record, Instance *instance) WB_NONBLOCKING : m_was(CurrentCall()) {
        SetCurrentCall(Calling{record, instance});
    }
    ~CallingInto() WB_NONBLOCKING { SetCurrentCall(m_was); }
    CallingInto(const CallingInto &) = delete;
    CallingInto &operator=(const CallingInto &) = delete;

private:
    Calling m_was;
};

// A call from outside the host's calls into the module: from a thread of
// the module's own, never the audio thread, where a module calls back only
// from inside them (answered by CurrentCall).
Instance *LookupElsewhere(void *record) {
    const uint64_t generation = g_registry_generation.load(std::memory_order_acquire);
    if (t_lookup.record == record && t_lookup.generation == generation) return t_lookup.instance;
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto it = Registry().find(record);
    Instance *found = it == Registry().end() ? nullptr : it->second;
    t_lookup = LookupCache{record, found, g_registry_generation.load(std::memory_order_relaxed)};
    return found;
}

void Register(void *record, Instance *instance) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    Registry()[record] = instance;
    g_registry_generation.fetch_add(1, std::memory_order_release);
}

void Unregister(void *record) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    Registry().erase(record);
    g_registry_generation.fetch_add(1, std::memory_order_release);
}

WB_EFFECTS_OFF
// Trusted: reached only off the audio thread (see LookupElsewhere).
Instance *LookupOffAudioThread(void *record) WB_NONBLOCKING { return LookupElsewhere(record); }
WB_EFFECTS_ON

// Main-entry calls: the record is all the host hears, so it is looked up.
// Calls made after a record is gone land here and answer 0.
intptr_t MainEntryCallback(void *record, int32_t opcode, int32_t index, intptr_t value,
                           void *pointer, float opt) WB_NONBLOCKING {
    const Calling calling = CurrentCall();
    Instance *instance = calling.record == record ? calling.instance : LookupOffAudioThread(record);
    return instance ? instance->OnHostCall(opcode, index, value, pointer, opt) : 0;
}

// Two-entry calls carry the instance in the record's host_data.
intptr_t TwoEntryCallback(void *record, int32_t opcode, int32_t index, intptr_t value,
                          void *pointer, float opt) WB_NONBLOCKING {
    auto *instance = static_cast<Instance *>(static_cast<WBModuleStruct *>(record)->host_data);
    if (!instance) return 0;
    intptr_t answer;
    if (instance->AnswerAtOnce(opcode, &answer)) return answer;
    return instance->OnHostCall(opcode, index, value, pointer, opt);
}

std::string Text(const char *s) { return s ? std::string(s) : std::string(); }

WBDispatcher DispatcherOf(Interface kind, void *record) WB_NONBLOCKING {
    return kind == Interface::TwoEntry ? static_cast<WBModuleStruct *>(record)->dispatcher
                                       : static_cast<WBModuleStructV1 *>(record)->dispatcher;
}

} // namespace

bool Describe(Library &library, ModuleInfo *info, std::string *error) {
    WBModuleProperties props{};
    InstanceOptions options;
    auto inst = Instance::Create(library, options, error);
    if (!inst) return false;
    bool ok;
    if (library.kind() == Interface::TwoEntry) {
        ok = library.get_module_properties(0, &props) != 0;
    } else {
        ok = inst->Dispatch(MD_GET_MODULE_PROPERTIES, 0, 0, &props) != 0;
    }
    if (!ok) {
        if (error) *error = library.path() + ": the module gives no description";
        return false;
    }
    info->name = Text(props.name);
    info->id = Text(props.id);
    info->about = Text(props.about);
    info->sdk_version = props.sdk_version;
    info->pins = inst->declarations();
    return true;
}

std::unique_ptr<Instance> Instance::Create(Library &library, const InstanceOptions &options,
                                           std::string *error) {
    std::unique_ptr<Instance> inst(new Instance());
    inst->m_library = &library;
    inst->m_kind = library.kind();
    inst->m_options = options;
    if (inst->m_options.block_size < 1) inst->m_options.block_size = 1;
    inst->m_tick_seconds = TickSeconds();
    if (!inst->MakeRecord(library)) {
        if (error) *error = library.path() + ": the plug-in made no instance";
        return nullptr;
    }
    inst->m_decls = ReadPinTable(DispatcherOf(inst->m_kind, inst->m_record), inst->m_record);
    size_t count = inst->m_decls.size() + static_cast<size_t>(std::max(0, options.extra_pins));
    if (options.pin_count >= 0) count = static_cast<size_t>(options.pin_count);
    inst->MakePins(count);
    inst->SetInitialValues();
    return inst;
}

// The module's record, made through the library's entry point with this
// instance's callback.
bool Instance::MakeRecord(Library &library) {
    void *record = nullptr;
    if (m_kind == Interface::TwoEntry) {
        record = library.make_module(0, 1, &TwoEntryCallback, this);
    } else {
        record = library.main_entry(&MainEntryCallback);
    }
    if (!record) return false;
    m_record = record;
    if (m_kind == Interface::MainEntry) Register(record, this);
    if (m_kind == Interface::TwoEntry) {
        m_process = static_cast<WBModuleStruct *>(record)->process_function;
        m_object = static_cast<WBModuleStruct *>(record)->object;
    }
    UpdatePlain();
    return true;
}

void Instance::MakePins(size_t count) {
    m_pins.resize(count);
    m_delivered.resize(DrainLimit());
    const auto block = static_cast<size_t>(m_options.block_size);
    for (auto &pin : m_pins) {
        // A stray write just outside a buffer lands in its slack, not in
        // the host's heap; under AddressSanitizer the slack is poisoned, so
        // that the write is still reported.
        pin.own.assign(block + 2 * kBufferSlack, 0.0f);
        pin.buffer = pin.home();
        ASAN_POISON_MEMORY_REGION(pin.own.data(), kBufferSlack * sizeof(float));
        ASAN_POISON_MEMORY_REGION(pin.home() + block, kBufferSlack * sizeof(float));
    }
}

// Initial values: a declared default for enum pins ("0"), sample buffers
// bound to the variables.
void Instance::SetInitialValues() {
    const auto block = static_cast<size_t>(m_options.block_size);
    for (size_t i = 0; i < m_decls.size() && i < m_pins.size(); ++i) {
        const PinDecl &d = m_decls[i];
        if (d.datatype != DT_FSAMPLE && d.has_default)
            m_pins[i].value =
                static_cast<int32_t>(std::strtol(d.default_value.c_str(), nullptr, 10));
        // An input nothing sets holds its declared default, given in volts.
        if (d.datatype == DT_FSAMPLE && d.direction == DR_IN && d.has_default) {
            const float v =
                static_cast<float>(std::strtod(d.default_value.c_str(), nullptr) / 10.0);
            float *home = m_pins[i].home();
            std::fill(home, home + block, v);
        }
        WriteVariable(static_cast<int>(i));
    }
}

Instance::~Instance() {
    if (!m_record) return;
    Dispatch(MD_CLOSE);
    Unregister(m_record);
}

void *Instance::object() const {
    return m_kind == Interface::TwoEntry ? static_cast<WBModuleStruct *>(m_record)->object
                                         : static_cast<WBModuleStructV1 *>(m_record)->object;
}

int Instance::PinIndex(const std::string &name) const {
    for (const auto &d : m_decls)
        if (d.name == name) return d.index;
    return -1;
}

int32_t Instance::PinType(int pin) const {
    if (pin >= 0 && static_cast<size_t>(pin) < m_decls.size())
        return m_decls[static_cast<size_t>(pin)].datatype;
    if (!m_decls.empty() && (m_decls.back().flags & IO_AUTODUPLICATE))
        return m_decls.back().datatype;
    return -1;
}

intptr_t Instance::Dispatch(int32_t opcode, int32_t index, intptr_t value, void *pointer,
                            float opt) {
    if (!m_record) return 0;
    WBDispatcher d = DispatcherOf(m_kind, m_record);
    const CallingInto calling(m_record, this);
    if (static_cast<uint32_t>(opcode) == MD_CLOSE) {
        const intptr_t r = d(m_record, opcode, index, value, pointer, opt);
        Unregister(m_record);
        m_record = nullptr;
        UpdatePlain();
        return r;
    }
    return d(m_record, opcode, index, value, pointer, opt);
}

void Instance::Open() {
    m_block_start = m_clock;
    Dispatch(MD_SET_SAMPLE_RATE, 0, 0, nullptr, m_options.sample_rate);
    Dispatch(MD_SET_BLOCK_SIZE, 0, m_options.block_size);
    Dispatch(MD_OPEN);
    m_opened = true;
    for (size_t i = 0; i < m_pins.size(); ++i) {
        bool ok;
        const int32_t v = ReadVariable(static_cast<int>(i), &ok);
        if (ok) m_pins[i].streamed = v;
    }
}

float *Instance::buffer(int pin) WB_NONBLOCKING {
    if (pin < 0 || static_cast<size_t>(pin) >= m_pins.size()) return nullptr;
    return m_pins[static_cast<size_t>(pin)].buffer;
}

void Instance::AliasBuffer(int pin, float *buffer) {
    if (pin < 0 || static_cast<size_t>(pin) >= m_pins.size()) return;
    if (m_last_pending) KeepLastOutputs(m_last_pending);
    m_pins[static_cast<size_t>(pin)].buffer =
        buffer ? buffer : m_pins[static_cast<size_t>(pin)].home();
    WriteVariable(pin);
}

// Pin variables: buffer addresses for sample pins (both interfaces); values
// for the two-entry interface, whose host writes them itself.
void Instance::WriteVariable(int pin) WB_NONBLOCKING {
    if (pin < 0 || static_cast<size_t>(pin) >= m_decls.size()) return;
    const PinDecl &d = m_decls[static_cast<size_t>(pin)];
    if (!d.variable || static_cast<size_t>(pin) >= m_pins.size()) return;
    const PinState &s = m_pins[static_cast<size_t>(pin)];
    switch (d.datatype) {
    case DT_FSAMPLE: *static_cast<float **>(d.variable) = s.buffer; break;
    case DT_ENUM:
        if (m_kind == Interface::TwoEntry)
            *static_cast<int16_t *>(d.variable) = static_cast<int16_t>(s.value);
        break;
    case DT_BOOL:
        if (m_kind == Interface::TwoEntry) *static_cast<uint8_t *>(d.variable) = s.value != 0;
        break;
    case DT_INT:
        if (m_kind == Interface::TwoEntry) *static_cast<int32_t *>(d.variable) = s.value;
        break;
    default: break;
    }
}

void Instance::SetValue(int pin, int32_t value) {
    if (pin < 0 || static_cast<size_t>(pin) >= m_pins.size()) return;
    m_pins[static_cast<size_t>(pin)].value = value;
    WriteVariable(pin);
}

int32_t Instance::Value(int pin) const {
    if (pin < 0 || static_cast<size_t>(pin) >= m_pins.size()) return 0;
    return m_pins[static_cast<size_t>(pin)].value;
}

void Instance::SetFileName(int pin, const std::string &name) {
    if (pin >= 0 && static_cast<size_t>(pin) < m_pins.size())
        m_pins[static_cast<size_t>(pin)].file_name = name;
}

void Instance::SetConnected(int pin, bool connected) {
    if (pin >= 0 && static_cast<size_t>(pin) < m_pins.size())
        m_pins[static_cast<size_t>(pin)].connected = connected;
}

// The change is made where it is queued: built on the stack and copied in,
// its wide reads would wait for the narrow stores just made.
void Instance::QueueStatus(int pin, int32_t status, uint32_t clock) WB_NONBLOCKING {
    m_queue.insert(Pending{clock, pin, status, false, 0});
}

void Instance::QueueValue(int pin, int32_t value, uint32_t clock, int32_t status) WB_NONBLOCKING {
    m_queue.insert(Pending{clock, pin, status, true, value});
}

void Instance::ClearLog() {
    calls.clear();
    statuses.clear();
    sleeps.clear();
}

int Instance::CountCalls(int32_t opcode) const {
    return static_cast<int>(std::count_if(
        calls.begin(), calls.end(), [opcode](const HostCall &c) { return c.opcode == opcode; }));
}

void Instance::ProcessPiece(int32_t offset, int32_t count) {
    if (time_process)
        Process<true>(offset, count);
    else
        Process<false>(offset, count);
}

template <bool kTimed>
void Instance::Process(int32_t offset, int32_t count) WB_NONBLOCKING {
    if (!m_record) return;
    m_in_process = true;
    ++process_calls;
    uint64_t t0 = 0;
    if constexpr (kTimed) t0 = TickNow();
    SetInModuleProcess(true);
    if (m_kind == Interface::TwoEntry) {
        rt_module::Process(m_process, static_cast<WBModuleStruct *>(m_record)->object, offset,
                           count);
    } else {
        const CallingInto calling(m_record, this);
        rt_module::ProcessV1(static_cast<WBModuleStructV1 *>(m_record)->process, m_record, offset,
                             count);
    }
    SetInModuleProcess(false);
    if constexpr (kTimed) cpu_seconds += static_cast<double>(TickNow() - t0) * m_tick_seconds;
    m_in_process = false;
}

void Instance::SendEvent(WBEvent event) { Send(event); }

void Instance::Send(WBEvent &event) WB_NONBLOCKING {
    if (!m_record || m_kind != Interface::TwoEntry) return;
    m_clock = static_cast<uint32_t>(event.time_stamp);
    // An event outside the current block belongs to the block that starts
    // at its clock: that is where the buffers' first sample then lies.
    if (m_clock - m_block_start >= static_cast<uint32_t>(m_options.block_size))
        m_block_start = m_clock;
    auto *rec = static_cast<WBModuleStruct *>(m_record);
    rt_module::Event(rec->event_function, rec->object, &event);
}

intptr_t Instance::DispatchLive(int32_t opcode, void *pointer) WB_NONBLOCKING {
    if (!m_record) return 0;
    const CallingInto calling(m_record, this);
    return rt_module::Dispatch(DispatcherOf(m_kind, m_record), m_record, opcode, pointer);
}

// A late change (its clock already passed) is delivered at `at`.
void Instance::Deliver(const Pending &p, uint32_t at) WB_NONBLOCKING {
    if (p.has_value) {
        if (p.pin >= 0 && static_cast<size_t>(p.pin) < m_pins.size())
            m_pins[static_cast<size_t>(p.pin)].value = p.value;
        WriteVariable(p.pin);
    }
    WBEvent e{};
    e.time_stamp = static_cast<WBWord>(at);
    e.type = ET_PIN_STATUS;
    e.value = p.status;
    e.pointer = reinterpret_cast<void *>(static_cast<intptr_t>(p.pin));
    asleep = false;
    Send(e);
}

// Everything due at `pos` (or overdue) goes in before the sample at pos.  A
// delivery can make the instance report a status that comes straight back
// to it at the same clock (a wire to itself); such a change is delivered
// once: a repeat of one already delivered in this drain is dropped, and the
// rounds are bounded, so the drain always ends.
void Instance::DrainDue(uint32_t pos) WB_NONBLOCKING {
    auto due = [&] {
        return !m_queue.empty() && static_cast<int32_t>(m_queue.front().clock - pos) <= 0;
    };
    if (!due()) return;
    // The first change goes in before any list of those delivered is kept:
    // most drains deliver one.
    const Pending first = m_queue.front();
    m_queue.pop_front();
    Deliver(first, pos);
    if (!due()) return;
    m_delivered[0] = first;
    m_delivered_count = 1;
    const size_t limit = DrainLimit();
    const Pending *delivered = m_delivered.data();
    for (size_t round = 1; due() && round < limit; ++round) {
        Pending p = m_queue.front();
        m_queue.pop_front();
        const bool repeat =
            std::any_of(delivered, delivered + m_delivered_count, [&](const Pending &q) {
                return q.pin == p.pin && q.status == p.status && q.has_value == p.has_value &&
                       q.value == p.value;
            });
        if (repeat) continue;
        m_delivered[m_delivered_count++] = p; // at most one a round, `limit` rounds
        Deliver(p, pos);
    }
}

double MeasureTick() {
    using Steady = std::chrono::steady_clock;
    const auto t0 = Steady::now();
    const uint64_t c0 = TickNow();
    auto t1 = t0;
    while (t1 - t0 < std::chrono::milliseconds(2)) t1 = Steady::now();
    const uint64_t c1 = TickNow();
    const double s = std::chrono::duration<double>(t1 - t0).count();
    return c1 > c0 ? s / static_cast<double>(c1 - c0) : 0.0;
}

void Instance::RunPieces(int32_t n) WB_NONBLOCKING {
    if (!m_record || n <= 0) return;
    n = std::min(n, m_options.block_size);
    ++run_blocks;
    // Timing is chosen once a block: an untimed block reads no clock.
    if (m_kind == Interface::TwoEntry)
        time_process ? RunTwoEntry<true>(n) : RunTwoEntry<false>(n);
    else
        time_process ? RunMainEntry<true>(n) : RunMainEntry<false>(n);
}

template <bool kTimed>
void Instance::RunTwoEntry(int32_t n) WB_NONBLOCKING {
    const uint32_t start = m_clock;
    const uint32_t end = start + static_cast<uint32_t>(n);
    m_block_start = start;
    bool processed = false;
    uint32_t pos = start;
    // A change due at the block's end belongs to the next block, whose
    // buffers hold its sample.
    while (pos != end) {
        if (!m_queue.empty()) DrainDue(pos);
        uint32_t piece_end = end;
        if (!m_queue.empty() && static_cast<int32_t>(m_queue.front().clock - end) < 0)
            piece_end = m_queue.front().clock;
        // What the drain left due goes in at the next sample.
        if (static_cast<int32_t>(piece_end - pos) <= 0) piece_end = pos + 1;
        if (m_options.cut_seed)
            piece_end =
                pos + static_cast<uint32_t>(RandomCut(static_cast<int32_t>(piece_end - pos)));
        m_clock = pos;
        if (!asleep) {
            Process<kTimed>(static_cast<int32_t>(pos - start),
                            static_cast<int32_t>(piece_end - pos));
            processed = true;
        } else {
            HoldOutputs(pos - start, piece_end - start);
        }
        pos = piece_end;
    }
    FinishBlock(start, n, processed);
}

// Only a block held from its start leaves one value in every buffer; the
// block in which the module fell asleep holds what it wrote.
void Instance::FinishBlock(uint32_t start, int32_t n, bool processed) WB_NONBLOCKING {
    m_clock = start + static_cast<uint32_t>(n);
    if (!processed) ++slept_blocks;
    m_outputs_held = !processed && asleep && n == m_options.block_size;
    EndBlockOutputs(n);
    if (!m_stream_values.empty()) FillValueOutputs(start, n);
}

// A sleeping instance's outputs have settled: they hold their last sample.
void Instance::HoldOutputs(uint32_t from, uint32_t to) WB_NONBLOCKING {
    for (size_t i = 0; i < m_decls.size() && i < m_pins.size(); ++i) {
        if (m_decls[i].direction != DR_OUT || m_decls[i].datatype != DT_FSAMPLE) continue;
        float *b = m_pins[i].buffer;
        const float v = from > 0 ? b[from - 1] : m_pins[i].last;
        std::fill(b + from, b + to, v);
    }
}

void Instance::KeepLastOutputs(int32_t n) WB_NONBLOCKING {
    for (size_t i = 0; i < m_decls.size() && i < m_pins.size(); ++i)
        if (m_decls[i].direction == DR_OUT && m_decls[i].datatype == DT_FSAMPLE)
            m_pins[i].last = m_pins[i].buffer[n - 1];
    m_last_pending = 0;
}

// Only a sleeping instance's outputs are held from a block's start, and one
// that falls asleep later says so first (HC_SLEEP keeps them then): an
// awake one's buffers are left alone until then.
void Instance::EndBlockOutputs(int32_t n) WB_NONBLOCKING {
    if (asleep)
        KeepLastOutputs(n);
    else
        m_last_pending = n;
}

template <bool kTimed>
void Instance::RunMainEntry(int32_t n) WB_NONBLOCKING {
    const uint32_t start = m_clock;
    m_block_start = start;
    const bool added = HandOverDue(start, start + static_cast<uint32_t>(n));
    m_clock = start;
    if (asleep && added) {
        // The instance's own clock stopped while it slept.
        DispatchLive(MD_RESYNC_EVENTS, nullptr);
        asleep = false;
    }
    const bool processed = !asleep;
    if (processed) {
        for (int32_t at = 0; at < n;) {
            const int32_t count = m_options.cut_seed ? RandomCut(n - at) : n;
            Process<kTimed>(at, count);
            at += count;
        }
    } else {
        HoldOutputs(0, static_cast<uint32_t>(n));
    }
    FinishBlock(start, n, processed);
}

// Main-entry: every change due before `end` goes in ahead with
// MD_ADD_EVENT, stamped with its clock.  True when any went in.
bool Instance::HandOverDue(uint32_t start, uint32_t end) WB_NONBLOCKING {
    bool added = false;
    while (!m_queue.empty() && static_cast<int32_t>(m_queue.front().clock - end) < 0) {
        Pending p = m_queue.front();
        m_queue.pop_front();
        const bool pin_ok = p.pin >= 0 && static_cast<size_t>(p.pin) < m_pins.size();
        if (p.has_value && pin_ok) m_pins[static_cast<size_t>(p.pin)].value = p.value;
        WBHostEventV1 e{};
        e.time_stamp = static_cast<WBWord>(p.clock);
        e.type = ET_PIN_STATUS;
        e.value1 = p.status;
        e.value2 = pin_ok ? m_pins[static_cast<size_t>(p.pin)].value : p.value;
        e.target = reinterpret_cast<void *>(static_cast<intptr_t>(p.pin));
        m_clock = start;
        DispatchLive(MD_ADD_EVENT, &e);
        added = true;
    }
    return added;
}

// A piece of 1 to `left` samples, short ones often.
int32_t Instance::RandomCut(int32_t left) WB_NONBLOCKING {
    if (m_cut_state == 0) m_cut_state = m_options.cut_seed;
    m_cut_state ^= m_cut_state << 13;
    m_cut_state ^= m_cut_state >> 17;
    m_cut_state ^= m_cut_state << 5;
    const uint32_t r = m_cut_state;
    const int32_t limit = (r & 3) == 0 ? left : std::min(left, 16);
    return 1 + static_cast<int32_t>((r >> 2) % static_cast<uint32_t>(limit));
}

void Instance::StreamValueOutput(int pin) {
    if (pin < 0 || static_cast<size_t>(pin) >= m_pins.size()) return;
    PinState &s = m_pins[static_cast<size_t>(pin)];
    if (!s.stream_value) m_stream_values.push_back(pin);
    s.stream_value = true;
    if (s.changes.size() < 64) s.changes.resize(64);
    UpdatePlain();
}

int32_t Instance::ReadVariable(int pin, bool *ok) const WB_NONBLOCKING {
    *ok = false;
    if (pin < 0 || static_cast<size_t>(pin) >= m_decls.size()) return 0;
    const PinDecl &d = m_decls[static_cast<size_t>(pin)];
    if (!d.variable) return 0;
    *ok = true;
    switch (d.datatype) {
    case DT_ENUM: return *static_cast<const int16_t *>(d.variable);
    case DT_BOOL: return *static_cast<const uint8_t *>(d.variable);
    case DT_INT: return *static_cast<const int32_t *>(d.variable);
    default: *ok = false; return 0;
    }
}

// Streamed value outputs: the value held from the block start, stepping at
// each report's clock (a report from before the block counts at its start).
void Instance::FillValueOutputs(uint32_t start, int32_t n) WB_NONBLOCKING {
    for (const int pin : m_stream_values) {
        PinState &s = m_pins[static_cast<size_t>(pin)];
        int32_t from = 0;
        for (size_t c = 0; c < s.change_count; ++c) {
            const auto [clock, value] = s.changes[c];
            const uint32_t rel = clock - start;
            const int32_t at = rel < static_cast<uint32_t>(n)  ? static_cast<int32_t>(rel)
                               : static_cast<int32_t>(rel) < 0 ? 0
                                                               : n;
            if (at > from) {
                std::fill(s.home() + from, s.home() + at, static_cast<float>(s.streamed) / 10.0f);
                from = at;
            }
            s.streamed = value;
        }
        std::fill(s.home() + from, s.home() + n, static_cast<float>(s.streamed) / 10.0f);
        s.change_count = 0;
    }
}

// One case an operation (so as many branches as there are operations): an
// answer longer than a line is a function of its own.
intptr_t Instance::OnHostCall(int32_t opcode, int32_t index, intptr_t value, void *pointer,
                              float) WB_NONBLOCKING {
    // What the host does on a module's behalf is not the module's doing.
    struct Pause {
        bool was = InModuleProcess();
        Pause() WB_NONBLOCKING { SetInModuleProcess(false); }
        ~Pause() WB_NONBLOCKING { SetInModuleProcess(was); }
    } pause;
    if (m_options.record && m_options.log_calls)
        WB_HOST_GROW(m_live, "host: a live instance's call log",
                     calls.push_back(HostCall{m_clock, opcode, index, value,
                                              reinterpret_cast<intptr_t>(pointer), m_in_process}));
    const bool pin_ok = index >= 0 && static_cast<size_t>(index) < m_pins.size();
    switch (opcode) {
    case HC_SET_PIN_STATUS: ReportStatus(index, value, pointer); return 0;
    case HC_IS_PIN_CONNECTED: return pin_ok && m_pins[static_cast<size_t>(index)].connected ? 1 : 0;
    case HC_GET_SAMPLE_CLOCK: return static_cast<intptr_t>(m_clock);
    case HC_GET_PIN_BUFFER:
        return pin_ok ? reinterpret_cast<intptr_t>(m_pins[static_cast<size_t>(index)].buffer) : 0;
    case HC_GET_BLOCK_START_CLOCK: return static_cast<intptr_t>(m_block_start);
    case HC_GET_TIME_INFO: return reinterpret_cast<intptr_t>(CallTime());
    case HC_SLEEP: Sleep(); return 0;
    case HC_GET_PIN_COUNT: return static_cast<intptr_t>(m_pins.size());
    case HC_GET_PIN_FILE_NAME:
        if (pin_ok) CopyFileName(index, value, pointer);
        return 0;
    case HC_PROCESS_FUNCTION_CHANGED:
        if (m_kind == Interface::TwoEntry && m_record)
            m_process = static_cast<WBModuleStruct *>(m_record)->process_function;
        return 0;
    default: return 0;
    }
}

// HC_SET_PIN_STATUS: the clock comes as the pointer argument.
void Instance::ReportStatus(int32_t index, intptr_t value, void *pointer) WB_NONBLOCKING {
    StatusReport r{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)), index,
                   static_cast<int32_t>(value)};
    if (index >= 0 && static_cast<size_t>(index) < m_pins.size()) {
        r.value = ReadVariable(index, &r.has_value);
        PinState &s = m_pins[static_cast<size_t>(index)];
        if (r.has_value && s.stream_value) {
            if (s.change_count == s.changes.size())
                WB_HOST_GROW(m_live, "host: a value output's reports past their room",
                             s.changes.resize(2 * s.changes.size()));
            s.changes[s.change_count++] = {r.clock, r.value};
        }
    }
    if (m_options.record)
        WB_HOST_GROW(m_live, "host: a live instance's status log", statuses.push_back(r));
    if (m_route) m_route(m_route_context, m_route_tag, r);
    if (on_status && !m_live) WB_NOT_LIVE(on_status(r));
}

void Instance::Sleep() WB_NONBLOCKING {
    if (m_last_pending) KeepLastOutputs(m_last_pending);
    asleep = m_options.honour_sleep;
    if (m_options.record)
        WB_HOST_GROW(m_live, "host: a live instance's sleep log", sleeps.push_back(m_clock));
}

// HC_GET_PIN_FILE_NAME into a buffer of `size` bytes.  A name that does not
// fit is refused (answered empty), not cut: a cut name could name another
// file.
void Instance::CopyFileName(int32_t index, intptr_t size, void *pointer) const WB_NONBLOCKING {
    if (!pointer || size <= 0) return;
    const std::string &name = m_pins[static_cast<size_t>(index)].file_name;
    const size_t n = name.size() < static_cast<size_t>(size) ? name.size() : 0;
    std::memcpy(pointer, name.data(), n);
    static_cast<char *>(pointer)[n] = '\0';
}

// The record given for a block describes its first sample; a call inside
// the block (a piece after an event, or an instance's first call) is given
// it moved on to the call's own first sample while the transport plays, so
// that positions read there continue without a jump.
const WBTimeInfo *Instance::CallTime() WB_NONBLOCKING {
    if (!m_time_info) return nullptr;
    const uint32_t into = m_clock - m_block_start;
    const WBTimeInfo &t = *m_time_info;
    if (into == 0 || into >= static_cast<uint32_t>(m_options.block_size) ||
        !(t.flags & WB_TIME_PLAYING))
        return m_time_info;
    m_call_time = t;
    const double d = into;
    m_call_time.samplePos = t.samplePos + d;
    const double rate = t.sampleRate > 0 ? t.sampleRate : m_options.sample_rate;
    if (t.tempo > 0 && std::isfinite(t.tempo) && rate > 0) {
        m_call_time.ppqPos = t.ppqPos + d / rate * t.tempo / 60.0;
        if (t.timeSigNumerator > 0 && t.timeSigDenominator > 0) {
            const double bar = t.timeSigNumerator * 4.0 / t.timeSigDenominator;
            m_call_time.barStartPos = std::floor(m_call_time.ppqPos / bar) * bar;
        }
    }
    return &m_call_time;
}

} // namespace wb::host
