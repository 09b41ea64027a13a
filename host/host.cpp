#include "host.h"

#include "wb_realtime.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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

class CallingInto {
public:
    CallingInto(void *record, Instance *instance) : m_was(t_calling) {
        t_calling = Calling{record, instance};
    }
    ~CallingInto() { t_calling = m_was; }
    CallingInto(const CallingInto &) = delete;
    CallingInto &operator=(const CallingInto &) = delete;

private:
    Calling m_was;
};

Instance *Lookup(void *record) {
    if (t_calling.record == record) return t_calling.instance;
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

// Main-entry calls: the record is all the host hears, so it is looked up.
// Calls made after a record is gone land here and answer 0.
intptr_t MainEntryCallback(void *record, int32_t opcode, int32_t index, intptr_t value,
                           void *pointer, float opt) {
    Instance *instance = Lookup(record);
    return instance ? instance->OnHostCall(opcode, index, value, pointer, opt) : 0;
}

// Two-entry calls carry the instance in the record's host_data.
intptr_t TwoEntryCallback(void *record, int32_t opcode, int32_t index, intptr_t value,
                          void *pointer, float opt) {
    auto *instance = static_cast<Instance *>(static_cast<WBModuleStruct *>(record)->host_data);
    return instance ? instance->OnHostCall(opcode, index, value, pointer, opt) : 0;
}

std::string Text(const char *s) { return s ? std::string(s) : std::string(); }

WBDispatcher DispatcherOf(Interface kind, void *record) {
    return kind == Interface::TwoEntry ? static_cast<WBModuleStruct *>(record)->dispatcher
                                       : static_cast<WBModuleStructV1 *>(record)->dispatcher;
}

} // namespace

// ---------------------------------------------------------------- Library

namespace {

#ifdef _WIN32
// Paths are UTF-8 here, as on Linux; Windows takes them as UTF-16.
void *OpenLibrary(const std::string &path, std::string *error) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
    std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
    if (n > 0) MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, wide.data(), n);
    HMODULE h = LoadLibraryW(wide.c_str());
    if (!h && error) *error = path + ": cannot load (error " + std::to_string(GetLastError()) + ")";
    return reinterpret_cast<void *>(h);
}
void *Symbol(void *handle, const char *name) {
    return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(handle), name));
}
void CloseLibrary(void *handle) { FreeLibrary(static_cast<HMODULE>(handle)); }
#else
void *OpenLibrary(const std::string &path, std::string *error) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle && error) *error = dlerror();
    return handle;
}
void *Symbol(void *handle, const char *name) { return dlsym(handle, name); }
void CloseLibrary(void *handle) { dlclose(handle); }
#endif

} // namespace

std::unique_ptr<Library> Library::Load(const std::string &path, std::string *error) {
    void *handle = OpenLibrary(path, error);
    if (!handle) return nullptr;
    std::unique_ptr<Library> lib(new Library());
    lib->m_handle = handle;
    lib->m_path = path;
    lib->get_module_properties =
        reinterpret_cast<WBGetModulePropertiesFn>(Symbol(handle, "getModuleProperties"));
    lib->make_module = reinterpret_cast<WBMakeModuleFn>(Symbol(handle, "makeModule"));
    lib->main_entry = reinterpret_cast<WBMainFn>(Symbol(handle, "main"));
    if (lib->get_module_properties && lib->make_module) {
        lib->m_kind = Interface::TwoEntry;
    } else if (lib->main_entry) {
        lib->m_kind = Interface::MainEntry;
    } else {
        if (error) *error = path + ": exports neither getModuleProperties/makeModule nor main";
        return nullptr;
    }
    return lib;
}

Library::~Library() {
    if (m_handle) CloseLibrary(m_handle);
}

bool Library::Describe(ModuleInfo *info, std::string *error) {
    WBModuleProperties props{};
    InstanceOptions options;
    auto inst = Instance::Create(*this, options, error);
    if (!inst) return false;
    bool ok;
    if (m_kind == Interface::TwoEntry) {
        ok = get_module_properties(0, &props) != 0;
    } else {
        ok = inst->Dispatch(MD_GET_MODULE_PROPERTIES, 0, 0, &props) != 0;
    }
    if (!ok) {
        if (error) *error = m_path + ": the module gives no description";
        return false;
    }
    info->name = Text(props.name);
    info->id = Text(props.id);
    info->about = Text(props.about);
    info->sdk_version = props.sdk_version;
    info->pins = inst->declarations();
    return true;
}

std::vector<std::pair<int32_t, std::string>> EnumItems(const std::string &list_text) {
    std::vector<std::pair<int32_t, std::string>> items;
    int32_t next = 0;
    size_t at = 0;
    while (at <= list_text.size()) {
        size_t comma = list_text.find(',', at);
        if (comma == std::string::npos) comma = list_text.size();
        std::string item = list_text.substr(at, comma - at);
        if (items.empty()) {
            const size_t eq = item.find('=');
            if (eq != std::string::npos && eq > 0) {
                char *end = nullptr;
                const long v = std::strtol(item.c_str(), &end, 10);
                if (end == item.c_str() + eq) {
                    next = static_cast<int32_t>(v);
                    item = item.substr(eq + 1);
                }
            }
        }
        if (!(item.empty() && comma == list_text.size() && items.empty() && list_text.empty()))
            items.emplace_back(next++, item);
        at = comma + 1;
    }
    return items;
}

std::vector<PinDecl> ReadPinTable(WBDispatcher dispatcher, void *record, int limit) {
    std::vector<PinDecl> pins;
    for (int j = 0; j < limit; ++j) {
        WBPinProperties p{};
        if (dispatcher(record, MD_GET_PIN_PROPERTIES, j, 0, &p, 0.0f) == 0) break;
        // GUI-only declarations get no host pin.
        if ((p.flags & IO_UI_COMMUNICATION) && !(p.flags & IO_UI_PIN_COUNTED)) continue;
        PinDecl d;
        d.index = static_cast<int32_t>(pins.size());
        d.name = Text(p.name);
        d.direction = static_cast<int32_t>(p.direction);
        d.datatype = static_cast<int32_t>(p.datatype);
        d.has_default = p.default_value != nullptr;
        d.default_value = Text(p.default_value);
        d.has_list = p.list_text != nullptr;
        d.list_text = Text(p.list_text);
        d.flags = static_cast<uint32_t>(p.flags);
        d.variable = p.variable_address;
        pins.push_back(std::move(d));
    }
    return pins;
}

// --------------------------------------------------------------- Instance

std::unique_ptr<Instance> Instance::Create(Library &library, const InstanceOptions &options,
                                           std::string *error) {
    std::unique_ptr<Instance> inst(new Instance());
    inst->m_library = &library;
    inst->m_kind = library.kind();
    inst->m_options = options;
    if (inst->m_options.block_size < 1) inst->m_options.block_size = 1;
    void *record = nullptr;
    if (inst->m_kind == Interface::TwoEntry) {
        record = library.make_module(0, 1, &TwoEntryCallback, inst.get());
    } else {
        record = library.main_entry(&MainEntryCallback);
    }
    if (!record) {
        if (error) *error = library.path() + ": the plug-in made no instance";
        return nullptr;
    }
    inst->m_record = record;
    if (inst->m_kind == Interface::MainEntry) Register(record, inst.get());
    if (inst->m_kind == Interface::TwoEntry)
        inst->m_process = static_cast<WBModuleStruct *>(record)->process_function;

    inst->m_decls = ReadPinTable(DispatcherOf(inst->m_kind, record), record);
    size_t count = inst->m_decls.size() + static_cast<size_t>(std::max(0, options.extra_pins));
    if (options.pin_count >= 0) count = static_cast<size_t>(options.pin_count);
    inst->m_pins.resize(count);
    const auto block = static_cast<size_t>(inst->m_options.block_size);
    for (auto &pin : inst->m_pins) {
        // A stray write just outside a buffer lands in its slack, not in
        // the host's heap; under AddressSanitizer the slack is poisoned, so
        // that the write is still reported.
        pin.own.assign(block + 2 * kBufferSlack, 0.0f);
        pin.buffer = pin.home();
        ASAN_POISON_MEMORY_REGION(pin.own.data(), kBufferSlack * sizeof(float));
        ASAN_POISON_MEMORY_REGION(pin.home() + block, kBufferSlack * sizeof(float));
    }
    // Initial values: a declared default for enum pins ("0"), sample
    // buffers bound to the variables.
    for (size_t i = 0; i < inst->m_decls.size() && i < count; ++i) {
        const PinDecl &d = inst->m_decls[i];
        if (d.datatype != DT_FSAMPLE && d.has_default)
            inst->m_pins[i].value =
                static_cast<int32_t>(std::strtol(d.default_value.c_str(), nullptr, 10));
        // An input nothing sets holds its declared default, given in volts.
        if (d.datatype == DT_FSAMPLE && d.direction == DR_IN && d.has_default) {
            const float v =
                static_cast<float>(std::strtod(d.default_value.c_str(), nullptr) / 10.0);
            float *home = inst->m_pins[i].home();
            std::fill(home, home + block, v);
        }
        inst->WriteVariable(static_cast<int>(i));
    }
    return inst;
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

float *Instance::buffer(int pin) {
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
void Instance::WriteVariable(int pin) {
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
void Instance::QueueStatus(int pin, int32_t status, uint32_t clock) {
    m_queue.insert(Pending{clock, pin, status, false, 0});
}

void Instance::QueueValue(int pin, int32_t value, uint32_t clock, int32_t status) {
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
    if (!m_record) return;
    m_in_process = true;
    ++process_calls;
    const bool timed = time_process;
    std::chrono::steady_clock::time_point t0;
    if (timed) t0 = std::chrono::steady_clock::now();
    in_module_process = true;
    if (m_kind == Interface::TwoEntry) {
        m_process(static_cast<WBModuleStruct *>(m_record)->object, offset, count);
    } else {
        const CallingInto calling(m_record, this);
        static_cast<WBModuleStructV1 *>(m_record)->process(m_record, offset, count);
    }
    in_module_process = false;
    if (timed)
        cpu_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    m_in_process = false;
}

void Instance::SendEvent(WBEvent event) { Send(event); }

void Instance::Send(WBEvent &event) {
    if (!m_record || m_kind != Interface::TwoEntry) return;
    m_clock = static_cast<uint32_t>(event.time_stamp);
    // An event outside the current block belongs to the block that starts
    // at its clock: that is where the buffers' first sample then lies.
    if (m_clock - m_block_start >= static_cast<uint32_t>(m_options.block_size))
        m_block_start = m_clock;
    auto *rec = static_cast<WBModuleStruct *>(m_record);
    rec->event_function(rec->object, &event);
}

// A late change (its clock already passed) is delivered at `at`.
void Instance::Deliver(const Pending &p, uint32_t at) {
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
void Instance::DrainDue(uint32_t pos) {
    auto due = [&] {
        return !m_queue.empty() && static_cast<int32_t>(m_queue.front().clock - pos) <= 0;
    };
    if (!due()) return;
    m_delivered.clear();
    const size_t limit = 4 * m_pins.size() + 64;
    for (size_t delivered = 0; due() && delivered < limit; ++delivered) {
        Pending p = m_queue.front();
        m_queue.pop_front();
        const bool repeat =
            std::any_of(m_delivered.begin(), m_delivered.end(), [&](const Pending &q) {
                return q.pin == p.pin && q.status == p.status && q.has_value == p.has_value &&
                       q.value == p.value;
            });
        if (repeat) continue;
        m_delivered.push_back(p);
        Deliver(p, pos);
    }
}

void Instance::Run(int32_t n) {
    if (!m_record || n <= 0) return;
    n = std::min(n, m_options.block_size);
    ++run_blocks;
    if (m_kind == Interface::TwoEntry) {
        RunTwoEntry(n);
    } else {
        RunMainEntry(n);
    }
}

void Instance::RunTwoEntry(int32_t n) {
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
            ProcessPiece(static_cast<int32_t>(pos - start), static_cast<int32_t>(piece_end - pos));
            processed = true;
        } else {
            HoldOutputs(pos - start, piece_end - start);
        }
        pos = piece_end;
    }
    m_clock = end;
    if (!processed) ++slept_blocks;
    m_outputs_held = !processed && asleep && n == m_options.block_size;
    EndBlockOutputs(n);
    if (!m_stream_values.empty()) FillValueOutputs(start, n);
}

// A sleeping instance's outputs have settled: they hold their last sample.
void Instance::HoldOutputs(uint32_t from, uint32_t to) {
    for (size_t i = 0; i < m_decls.size() && i < m_pins.size(); ++i) {
        if (m_decls[i].direction != DR_OUT || m_decls[i].datatype != DT_FSAMPLE) continue;
        float *b = m_pins[i].buffer;
        const float v = from > 0 ? b[from - 1] : m_pins[i].last;
        std::fill(b + from, b + to, v);
    }
}

void Instance::KeepLastOutputs(int32_t n) {
    for (size_t i = 0; i < m_decls.size() && i < m_pins.size(); ++i)
        if (m_decls[i].direction == DR_OUT && m_decls[i].datatype == DT_FSAMPLE)
            m_pins[i].last = m_pins[i].buffer[n - 1];
    m_last_pending = 0;
}

// Only a sleeping instance's outputs are held from a block's start, and one
// that falls asleep later says so first (HC_SLEEP keeps them then): an
// awake one's buffers are left alone until then.
void Instance::EndBlockOutputs(int32_t n) {
    if (asleep)
        KeepLastOutputs(n);
    else
        m_last_pending = n;
}

void Instance::RunMainEntry(int32_t n) {
    const uint32_t start = m_clock;
    const uint32_t end = start + static_cast<uint32_t>(n);
    m_block_start = start;
    bool added = false;
    while (!m_queue.empty() && static_cast<int32_t>(m_queue.front().clock - end) < 0) {
        Pending p = m_queue.front();
        m_queue.pop_front();
        if (p.has_value && p.pin >= 0 && static_cast<size_t>(p.pin) < m_pins.size())
            m_pins[static_cast<size_t>(p.pin)].value = p.value;
        WBHostEventV1 e{};
        e.time_stamp = static_cast<WBWord>(p.clock);
        e.type = ET_PIN_STATUS;
        e.value1 = p.status;
        e.value2 = p.pin >= 0 && static_cast<size_t>(p.pin) < m_pins.size()
                       ? m_pins[static_cast<size_t>(p.pin)].value
                       : p.value;
        e.target = reinterpret_cast<void *>(static_cast<intptr_t>(p.pin));
        m_clock = start;
        Dispatch(MD_ADD_EVENT, 0, 0, &e);
        added = true;
    }
    m_clock = start;
    if (asleep && added) {
        // The instance's own clock stopped while it slept.
        Dispatch(MD_RESYNC_EVENTS);
        asleep = false;
    }
    const bool processed = !asleep;
    if (processed) {
        for (int32_t at = 0; at < n;) {
            const int32_t count = m_options.cut_seed ? RandomCut(n - at) : n;
            ProcessPiece(at, count);
            at += count;
        }
    } else {
        HoldOutputs(0, static_cast<uint32_t>(n));
        ++slept_blocks;
    }
    // Only a block held from its start leaves one value in every buffer; the
    // block in which the module fell asleep holds what it wrote.
    m_outputs_held = !processed && asleep && n == m_options.block_size;
    m_clock = end;
    EndBlockOutputs(n);
    if (!m_stream_values.empty()) FillValueOutputs(start, n);
}

// A piece of 1 to `left` samples, short ones often.
int32_t Instance::RandomCut(int32_t left) {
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
    s.changes.reserve(64);
}

int32_t Instance::ReadVariable(int pin, bool *ok) const {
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
void Instance::FillValueOutputs(uint32_t start, int32_t n) {
    for (const int pin : m_stream_values) {
        PinState &s = m_pins[static_cast<size_t>(pin)];
        int32_t from = 0;
        for (const auto &[clock, value] : s.changes) {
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
        s.changes.clear();
    }
}

intptr_t Instance::OnHostCall(int32_t opcode, int32_t index, intptr_t value, void *pointer, float) {
    // What the host does on a module's behalf is not the module's doing.
    struct Pause {
        bool was = in_module_process;
        Pause() { in_module_process = false; }
        ~Pause() { in_module_process = was; }
    } pause;
    const wb::rt::AllowBlockingIf offline(!m_live);
    if (m_options.record && m_options.log_calls)
        calls.push_back(HostCall{m_clock, opcode, index, value, reinterpret_cast<intptr_t>(pointer),
                                 m_in_process});
    const bool pin_ok = index >= 0 && static_cast<size_t>(index) < m_pins.size();
    switch (opcode) {
    case HC_SET_PIN_STATUS: {
        StatusReport r{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)), index,
                       static_cast<int32_t>(value)};
        if (pin_ok) {
            r.value = ReadVariable(index, &r.has_value);
            PinState &s = m_pins[static_cast<size_t>(index)];
            if (r.has_value && s.stream_value) s.changes.emplace_back(r.clock, r.value);
        }
        if (m_options.record) statuses.push_back(r);
        if (on_status) on_status(r);
        return 0;
    }
    case HC_IS_PIN_CONNECTED: return pin_ok && m_pins[static_cast<size_t>(index)].connected ? 1 : 0;
    case HC_GET_SAMPLE_CLOCK: return static_cast<intptr_t>(m_clock);
    case HC_GET_PIN_BUFFER:
        return pin_ok ? reinterpret_cast<intptr_t>(m_pins[static_cast<size_t>(index)].buffer) : 0;
    case HC_GET_BLOCK_START_CLOCK: return static_cast<intptr_t>(m_block_start);
    case HC_GET_TIME_INFO: return reinterpret_cast<intptr_t>(CallTime());
    case HC_SLEEP:
        if (m_last_pending) KeepLastOutputs(m_last_pending);
        asleep = m_options.honour_sleep;
        if (m_options.record) sleeps.push_back(m_clock);
        return 0;
    case HC_GET_PIN_COUNT: return static_cast<intptr_t>(m_pins.size());
    case HC_GET_PIN_FILE_NAME: {
        if (!pin_ok || !pointer || value <= 0) return 0;
        // A name that does not fit is refused, not cut: a cut name could
        // name another file.
        const std::string &name = m_pins[static_cast<size_t>(index)].file_name;
        const size_t n = name.size() < static_cast<size_t>(value) ? name.size() : 0;
        std::memcpy(pointer, name.data(), n);
        static_cast<char *>(pointer)[n] = '\0';
        return 0;
    }
    case HC_PROCESS_FUNCTION_CHANGED:
        if (m_kind == Interface::TwoEntry && m_record)
            m_process = static_cast<WBModuleStruct *>(m_record)->process_function;
        return 0;
    default: return 0;
    }
}

// The record given for a block describes its first sample; a call inside
// the block (a piece after an event, or an instance's first call) is given
// it moved on to the call's own first sample while the transport plays, so
// that positions read there continue without a jump.
const WBTimeInfo *Instance::CallTime() {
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

// ------------------------------------------------------------------ Patch

Patch::Patch(float sample_rate, int32_t block_size)
    : m_sample_rate(sample_rate), m_block_size(std::max(1, block_size)) {}

Patch::~Patch() {
    // Downstream instances first: nothing routes into a closed instance.
    while (!m_nodes.empty()) m_nodes.pop_back();
}

int Patch::Add(Library &library, const std::string &name, InstanceOptions options,
               std::string *error) {
    options.sample_rate = m_sample_rate;
    options.block_size = m_block_size;
    auto inst = Instance::Create(library, options, error);
    if (!inst) return -1;
    const int index = static_cast<int>(m_nodes.size());
    inst->on_status = [this, index](const StatusReport &r) { Route(index, r); };
    inst->time_process = m_timing;
    m_nodes.push_back(Node{name, std::move(inst), {}, {}, {}});
    return index;
}

int Patch::Find(const std::string &name) const {
    for (size_t i = 0; i < m_nodes.size(); ++i)
        if (m_nodes[i].name == name) return static_cast<int>(i);
    return -1;
}

void Patch::Connect(int src, int src_pin, int dst, int dst_pin, WireOptions options) {
    Wire w{src, src_pin, dst, dst_pin, options};
    w.value_to_sample = instance(src).PinType(src_pin) != DT_FSAMPLE &&
                        instance(dst).PinType(dst_pin) == DT_FSAMPLE;
    m_wires.push_back(w);
    if (instance(dst).PinType(dst_pin) == DT_FSAMPLE)
        instance(dst).AliasBuffer(dst_pin, instance(src).buffer(src_pin));
    if (w.value_to_sample) instance(src).StreamValueOutput(src_pin);
    instance(src).SetConnected(src_pin, true);
    instance(dst).SetConnected(dst_pin, true);
}

Patch::Source &Patch::ConstantSource(int inst, int pin) {
    for (Source &s : m_sources)
        if (s.inst == inst && s.pin == pin && !s.signal) return s;
    const float *b = instance(inst).buffer(pin);
    m_sources.push_back(Source{inst, pin, {}, b ? b[0] : 0.0f, {}, {}, {}});
    m_live_dirty = true;
    return m_sources.back();
}

void Patch::SetConstant(int inst, int pin, float value) {
    ConstantSource(inst, pin).constant = value;
    float *b = instance(inst).buffer(pin);
    if (b) std::fill(b, b + m_block_size, value);
}

void Patch::ScheduleConstant(int inst, int pin, float value, uint32_t clock) {
    Source &s = ConstantSource(inst, pin);
    auto it = std::upper_bound(
        s.steps.begin(), s.steps.end(), clock,
        [](uint32_t c, const std::pair<uint32_t, float> &q) { return c < q.first; });
    s.steps.insert(it, {clock, value});
    m_live_dirty = true;
    if (m_open) instance(inst).QueueStatus(pin, PS_CHANGED, m_start + clock);
}

void Patch::SetSignal(int inst, int pin, SignalFn signal,
                      std::vector<std::pair<uint32_t, int32_t>> statuses) {
    m_sources.push_back(Source{inst, pin, std::move(signal), 0.0f, {}, {}, std::move(statuses)});
    m_live_dirty = true;
}

void Patch::SetValue(int inst, int pin, int32_t value) { instance(inst).SetValue(pin, value); }

void Patch::SetFileName(int inst, int pin, const std::string &path) {
    instance(inst).SetFileName(pin, path);
}

void Patch::MarkConnected(int inst, int pin) {
    m_recorded.emplace_back(inst, pin);
    instance(inst).SetConnected(pin, true);
    if (instance(inst).PinType(pin) != DT_FSAMPLE) instance(inst).StreamValueOutput(pin);
}

void Patch::EnableTransport(const Transport &t) {
    m_transport_on = true;
    m_transport = t;
    for (auto &n : m_nodes) n.instance->SetTimeInfo(&m_time);
    m_tempo = t.tempo;
    m_song_samples = t.start_ppq * 60.0 / (t.tempo > 0 ? t.tempo : 120.0) * m_sample_rate;
    m_segment_ppq = 0.0;
    m_segment_samples = 0.0;
    m_next_tempo = 0;
}

std::vector<Patch::WireInfo> Patch::wires() const {
    std::vector<WireInfo> out;
    for (const Wire &w : m_wires)
        out.push_back(WireInfo{w.src, w.src_pin, w.dst, w.dst_pin, w.delayed});
    return out;
}

bool Patch::MixStreaming(const Mix &m) const {
    for (int w : m.wires)
        if (m_wires[static_cast<size_t>(w)].streaming) return true;
    for (int s : m.sources)
        if (m_sources[static_cast<size_t>(s)].signal) return true;
    return false;
}

// A report at an output reaches every input wired to it, at its clock (one
// block later through a delayed wire).  A summed input streams while any of
// its terms streams.
void Patch::Route(int src, const StatusReport &r) {
    for (int wi : m_nodes[static_cast<size_t>(src)].out_wires) {
        Wire &w = m_wires[static_cast<size_t>(wi)];
        if (w.src_pin != r.pin) continue;
        const uint32_t at = w.delayed ? r.clock + static_cast<uint32_t>(m_block_size) : r.clock;
        Instance &dst = instance(w.dst);
        const int mix = m_mix_of_wire.empty() ? -1 : m_mix_of_wire[static_cast<size_t>(wi)];
        if (mix >= 0) {
            w.streaming = r.status == PS_STREAMING;
            const int32_t status =
                MixStreaming(m_mixes[static_cast<size_t>(mix)]) ? PS_STREAMING : r.status;
            dst.QueueStatus(w.dst_pin, status, at);
        } else if (w.value_to_sample) {
            dst.QueueStatus(w.dst_pin, PS_CHANGED, at);
        } else if (r.has_value) {
            dst.QueueValue(w.dst_pin, r.value, at, r.status);
        } else {
            dst.QueueStatus(w.dst_pin, r.status, at);
        }
    }
}

void Patch::Open() {
    // Wires into inputs of instances that run first close a cycle.
    for (size_t i = 0; i < m_wires.size(); ++i) {
        Wire &w = m_wires[i];
        w.delayed = w.src >= w.dst;
        m_nodes[static_cast<size_t>(w.src)].out_wires.push_back(static_cast<int>(i));
    }
    // Sample inputs that are not one plain wire or one source are summed.
    m_mix_of_wire.assign(m_wires.size(), -1);
    for (int i = 0; i < size(); ++i) {
        for (const PinDecl &d : instance(i).declarations()) {
            if (d.direction != DR_IN || d.datatype != DT_FSAMPLE) continue;
            Mix m{i, d.index, {}, {}};
            bool plain = true;
            for (size_t k = 0; k < m_wires.size(); ++k) {
                const Wire &w = m_wires[k];
                if (w.dst != i || w.dst_pin != d.index) continue;
                m.wires.push_back(static_cast<int>(k));
                plain &= !w.delayed && w.options.gain == 1.0f && w.options.offset == 0.0f;
            }
            for (size_t k = 0; k < m_sources.size(); ++k)
                if (m_sources[k].inst == i && m_sources[k].pin == d.index)
                    m.sources.push_back(static_cast<int>(k));
            if (m.wires.size() + m.sources.size() < 2 && (plain || m.wires.empty())) continue;
            instance(i).AliasBuffer(d.index, nullptr);
            for (int s : m.sources)
                m_sources[static_cast<size_t>(s)].scratch.assign(static_cast<size_t>(m_block_size),
                                                                 0.0f);
            m_live_dirty = true;
            for (int w : m.wires)
                m_mix_of_wire[static_cast<size_t>(w)] = static_cast<int>(m_mixes.size());
            m_nodes[static_cast<size_t>(i)].mixes.push_back(static_cast<int>(m_mixes.size()));
            m_mixes.push_back(std::move(m));
        }
    }

    CopyFannedOut();

    for (auto &n : m_nodes) n.instance->SetClock(m_clock);
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        m_running.store(static_cast<int>(i), std::memory_order_relaxed);
        m_nodes[i].instance->Open();
    }
    m_running.store(-1, std::memory_order_relaxed);
    // Every input the host drives gets its first status at clock 0; wired
    // inputs hear from their source.
    for (int i = 0; i < size(); ++i) {
        Instance &inst = instance(i);
        for (const PinDecl &d : inst.declarations()) {
            if (d.direction != DR_IN) continue;
            bool wired = false;
            for (const Wire &w : m_wires) wired |= (w.dst == i && w.dst_pin == d.index);
            bool streaming = false;
            const Source *own = nullptr; // the one source, when it has statuses of its own
            int terms = wired ? 1 : 0;
            for (const Source &s : m_sources) {
                if (s.inst != i || s.pin != d.index) continue;
                streaming |= static_cast<bool>(s.signal);
                own = ++terms == 1 && !s.statuses.empty() ? &s : nullptr;
            }
            if (wired && !streaming) continue;
            if (own) {
                for (const auto &[clock, status] : own->statuses)
                    inst.QueueStatus(d.index, status, m_start + clock);
            } else if (d.datatype == DT_FSAMPLE) {
                inst.QueueStatus(d.index, streaming ? PS_STREAMING : PS_CHANGED, m_clock);
            } else {
                inst.QueueValue(d.index, inst.Value(d.index), m_clock, PS_CHANGED);
            }
        }
    }
    for (const Source &s : m_sources)
        for (const auto &step : s.steps)
            instance(s.inst).QueueStatus(s.pin, PS_CHANGED, m_start + step.first);
    for (const Scheduled &e : m_scheduled)
        instance(e.inst).QueueValue(e.pin, e.value, m_start + e.clock, PS_CHANGED);
    m_scheduled.clear();
    m_live_sources.reserve(m_sources.size());
    m_open = true;
}

// A plain wire (an input reading its source's buffer in place) whose source
// has other readers: every other wire from it into a sample input, summed
// or not, and the host when it records that output.
void Patch::CopyFannedOut() {
    for (size_t k = 0; k < m_wires.size(); ++k) {
        const Wire &w = m_wires[k];
        if (m_mix_of_wire[k] >= 0 || instance(w.dst).PinType(w.dst_pin) != DT_FSAMPLE) continue;
        size_t readers = 0;
        for (const Wire &o : m_wires)
            readers += o.src == w.src && o.src_pin == w.src_pin &&
                       instance(o.dst).PinType(o.dst_pin) == DT_FSAMPLE;
        for (const auto &[inst, pin] : m_recorded) readers += inst == w.src && pin == w.src_pin;
        if (readers < 2) continue;
        instance(w.dst).AliasBuffer(w.dst_pin, nullptr);
        m_nodes[static_cast<size_t>(w.dst)].copies.push_back(static_cast<int>(k));
    }
}

void Patch::ScheduleValue(int inst, int pin, int32_t value, uint32_t clock) {
    if (m_open)
        instance(inst).QueueValue(pin, value, m_start + clock, PS_CHANGED);
    else
        m_scheduled.push_back(Scheduled{inst, pin, value, clock});
}

// The record for the block about to run; the song position then moves on
// by the block while the transport plays.
void Patch::FollowTime(const WBTimeInfo *external) {
    m_external_time = external;
    for (auto &n : m_nodes) n.instance->SetTimeInfo(&m_time);
}

void Patch::PrepareLive(size_t queue_capacity) {
    for (int i = 0; i < size(); ++i) {
        Instance &inst = instance(i);
        inst.ReserveQueue(queue_capacity);
        inst.SetLive();
        for (const PinDecl &d : inst.declarations()) {
            if (d.direction != DR_IN || d.datatype != DT_FSAMPLE) continue;
            bool driven = false;
            for (const Wire &w : m_wires) driven |= w.dst == i && w.dst_pin == d.index;
            for (const Source &src : m_sources)
                driven |= src.inst == i && src.pin == d.index && src.signal;
            if (!driven) ConstantSource(i, d.index);
        }
    }
    // The list of sources to fill is rebuilt when one changes kind: its room
    // is made here, so that live play never allocates for it.
    m_live_sources.reserve(m_sources.size());
}

bool Patch::ChangeHeld(int inst, int pin, float value) {
    for (Source &s : m_sources) {
        if (s.inst != inst || s.pin != pin || s.signal || !s.scratch.empty()) continue;
        s.constant = value;
        s.steps.clear(); // keeps its room
        float *b = instance(inst).buffer(pin);
        if (b) std::fill(b, b + m_block_size, value);
        instance(inst).QueueStatus(pin, PS_CHANGED, m_clock);
        return true;
    }
    return false;
}

bool Patch::ChangeValue(int inst, int pin, int32_t value) {
    for (const Wire &w : m_wires)
        if (w.dst == inst && w.dst_pin == pin) return false;
    instance(inst).QueueValue(pin, value, m_clock, PS_CHANGED);
    return true;
}

void Patch::UpdateTransport(int32_t n) {
    if (m_external_time) {
        m_time = *m_external_time;
        return;
    }
    if (!m_transport_on) return;
    const auto &changes = m_transport.tempo_changes;
    auto ppq_now = [&] {
        return m_segment_ppq +
               (m_song_samples - m_segment_samples) / m_sample_rate * m_tempo / 60.0;
    };
    while (m_next_tempo < changes.size() &&
           static_cast<int32_t>(changes[m_next_tempo].first - clock()) <= 0) {
        m_segment_ppq = ppq_now();
        m_segment_samples = m_song_samples;
        m_tempo = changes[m_next_tempo++].second;
    }
    double ppq = ppq_now();
    const double loop_len = m_transport.loop_end_ppq - m_transport.loop_start_ppq;
    if (m_transport.playing && loop_len > 0 && ppq >= m_transport.loop_end_ppq) {
        m_segment_ppq =
            m_transport.loop_start_ppq + std::fmod(ppq - m_transport.loop_end_ppq, loop_len);
        m_segment_samples = m_song_samples;
        ppq = m_segment_ppq;
    }
    const double tempo = m_tempo;
    const double bar_len =
        m_transport.denominator != 0 ? m_transport.numerator * 4.0 / m_transport.denominator : 4.0;
    m_time = WBTimeInfo{};
    m_time.samplePos = m_song_samples;
    m_time.sampleRate = m_sample_rate;
    m_time.ppqPos = ppq;
    m_time.tempo = tempo;
    m_time.barStartPos = bar_len > 0 ? std::floor(ppq / bar_len) * bar_len : 0.0;
    m_time.timeSigNumerator = m_transport.numerator;
    m_time.timeSigDenominator = m_transport.denominator;
    m_time.flags = WB_TIME_PPQ_VALID | WB_TIME_TEMPO_VALID | WB_TIME_SIG_VALID |
                   (m_transport.playing ? WB_TIME_PLAYING : 0);
    if (m_transport.playing) m_song_samples += n;
}

void Patch::FillSource(Source &s, float *buffer, int32_t n) {
    if (s.signal) {
        s.signal(buffer, n, clock());
        return;
    }
    if (s.steps.empty() && s.scratch.empty()) return; // the buffer holds it
    // The value in force at each sample: the last step at or before it.
    float v = s.constant;
    size_t k = 0;
    const uint32_t now = clock();
    while (k < s.steps.size() && static_cast<int32_t>(s.steps[k].first - now) <= 0)
        v = s.steps[k++].second;
    int32_t from = 0;
    for (; k < s.steps.size(); ++k) {
        const uint32_t rel = s.steps[k].first - now;
        if (rel >= static_cast<uint32_t>(n)) break;
        std::fill(buffer + from, buffer + rel, v);
        from = static_cast<int32_t>(rel);
        v = s.steps[k].second;
    }
    std::fill(buffer + from, buffer + n, v);
}

// Terms in a fixed order (wires as connected, then sources), each
// value x gain + offset in float, summed from 0.
void Patch::RunMix(const Mix &m, int32_t n) {
    float *out = instance(m.inst).buffer(m.pin);
    std::fill(out, out + n, 0.0f);
    for (int wi : m.wires) {
        const Wire &w = m_wires[static_cast<size_t>(wi)];
        const float *in = instance(w.src).buffer(w.src_pin);
        const float g = w.options.gain, o = w.options.offset;
        for (int32_t k = 0; k < n; ++k) out[k] += in[k] * g + o;
    }
    for (int si : m.sources) {
        const Source &s = m_sources[static_cast<size_t>(si)];
        for (int32_t k = 0; k < n; ++k) out[k] += s.scratch[static_cast<size_t>(k)];
    }
}

void Patch::Run(int64_t samples, const std::function<void(int32_t n)> &after_block) {
    while (samples > 0) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(samples, m_block_size));
        UpdateTransport(n);
        RunBlock(n);
        m_clock += static_cast<uint32_t>(n);
        if (after_block) after_block(n);
        samples -= n;
    }
}

void Patch::FillSources(int32_t n) {
    if (m_live_dirty) {
        m_live_sources.clear();
        for (size_t k = 0; k < m_sources.size(); ++k) {
            const Source &s = m_sources[k];
            if (s.signal || !s.steps.empty() || !s.scratch.empty())
                m_live_sources.push_back(static_cast<int>(k));
        }
        m_live_dirty = false;
    }
    for (int k : m_live_sources) {
        Source &s = m_sources[static_cast<size_t>(k)];
        FillSource(s, s.scratch.empty() ? instance(s.inst).buffer(s.pin) : s.scratch.data(), n);
    }
}

// An instance asleep with nothing due is passed over without a call.
bool Patch::PassOver(Node &node, int32_t n) {
    Instance &inst = *node.instance;
    inst.SetClock(m_clock);
    if (!inst.Idle(n)) return false;
    inst.SkipBlock(n);
    return true;
}

void Patch::RunNode(Node &node, int32_t n) {
    for (int m : node.mixes) RunMix(m_mixes[static_cast<size_t>(m)], n);
    for (int wi : node.copies) {
        const Wire &w = m_wires[static_cast<size_t>(wi)];
        std::memcpy(instance(w.dst).buffer(w.dst_pin), instance(w.src).buffer(w.src_pin),
                    static_cast<size_t>(n) * sizeof(float));
    }
    m_running.store(static_cast<int>(&node - m_nodes.data()), std::memory_order_relaxed);
    node.instance->Run(n);
    m_running.store(-1, std::memory_order_relaxed);
}

void Patch::SetTiming(bool on) {
    m_timing = on;
    for (auto &node : m_nodes) node.instance->time_process = on;
}

void Patch::RunBlock(int32_t n) {
    if (m_live_dirty || !m_live_sources.empty()) {
        const auto s0 = std::chrono::steady_clock::now();
        FillSources(n);
        m_source_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - s0).count();
    }
    for (auto &node : m_nodes)
        if (!PassOver(node, n)) RunNode(node, n);
}

} // namespace wb::host
