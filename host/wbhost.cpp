#include "wbhost.h"

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_map>

namespace wbhost {

namespace {

// Main-entry instances are known to the host only by their record address.
std::mutex g_registry_mutex;
std::unordered_map<void *, Instance *> &Registry() {
    static std::unordered_map<void *, Instance *> registry;
    return registry;
}

Instance *Lookup(void *record) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    auto it = Registry().find(record);
    return it == Registry().end() ? nullptr : it->second;
}

void Register(void *record, Instance *instance) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    Registry()[record] = instance;
}

void Unregister(void *record) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    Registry().erase(record);
}

// Main-entry calls: the record is all the host hears, so it is looked up.
// Calls made after a record is gone land here and answer 0.
intptr_t MainEntryCallback(void *record, int32_t opcode, int32_t index, intptr_t value, void *pointer,
                           float opt) {
    Instance *instance = Lookup(record);
    return instance ? instance->OnHostCall(opcode, index, value, pointer, opt) : 0;
}

// Two-entry calls carry the instance in the record's host_data.
intptr_t TwoEntryCallback(void *record, int32_t opcode, int32_t index, intptr_t value, void *pointer,
                          float opt) {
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

std::unique_ptr<Library> Library::Load(const std::string &path, std::string *error) {
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        if (error) *error = dlerror();
        return nullptr;
    }
    std::unique_ptr<Library> lib(new Library());
    lib->m_handle = handle;
    lib->m_path = path;
    lib->get_module_properties =
        reinterpret_cast<WBGetModulePropertiesFn>(dlsym(handle, "getModuleProperties"));
    lib->make_module = reinterpret_cast<WBMakeModuleFn>(dlsym(handle, "makeModule"));
    lib->main_entry = reinterpret_cast<WBMainFn>(dlsym(handle, "main"));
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
    if (m_handle) dlclose(m_handle);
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
    for (auto &pin : inst->m_pins) {
        pin.own.assign(static_cast<size_t>(inst->m_options.block_size), 0.0f);
        pin.buffer = pin.own.data();
    }
    // Initial values: a declared default for enum pins ("0"), sample
    // buffers bound to the variables.
    for (size_t i = 0; i < inst->m_decls.size() && i < count; ++i) {
        const PinDecl &d = inst->m_decls[i];
        if (d.datatype != DT_FSAMPLE && d.has_default)
            inst->m_pins[i].value = static_cast<int32_t>(std::strtol(d.default_value.c_str(), nullptr, 10));
        // An input nothing sets holds its declared default, given in volts.
        if (d.datatype == DT_FSAMPLE && d.direction == DR_IN && d.has_default) {
            const float v = static_cast<float>(std::strtod(d.default_value.c_str(), nullptr) / 10.0);
            std::fill(inst->m_pins[i].own.begin(), inst->m_pins[i].own.end(), v);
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
    if (pin >= 0 && static_cast<size_t>(pin) < m_decls.size()) return m_decls[static_cast<size_t>(pin)].datatype;
    if (!m_decls.empty() && (m_decls.back().flags & IO_AUTODUPLICATE)) return m_decls.back().datatype;
    return -1;
}

intptr_t Instance::Dispatch(int32_t opcode, int32_t index, intptr_t value, void *pointer,
                            float opt) {
    if (!m_record) return 0;
    WBDispatcher d = DispatcherOf(m_kind, m_record);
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
}

float *Instance::buffer(int pin) {
    if (pin < 0 || static_cast<size_t>(pin) >= m_pins.size()) return nullptr;
    return m_pins[static_cast<size_t>(pin)].buffer;
}

void Instance::AliasBuffer(int pin, float *buffer) {
    if (pin < 0 || static_cast<size_t>(pin) >= m_pins.size()) return;
    m_pins[static_cast<size_t>(pin)].buffer = buffer ? buffer : m_pins[static_cast<size_t>(pin)].own.data();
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
        if (m_kind == Interface::TwoEntry) *static_cast<int16_t *>(d.variable) = static_cast<int16_t>(s.value);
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
    if (pin >= 0 && static_cast<size_t>(pin) < m_pins.size()) m_pins[static_cast<size_t>(pin)].file_name = name;
}

void Instance::SetConnected(int pin, bool connected) {
    if (pin >= 0 && static_cast<size_t>(pin) < m_pins.size()) m_pins[static_cast<size_t>(pin)].connected = connected;
}

void Instance::Enqueue(const Pending &p) {
    auto it = std::upper_bound(m_queue.begin(), m_queue.end(), p.clock,
                               [](uint32_t c, const Pending &q) { return c < q.clock; });
    m_queue.insert(it, p);
}

void Instance::QueueStatus(int pin, int32_t status, uint32_t clock) {
    Enqueue(Pending{clock, pin, status, false, 0});
}

void Instance::QueueValue(int pin, int32_t value, uint32_t clock, int32_t status) {
    Enqueue(Pending{clock, pin, status, true, value});
}

void Instance::ClearLog() {
    calls.clear();
    statuses.clear();
    sleeps.clear();
}

int Instance::CountCalls(int32_t opcode) const {
    return static_cast<int>(std::count_if(calls.begin(), calls.end(),
                                          [opcode](const HostCall &c) { return c.opcode == opcode; }));
}

void Instance::ProcessPiece(int32_t offset, int32_t count) {
    if (!m_record) return;
    m_in_process = true;
    ++process_calls;
    if (m_kind == Interface::TwoEntry) {
        m_process(static_cast<WBModuleStruct *>(m_record)->object, offset, count);
    } else {
        static_cast<WBModuleStructV1 *>(m_record)->process(m_record, offset, count);
    }
    m_in_process = false;
}

void Instance::SendEvent(WBEvent event) {
    if (!m_record || m_kind != Interface::TwoEntry) return;
    m_clock = static_cast<uint32_t>(event.time_stamp);
    // An event outside the current block belongs to the block that starts
    // at its clock: that is where the buffers' first sample then lies.
    if (m_clock - m_block_start >= static_cast<uint32_t>(m_options.block_size)) m_block_start = m_clock;
    auto *rec = static_cast<WBModuleStruct *>(m_record);
    rec->event_function(rec->object, &event);
}

// A late change (its clock already passed) is delivered at `at`.
void Instance::Deliver(const Pending &p, uint32_t at) {
    if (p.has_value) {
        if (p.pin >= 0 && static_cast<size_t>(p.pin) < m_pins.size()) m_pins[static_cast<size_t>(p.pin)].value = p.value;
        WriteVariable(p.pin);
    }
    WBEvent e{};
    e.time_stamp = static_cast<WBWord>(at);
    e.type = ET_PIN_STATUS;
    e.value = p.status;
    e.pointer = reinterpret_cast<void *>(static_cast<intptr_t>(p.pin));
    asleep = false;
    SendEvent(e);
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
    for (;;) {
        // Everything due now (or overdue) goes in before the next sample.
        while (!m_queue.empty() && static_cast<int32_t>(m_queue.front().clock - pos) <= 0) {
            Pending p = m_queue.front();
            m_queue.erase(m_queue.begin());
            Deliver(p, pos);
        }
        if (pos == end) break;
        uint32_t piece_end = end;
        if (!m_queue.empty() && static_cast<int32_t>(m_queue.front().clock - end) < 0)
            piece_end = m_queue.front().clock;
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
    KeepLastOutputs(n);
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
}

void Instance::RunMainEntry(int32_t n) {
    const uint32_t start = m_clock;
    const uint32_t end = start + static_cast<uint32_t>(n);
    m_block_start = start;
    bool added = false;
    while (!m_queue.empty() && static_cast<int32_t>(m_queue.front().clock - end) < 0) {
        Pending p = m_queue.front();
        m_queue.erase(m_queue.begin());
        if (p.has_value && p.pin >= 0 && static_cast<size_t>(p.pin) < m_pins.size())
            m_pins[static_cast<size_t>(p.pin)].value = p.value;
        WBHostEventV1 e{};
        e.time_stamp = static_cast<WBWord>(p.clock);
        e.type = ET_PIN_STATUS;
        e.value1 = p.status;
        e.value2 = p.pin >= 0 && static_cast<size_t>(p.pin) < m_pins.size() ? m_pins[static_cast<size_t>(p.pin)].value : p.value;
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
    if (!asleep) {
        ProcessPiece(0, n);
    } else {
        HoldOutputs(0, static_cast<uint32_t>(n));
        ++slept_blocks;
    }
    m_clock = end;
    KeepLastOutputs(n);
}

intptr_t Instance::OnHostCall(int32_t opcode, int32_t index, intptr_t value, void *pointer,
                              float) {
    if (m_options.record)
        calls.push_back(HostCall{m_clock, opcode, index, value, reinterpret_cast<intptr_t>(pointer),
                                 m_in_process});
    const bool pin_ok = index >= 0 && static_cast<size_t>(index) < m_pins.size();
    switch (opcode) {
    case HC_SET_PIN_STATUS: {
        StatusReport r{static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer)), index,
                       static_cast<int32_t>(value)};
        if (pin_ok && static_cast<size_t>(index) < m_decls.size() && m_decls[static_cast<size_t>(index)].variable) {
            const PinDecl &d = m_decls[static_cast<size_t>(index)];
            const void *v = d.variable;
            r.has_value = true;
            switch (d.datatype) {
            case DT_ENUM: r.value = *static_cast<const int16_t *>(v); break;
            case DT_BOOL: r.value = *static_cast<const uint8_t *>(v); break;
            case DT_INT: r.value = *static_cast<const int32_t *>(v); break;
            default: r.has_value = false; break;
            }
        }
        if (m_options.record) statuses.push_back(r);
        if (on_status) on_status(r);
        return 0;
    }
    case HC_IS_PIN_CONNECTED:
        return pin_ok && m_pins[static_cast<size_t>(index)].connected ? 1 : 0;
    case HC_GET_SAMPLE_CLOCK:
        return static_cast<intptr_t>(m_clock);
    case HC_GET_PIN_BUFFER:
        return pin_ok ? reinterpret_cast<intptr_t>(m_pins[static_cast<size_t>(index)].buffer) : 0;
    case HC_GET_BLOCK_START_CLOCK:
        return static_cast<intptr_t>(m_block_start);
    case HC_GET_TIME_INFO:
        return reinterpret_cast<intptr_t>(m_time_info);
    case HC_SLEEP:
        asleep = true;
        if (m_options.record) sleeps.push_back(m_clock);
        return 0;
    case HC_GET_PIN_COUNT:
        return static_cast<intptr_t>(m_pins.size());
    case HC_GET_PIN_FILE_NAME: {
        if (!pin_ok || !pointer || value <= 0) return 0;
        const std::string &name = m_pins[static_cast<size_t>(index)].file_name;
        const size_t n = std::min(name.size(), static_cast<size_t>(value) - 1);
        std::memcpy(pointer, name.data(), n);
        static_cast<char *>(pointer)[n] = '\0';
        return 0;
    }
    case HC_PROCESS_FUNCTION_CHANGED:
        if (m_kind == Interface::TwoEntry && m_record)
            m_process = static_cast<WBModuleStruct *>(m_record)->process_function;
        return 0;
    default:
        return 0;
    }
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
    m_nodes.push_back(Node{name, std::move(inst)});
    return index;
}

int Patch::Find(const std::string &name) const {
    for (size_t i = 0; i < m_nodes.size(); ++i)
        if (m_nodes[i].name == name) return static_cast<int>(i);
    return -1;
}

void Patch::Connect(int src, int src_pin, int dst, int dst_pin) {
    m_wires.push_back(Wire{src, src_pin, dst, dst_pin});
    instance(dst).AliasBuffer(dst_pin, instance(src).buffer(src_pin));
    instance(src).SetConnected(src_pin, true);
    instance(dst).SetConnected(dst_pin, true);
}

void Patch::SetConstant(int inst, int pin, float value) {
    m_sources.push_back(Source{inst, pin, {}, value});
    float *b = instance(inst).buffer(pin);
    if (b) std::fill(b, b + m_block_size, value);
}

void Patch::SetSignal(int inst, int pin, SignalFn signal) {
    m_sources.push_back(Source{inst, pin, std::move(signal), 0.0f});
}

void Patch::SetValue(int inst, int pin, int32_t value) { instance(inst).SetValue(pin, value); }

void Patch::SetFileName(int inst, int pin, const std::string &path) {
    instance(inst).SetFileName(pin, path);
}

void Patch::MarkConnected(int inst, int pin) { instance(inst).SetConnected(pin, true); }

void Patch::EnableTransport(const Transport &t) {
    m_transport_on = true;
    m_transport = t;
    for (auto &n : m_nodes) n.instance->SetTimeInfo(&m_time);
    m_song_samples = t.start_ppq * 60.0 / (t.tempo > 0 ? t.tempo : 120.0) * m_sample_rate;
}

void Patch::Route(int src, const StatusReport &r) {
    for (const Wire &w : m_wires)
        if (w.src == src && w.src_pin == r.pin) {
            if (r.has_value)
                instance(w.dst).QueueValue(w.dst_pin, r.value, r.clock, r.status);
            else
                instance(w.dst).QueueStatus(w.dst_pin, r.status, r.clock);
        }
}

void Patch::Open() {
    for (auto &n : m_nodes) n.instance->SetClock(m_clock);
    for (auto &n : m_nodes) n.instance->Open();
    // Every input the host drives gets its first status at clock 0; wired
    // inputs hear from their source.
    for (int i = 0; i < size(); ++i) {
        Instance &inst = instance(i);
        for (const PinDecl &d : inst.declarations()) {
            if (d.direction != DR_IN) continue;
            bool wired = false;
            for (const Wire &w : m_wires) wired |= (w.dst == i && w.dst_pin == d.index);
            if (wired) continue;
            bool streaming = false;
            for (const Source &s : m_sources)
                streaming |= (s.inst == i && s.pin == d.index && s.signal);
            if (d.datatype == DT_FSAMPLE)
                inst.QueueStatus(d.index, streaming ? PS_STREAMING : PS_CHANGED, m_clock);
            else
                inst.QueueValue(d.index, inst.Value(d.index), m_clock, PS_CHANGED);
        }
    }
}

void Patch::ScheduleValue(int inst, int pin, int32_t value, uint32_t clock) {
    instance(inst).QueueValue(pin, value, clock, PS_CHANGED);
}

// The record for the block about to run; the song position then moves on
// by the block while the transport plays.
void Patch::UpdateTransport(int32_t n) {
    if (!m_transport_on) return;
    const double tempo = m_transport.tempo;
    const double ppq = m_song_samples / m_sample_rate * tempo / 60.0;
    const double bar_len = m_transport.denominator != 0
                               ? m_transport.numerator * 4.0 / m_transport.denominator
                               : 4.0;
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

void Patch::Run(int64_t samples, const std::function<void(int32_t n)> &after_block) {
    while (samples > 0) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(samples, m_block_size));
        UpdateTransport(n);
        for (const Source &s : m_sources)
            if (s.signal) s.signal(instance(s.inst).buffer(s.pin), n, m_clock);
        for (auto &node : m_nodes) {
            const auto t0 = std::chrono::steady_clock::now();
            node.instance->SetClock(m_clock);
            node.instance->Run(n);
            node.instance->cpu_seconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        }
        m_clock += static_cast<uint32_t>(n);
        if (after_block) after_block(n);
        samples -= n;
    }
}

} // namespace wbhost
