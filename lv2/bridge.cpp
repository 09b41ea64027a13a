// The LV2 bridge: one copy in every bundle, serving the plug-ins that the
// bundle's bridge.json names (written with the Turtle by wb_lv2_generate).
// Each instance opens the bundle's module library through the pack's own
// binary interface, as any host of the pack does, and maps ports to pins:
//
//  - a control port's change reaches the module as a pin-status event at
//    the first sample of the run (enum, bool and int values rounded and
//    clamped first; volts become stream values, volts / 10);
//  - a CV or audio input is reported streaming while its samples change and
//    static, with its change, once a call holds one value, so the module
//    sleeps and wakes as it does in the pack's own hosts;
//  - while the module sleeps its sample outputs hold their last value;
//  - every run is cut into calls no longer than the block size the module
//    was opened with (the host's options, else 1024), and at the frames of
//    time:Position events.
//
// Nothing here allocates, locks or logs once run() is entered: run(),
// connect_port() and the worker's response (the host's audio-thread
// calls) are WB_NONBLOCKING, proved so by the compiler and checked at run
// time by the realtime sanitizer in the rtsan preset.  instantiate,
// activate, the worker's work and the state calls are not (the host makes
// them off the audio thread).
#include "instance.h"
#include "wb_realtime.h"

#include <lv2/atom/atom.h>
#include <lv2/atom/util.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/log/log.h>
#include <lv2/options/options.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <nlohmann/json.hpp>

#include <dlfcn.h>
#ifdef __SSE2__
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int32_t kDefaultBlock = 1024;
constexpr int32_t kMaxBlock = 65536;
constexpr size_t kPathMax = 4096;

enum class Kind { SignalIn, SignalOut, VoltsIn, ValueIn, ValueOut, AtomIn, AtomOut };

struct PortLayout {
    Kind kind;
    int pin;
    float def;  // stream units for signal and volts inputs
    float cdef; // the control port's own default
    bool clamp;
    double min, max; // control port units
};

struct PluginLayout {
    std::string uri;
    std::vector<PortLayout> ports;
};

struct PinLayout {
    std::string name;
    int32_t direction, datatype;
};

// What one bundle serves, read once per process from bridge.json beside
// this library.
struct Bundle {
    bool ok = false;
    std::string dir, module;
    std::vector<PinLayout> pins;
    std::vector<PluginLayout> plugins;
    std::vector<LV2_Descriptor> descriptors;
    bool time = false;
    int file_pin = -1;
    std::string file_parameter;
};

Kind KindOf(const std::string &k) {
    if (k == "cv_in" || k == "audio_in") return Kind::SignalIn;
    if (k == "cv_out" || k == "audio_out") return Kind::SignalOut;
    if (k == "volts_in") return Kind::VoltsIn;
    if (k == "value_in") return Kind::ValueIn;
    if (k == "value_out") return Kind::ValueOut;
    if (k == "atom_in") return Kind::AtomIn;
    return Kind::AtomOut;
}

LV2_Handle Instantiate(const LV2_Descriptor *, double, const char *, const LV2_Feature *const *);
void ConnectPort(LV2_Handle, uint32_t, void *) WB_NONBLOCKING;
void Activate(LV2_Handle);
void Run(LV2_Handle, uint32_t) WB_NONBLOCKING;
void Deactivate(LV2_Handle);
void Cleanup(LV2_Handle);
const void *ExtensionData(const char *);

Bundle &TheBundle() {
    static Bundle bundle = [] {
        Bundle b;
        Dl_info info{};
        if (!dladdr(reinterpret_cast<void *>(&TheBundle), &info) || !info.dli_fname) return b;
        std::string self = info.dli_fname;
        b.dir = self.substr(0, self.find_last_of('/') + 1);
        try {
            std::ifstream in(b.dir + "bridge.json");
            const auto j = nlohmann::json::parse(in);
            b.module = j.at("module").get<std::string>();
            for (const auto &p : j.at("pins"))
                b.pins.push_back({p.at("name").get<std::string>(), p.at("direction").get<int32_t>(),
                                  p.at("datatype").get<int32_t>()});
            b.time = j.value("time", false);
            b.file_pin = j.value("file_pin", -1);
            b.file_parameter = j.value("file_parameter", "");
            for (const auto &pl : j.at("plugins")) {
                PluginLayout s;
                s.uri = pl.at("uri").get<std::string>();
                for (const auto &p : pl.at("ports"))
                    s.ports.push_back({KindOf(p.at("kind").get<std::string>()),
                                       p.at("pin").get<int>(), p.value("default", 0.0f),
                                       p.value("control_default", 0.0f), p.value("clamp", false),
                                       p.value("min", 0.0), p.value("max", 0.0)});
                b.plugins.push_back(std::move(s));
            }
        } catch (const std::exception &e) {
            std::fprintf(stderr, "wbpack lv2: %sbridge.json: %s\n", b.dir.c_str(), e.what());
            b.plugins.clear();
            return b;
        }
        for (const PluginLayout &s : b.plugins)
            b.descriptors.push_back(LV2_Descriptor{s.uri.c_str(), Instantiate, ConnectPort,
                                                   Activate, Run, Deactivate, Cleanup,
                                                   ExtensionData});
        b.ok = true;
        return b;
    }();
    return bundle;
}

struct Urids {
    LV2_URID atom_Blank = 0, atom_Object = 0, atom_Float = 0, atom_Double = 0, atom_Int = 0,
             atom_Long = 0, atom_Path = 0, atom_URID = 0, time_Position = 0, time_bar = 0,
             time_barBeat = 0, time_beatUnit = 0, time_beatsPerBar = 0, time_beatsPerMinute = 0,
             time_frame = 0, time_speed = 0, patch_Set = 0, patch_Get = 0, atom_Sequence = 0,
             patch_property = 0, patch_value = 0, file_param = 0, bufsz_max = 0, bufsz_nominal = 0;
};

class Bridge;

// A main-entry module calls back with its record only.  Every open record
// is registered with its instance, found on the audio thread with neither
// a lock nor thread-local storage (whose first use on a thread may
// allocate, in a library loaded at run time).  While a record is being
// made, before its address is known, the instance making it answers: one
// instance at a time makes its record.
class Registry {
public:
    bool Add(const void *record, Bridge *b) {
        for (size_t n = 0, i = Home(record); n < kSlots; ++n, i = (i + 1) % kSlots) {
            const void *r = m_slots[i].record.load(std::memory_order_acquire);
            if ((r == nullptr || r == &m_gone) &&
                m_slots[i].record.compare_exchange_strong(r, record, std::memory_order_acq_rel)) {
                m_slots[i].bridge.store(b, std::memory_order_release);
                return true;
            }
        }
        return false;
    }
    void Remove(const void *record) {
        for (size_t n = 0, i = Home(record); n < kSlots; ++n, i = (i + 1) % kSlots) {
            const void *r = m_slots[i].record.load(std::memory_order_acquire);
            if (r == nullptr) return;
            if (r != record) continue;
            m_slots[i].bridge.store(nullptr, std::memory_order_release);
            m_slots[i].record.store(&m_gone, std::memory_order_release);
            return;
        }
    }
    Bridge *Find(const void *record) const WB_NONBLOCKING {
        for (size_t n = 0, i = Home(record); n < kSlots; ++n, i = (i + 1) % kSlots) {
            const void *r = m_slots[i].record.load(std::memory_order_acquire);
            if (r == record) return m_slots[i].bridge.load(std::memory_order_acquire);
            if (r == nullptr) break;
        }
        return m_making.load(std::memory_order_acquire);
    }

    // Held while `b` makes its record.
    class Making {
    public:
        Making(Registry &r, Bridge *b) : m_registry(r), m_lock(r.m_making_lock) {
            m_registry.m_making.store(b, std::memory_order_release);
        }
        ~Making() { m_registry.m_making.store(nullptr, std::memory_order_release); }
        Making(const Making &) = delete;
        Making &operator=(const Making &) = delete;

    private:
        Registry &m_registry;
        std::lock_guard<std::mutex> m_lock;
    };

private:
    static constexpr size_t kSlots = 4096; // open main-entry instances in one process
    static size_t Home(const void *record) WB_NONBLOCKING {
        return static_cast<size_t>((reinterpret_cast<uintptr_t>(record) >> 4) * 0x9E3779B1u) %
               kSlots;
    }
    struct Slot {
        std::atomic<const void *> record{nullptr}; // &m_gone: removed
        std::atomic<Bridge *> bridge{nullptr};
    };
    Slot m_slots[kSlots];
    char m_gone = 0;
    std::mutex m_making_lock;
    std::atomic<Bridge *> m_making{nullptr};
};
Registry g_registry;

// The module's audio-thread entries, called as what their frameworks
// declare them: nonblocking (WB_NONBLOCKING where each is defined, and
// proved so in the module's own build; for the dispatcher, the opcodes sent
// between process calls).  The ABI's pointer types carry no effects.
template <typename R, typename... A>
auto Nonblocking(R (*f)(A...)) WB_NONBLOCKING {
    return reinterpret_cast<R (*)(A...) WB_NONBLOCKING>(f);
}

struct PinRt {
    int32_t direction = DR_IN, datatype = DT_FSAMPLE;
    void *variable = nullptr;
    std::vector<float> buffer;
    int signal_port = -1, control_port = -1;
    float def = 0.0f; // stream units
    // The control's value (stream units): the input's value without a
    // signal, added to the signal with one.
    float constant = 0.0f;
    // The module's buffer holds fill_bits at its first `filled` samples: a
    // held input is written again only when its value moves.
    int32_t filled = 0;
    uint32_t fill_bits = 0;
    uint32_t copied = 0; // the module's buffer holds this run's first `copied` samples
    bool constant_changed = false;
    // A sample input's status, followed sample by sample: the host's buffer
    // for this run (null: fed from its control), whether it streams, the
    // last sample before the current position, and its next status change.
    const float *src = nullptr;
    bool streaming = false;
    bool has_last = false;  // false: the next sample is news
    uint32_t last_bits = 0; // bitwise, so -0 and NaNs compare as the samples they are
    uint32_t run_last = 0;  // the run's last sample, read before any output is written
    uint32_t next_pos = 0;
    int32_t next_status = -1; // -1: none in this run
    int32_t value = 0;        // enum/bool/int
    float held = 0.0f;        // output: last sample written
};

int32_t ReadValue(const PinRt &p) WB_NONBLOCKING {
    if (!p.variable) return 0;
    if (p.datatype == DT_ENUM) return *static_cast<const int16_t *>(p.variable);
    if (p.datatype == DT_BOOL) return *static_cast<const uint8_t *>(p.variable);
    if (p.datatype == DT_INT) return *static_cast<const int32_t *>(p.variable);
    return 0;
}

struct Pending {
    int pin;
    int32_t status;
    bool has_value;
    int32_t value;
};

class Bridge {
public:
    bool Init(const Bundle &bundle, const PluginLayout &layout, double rate,
              const char *bundle_path, const LV2_Feature *const *features);
    ~Bridge() { CloseModule(); }
    void Connect(uint32_t port, void *data) WB_NONBLOCKING {
        if (port < m_port_data.size()) m_port_data[port] = data;
    }
    void Activate();
    void Run(uint32_t frames) WB_NONBLOCKING;
    void Deactivate() { m_active = false; }

    intptr_t OnHostCall(int32_t opcode, int32_t index, intptr_t value,
                        void *pointer) WB_NONBLOCKING;
    void Log(const char *fmt, ...);

    // Worker and state, for a module with a file pin.
    LV2_Worker_Status Work(LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle handle,
                           uint32_t size, const void *data);
    LV2_Worker_Status WorkResponse(uint32_t size, const void *data) WB_NONBLOCKING;
    LV2_State_Status Save(LV2_State_Store_Function store, LV2_State_Handle handle,
                          const LV2_Feature *const *features);
    LV2_State_Status Restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                             const LV2_Feature *const *features);

private:
    bool OpenModule();
    void CloseModule();
    void RunChunk(uint32_t offset, int32_t count) WB_NONBLOCKING;
    void Queue(int pin, int32_t status, bool has_value = false, int32_t value = 0) WB_NONBLOCKING;
    void Deliver() WB_NONBLOCKING;
    void ReadControls() WB_NONBLOCKING;
    void ApplyPosition(const LV2_Atom_Object *obj) WB_NONBLOCKING;
    void AdvanceTime(int32_t count) WB_NONBLOCKING;
    void SetFile(const char *path, size_t len) WB_NONBLOCKING;
    intptr_t Dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0, void *ptr = nullptr,
                      float opt = 0.0f);
    void Silence(uint32_t frames) WB_NONBLOCKING;
    bool NotifyFile(LV2_Atom_Sequence *seq, uint32_t capacity) WB_NONBLOCKING;

    const Bundle *m_bundle = nullptr;
    const PluginLayout *m_layout = nullptr;
    std::unique_ptr<wb::host::Library> m_library;
    wb::host::Interface m_kind = wb::host::Interface::TwoEntry;
    void *m_record = nullptr;
    WBProcessFunction m_process = nullptr;
    bool m_ok = false; // false: a module that failed to load; outputs silence
    double m_rate = 44100.0;
    int32_t m_block = kDefaultBlock;
    std::vector<void *> m_port_data;
    std::vector<float> m_port_last; // control inputs: the value last applied
    std::vector<PinRt> m_pins;
    // What run() walks, made at open: the sample inputs and text inputs
    // (pins), the control inputs (ports), and the outputs with their pins.
    struct PortPin {
        uint32_t port;
        int pin;
    };
    std::vector<int> m_sample_ins, m_text_ins;
    std::vector<uint32_t> m_controls;
    std::vector<PortPin> m_signal_outs, m_value_outs;
    std::vector<Pending> m_pending; // sized at open: run() only fills it
    size_t m_queued = 0;
    uint32_t m_clock = 0;
    uint32_t m_block_start = 0;
    bool m_asleep = false;
    bool m_fresh = true; // the first run sends every input's first status
    bool m_ran = false, m_active = false;
    WBTimeInfo m_time{};
    double m_speed = 0.0;
    double m_anchor_ppq = 0.0, m_anchor_frame = 0.0, m_elapsed = 0.0; // the last position object
    int m_atom_in = -1, m_atom_out = -1;

    LV2_URID_Map *m_map = nullptr;
    LV2_Log_Log *m_log = nullptr;
    LV2_URID m_log_error = 0, m_log_note = 0;
    LV2_Worker_Schedule *m_schedule = nullptr;
    Urids m_urid;
    char m_file[kPathMax] = {};     // the file pin's name, as the module reads it
    char m_incoming[kPathMax] = {}; // a name the worker delivered, applied at the next run
    bool m_incoming_ready = false;
    bool m_file_changed = false;
    bool m_notify_file = false;
};

intptr_t HostCallbackEntry(void *record, int32_t opcode, int32_t index, intptr_t value,
                           void *pointer, float) WB_NONBLOCKING {
    Bridge *b = g_registry.Find(record);
    return b ? b->OnHostCall(opcode, index, value, pointer) : 0;
}

// A two-entry module's record carries its host data (but while the record
// is being made).
intptr_t TwoEntryCallbackEntry(void *record, int32_t opcode, int32_t index, intptr_t value,
                               void *pointer, float) WB_NONBLOCKING {
    Bridge *b =
        record ? static_cast<Bridge *>(static_cast<WBModuleStruct *>(record)->host_data) : nullptr;
    if (!b) b = g_registry.Find(record);
    return b ? b->OnHostCall(opcode, index, value, pointer) : 0;
}

void Bridge::Log(const char *fmt, ...) {
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (m_log && m_log->printf && m_log_note)
        m_log->printf(m_log->handle, m_log_note, "wbpack lv2: %s\n", line);
    else
        std::fprintf(stderr, "wbpack lv2: %s\n", line);
}

bool Bridge::Init(const Bundle &bundle, const PluginLayout &layout, double rate,
                  const char *bundle_path, const LV2_Feature *const *features) {
    m_bundle = &bundle;
    m_layout = &layout;
    m_rate = rate > 0 && std::isfinite(rate) ? rate : 44100.0;
    m_port_data.assign(layout.ports.size(), nullptr);
    m_port_last.assign(layout.ports.size(), NAN);
    const LV2_Options_Option *options = nullptr;
    // Hosts pass features with null URIs or data, or none at all.
    for (const LV2_Feature *const *f = features; f && *f; ++f) {
        const char *uri = (*f)->URI;
        void *data = (*f)->data;
        if (!uri || !data) continue;
        if (!std::strcmp(uri, LV2_URID__map)) m_map = static_cast<LV2_URID_Map *>(data);
        if (!std::strcmp(uri, LV2_LOG__log)) m_log = static_cast<LV2_Log_Log *>(data);
        if (!std::strcmp(uri, LV2_OPTIONS__options))
            options = static_cast<const LV2_Options_Option *>(data);
        if (!std::strcmp(uri, LV2_WORKER__schedule))
            m_schedule = static_cast<LV2_Worker_Schedule *>(data);
    }
    if (m_map && !m_map->map) m_map = nullptr;
    if (m_log && !m_log->printf) m_log = nullptr;
    if (m_schedule && !m_schedule->schedule_work) m_schedule = nullptr;
    if (m_map) {
        auto map = [&](const char *uri) { return m_map->map(m_map->handle, uri); };
        m_log_error = map(LV2_LOG__Error);
        m_log_note = map(LV2_LOG__Note);
        m_urid.atom_Blank = map(LV2_ATOM__Blank);
        m_urid.atom_Object = map(LV2_ATOM__Object);
        m_urid.atom_Float = map(LV2_ATOM__Float);
        m_urid.atom_Double = map(LV2_ATOM__Double);
        m_urid.atom_Int = map(LV2_ATOM__Int);
        m_urid.atom_Long = map(LV2_ATOM__Long);
        m_urid.atom_Path = map(LV2_ATOM__Path);
        m_urid.atom_URID = map(LV2_ATOM__URID);
        m_urid.atom_Sequence = map(LV2_ATOM__Sequence);
        m_urid.time_Position = map(LV2_TIME__Position);
        m_urid.time_bar = map(LV2_TIME__bar);
        m_urid.time_barBeat = map(LV2_TIME__barBeat);
        m_urid.time_beatUnit = map(LV2_TIME__beatUnit);
        m_urid.time_beatsPerBar = map(LV2_TIME__beatsPerBar);
        m_urid.time_beatsPerMinute = map(LV2_TIME__beatsPerMinute);
        m_urid.time_frame = map(LV2_TIME__frame);
        m_urid.time_speed = map(LV2_TIME__speed);
        m_urid.patch_Set = map(LV2_PATCH__Set);
        m_urid.patch_Get = map(LV2_PATCH__Get);
        m_urid.patch_property = map(LV2_PATCH__property);
        m_urid.patch_value = map(LV2_PATCH__value);
        m_urid.bufsz_max = map(LV2_BUF_SIZE__maxBlockLength);
        m_urid.bufsz_nominal = map(LV2_BUF_SIZE__nominalBlockLength);
        if (!bundle.file_parameter.empty()) m_urid.file_param = map(bundle.file_parameter.c_str());
    } else {
        m_log = nullptr; // its levels are URIDs
    }
    // The block size: the host's nominal length, else its maximum.
    int32_t nominal = 0, maximum = 0;
    if (options && m_map) {
        for (const LV2_Options_Option *o = options; o->key || o->value; ++o) {
            if (o->context != LV2_OPTIONS_INSTANCE || !o->value || o->size != sizeof(int32_t))
                continue;
            if (o->type != m_urid.atom_Int) continue;
            const int32_t v = *static_cast<const int32_t *>(o->value);
            if (o->key == m_urid.bufsz_nominal) nominal = v;
            if (o->key == m_urid.bufsz_max) maximum = v;
        }
    }
    m_block = nominal > 0 ? nominal : maximum > 0 ? maximum : kDefaultBlock;
    m_block = std::clamp(m_block, 1, kMaxBlock);

    for (size_t i = 0; i < layout.ports.size(); ++i) {
        if (layout.ports[i].kind == Kind::AtomIn) m_atom_in = static_cast<int>(i);
        if (layout.ports[i].kind == Kind::AtomOut) m_atom_out = static_cast<int>(i);
    }
    if ((bundle.time || bundle.file_pin >= 0) && !m_map)
        Log("the host maps no URIDs: transport and file messages are ignored");
    if (bundle.file_pin >= 0 && !m_schedule)
        Log("the host offers no worker: a file name is applied in the audio thread");

    m_time.sampleRate = m_rate;
    m_time.tempo = 120.0;
    m_time.timeSigNumerator = 4;
    m_time.timeSigDenominator = 4;
    m_time.flags = WB_TIME_PPQ_VALID | WB_TIME_TEMPO_VALID | WB_TIME_SIG_VALID;

    std::string dir = bundle_path && *bundle_path ? bundle_path : bundle.dir;
    if (!dir.empty() && dir.back() != '/') dir += '/';
    std::string error;
    m_library = wb::host::Library::Load(dir + bundle.module, &error);
    if (!m_library) {
        Log("cannot load the module: %s", error.c_str());
        return false;
    }
    m_kind = m_library->kind();
    return OpenModule();
}

intptr_t Bridge::Dispatch(int32_t opcode, int32_t index, intptr_t value, void *ptr, float opt) {
    if (!m_record) return 0;
    WBDispatcher d = m_kind == wb::host::Interface::TwoEntry
                         ? static_cast<WBModuleStruct *>(m_record)->dispatcher
                         : static_cast<WBModuleStructV1 *>(m_record)->dispatcher;
    return d(m_record, opcode, index, value, ptr, opt);
}

bool Bridge::OpenModule() {
    {
        const Registry::Making making(g_registry, this);
        m_record = m_kind == wb::host::Interface::TwoEntry
                       ? m_library->make_module(0, 1, &TwoEntryCallbackEntry, this)
                       : m_library->main_entry(&HostCallbackEntry);
        if (m_record && m_kind != wb::host::Interface::TwoEntry &&
            !g_registry.Add(m_record, this)) {
            Log("too many instances of main-entry modules in this process");
            Dispatch(MD_CLOSE);
            m_record = nullptr;
            return false;
        }
    }
    if (!m_record) {
        Log("the module made no instance");
        return false;
    }
    const bool two = m_kind == wb::host::Interface::TwoEntry;
    m_process = two ? static_cast<WBModuleStruct *>(m_record)->process_function : nullptr;
    const std::vector<wb::host::PinDecl> decls =
        wb::host::ReadPinTable(two ? static_cast<WBModuleStruct *>(m_record)->dispatcher
                                   : static_cast<WBModuleStructV1 *>(m_record)->dispatcher,
                               m_record);
    // The bundle was made from this module: a different pin table means a
    // library replaced without regenerating its bundle.
    bool same = decls.size() == m_bundle->pins.size();
    for (size_t i = 0; same && i < decls.size(); ++i)
        same = decls[i].name == m_bundle->pins[i].name &&
               decls[i].direction == m_bundle->pins[i].direction &&
               decls[i].datatype == m_bundle->pins[i].datatype;
    if (!same) {
        Log("%s does not match its bundle's description; regenerate the bundle",
            m_bundle->module.c_str());
        CloseModule();
        return false;
    }
    m_pins.assign(decls.size(), PinRt{});
    for (size_t i = 0; i < decls.size(); ++i) {
        PinRt &p = m_pins[i];
        p.direction = decls[i].direction;
        p.datatype = decls[i].datatype;
        p.variable = decls[i].variable;
        if (p.datatype == DT_FSAMPLE) {
            p.buffer.assign(static_cast<size_t>(m_block), 0.0f);
            if (p.variable) *static_cast<float **>(p.variable) = p.buffer.data();
        }
    }
    for (size_t i = 0; i < m_layout->ports.size(); ++i) {
        const PortLayout &s = m_layout->ports[i];
        if (s.pin < 0 || static_cast<size_t>(s.pin) >= m_pins.size()) continue;
        PinRt &p = m_pins[static_cast<size_t>(s.pin)];
        if (s.kind == Kind::SignalIn) p.signal_port = static_cast<int>(i), p.def = s.def;
        if (s.kind == Kind::VoltsIn || s.kind == Kind::ValueIn)
            p.control_port = static_cast<int>(i), p.def = s.def;
    }
    for (PinRt &p : m_pins) {
        p.constant = p.def;
        p.filled = 0;
    }
    m_sample_ins.clear();
    m_text_ins.clear();
    for (size_t i = 0; i < m_pins.size(); ++i) {
        if (m_pins[i].direction != DR_IN) continue;
        if (m_pins[i].datatype == DT_FSAMPLE) m_sample_ins.push_back(static_cast<int>(i));
        if (m_pins[i].datatype == DT_TEXT) m_text_ins.push_back(static_cast<int>(i));
    }
    m_controls.clear();
    m_signal_outs.clear();
    m_value_outs.clear();
    for (size_t i = 0; i < m_layout->ports.size(); ++i) {
        const PortLayout &s = m_layout->ports[i];
        if (s.pin < 0 || static_cast<size_t>(s.pin) >= m_pins.size()) continue;
        const PortPin pp{static_cast<uint32_t>(i), s.pin};
        if (s.kind == Kind::VoltsIn || s.kind == Kind::ValueIn) m_controls.push_back(pp.port);
        if (s.kind == Kind::SignalOut) m_signal_outs.push_back(pp);
        if (s.kind == Kind::ValueOut) m_value_outs.push_back(pp);
    }
    m_pending.assign(4 * m_pins.size() + 8, Pending{});
    m_queued = 0;
    Dispatch(MD_SET_SAMPLE_RATE, 0, 0, nullptr, static_cast<float>(m_rate));
    Dispatch(MD_SET_BLOCK_SIZE, 0, m_block);
    m_clock = m_block_start = 0;
    Dispatch(MD_OPEN);
    for (PinRt &p : m_pins)
        if (p.direction == DR_OUT && p.datatype != DT_FSAMPLE) p.value = ReadValue(p);
    m_asleep = false;
    m_fresh = true;
    m_ran = false;
    std::fill(m_port_last.begin(), m_port_last.end(), NAN);
    m_ok = true;
    return true;
}

void Bridge::CloseModule() {
    if (m_record) Dispatch(MD_CLOSE);
    if (m_record && m_kind != wb::host::Interface::TwoEntry) g_registry.Remove(m_record);
    m_record = nullptr;
    m_ok = false;
}

void Bridge::Activate() {
    // A module has no reset: one that has run starts over as a new instance.
    if (m_ran && m_library) {
        CloseModule();
        OpenModule();
    }
    m_active = true;
}

intptr_t Bridge::OnHostCall(int32_t opcode, int32_t index, intptr_t value,
                            void *pointer) WB_NONBLOCKING {
    const bool pin_ok = index >= 0 && static_cast<size_t>(index) < m_pins.size();
    switch (opcode) {
    // Every pin always has a buffer, and a host connects ports only after
    // the module has been opened (where modules ask): all are connected.
    case HC_IS_PIN_CONNECTED: return pin_ok ? 1 : 0;
    // A value output is what its variable holds when the module reports it
    // (as wbhost reads it), not where the variable stands at the run's end.
    case HC_SET_PIN_STATUS:
        if (pin_ok && m_pins[static_cast<size_t>(index)].direction == DR_OUT)
            m_pins[static_cast<size_t>(index)].value =
                ReadValue(m_pins[static_cast<size_t>(index)]);
        return 0;
    case HC_GET_SAMPLE_CLOCK: return static_cast<intptr_t>(m_clock);
    case HC_GET_PIN_BUFFER:
        return pin_ok ? reinterpret_cast<intptr_t>(m_pins[static_cast<size_t>(index)].buffer.data())
                      : 0;
    case HC_GET_BLOCK_START_CLOCK: return static_cast<intptr_t>(m_block_start);
    case HC_GET_TIME_INFO: return reinterpret_cast<intptr_t>(&m_time);
    case HC_SLEEP: m_asleep = true; return 0;
    case HC_GET_PIN_COUNT: return static_cast<intptr_t>(m_pins.size());
    case HC_GET_PIN_FILE_NAME: {
        if (!pin_ok || !pointer || value <= 0) return 0;
        const size_t len = std::strlen(m_file);
        // A name that does not fit is refused, not cut.
        const size_t n = len < static_cast<size_t>(value) ? len : 0;
        std::memcpy(pointer, m_file, n);
        static_cast<char *>(pointer)[n] = '\0';
        return 0;
    }
    case HC_PROCESS_FUNCTION_CHANGED:
        if (m_kind == wb::host::Interface::TwoEntry && m_record)
            m_process = static_cast<WBModuleStruct *>(m_record)->process_function;
        return 0;
    default: return 0; // statuses of outputs have no LV2 counterpart
    }
}

void Bridge::Queue(int pin, int32_t status, bool has_value, int32_t value) WB_NONBLOCKING {
    if (m_queued < m_pending.size()) m_pending[m_queued++] = {pin, status, has_value, value};
}

// Everything queued goes in at the current clock, before the chunk's first
// sample.
void Bridge::Deliver() WB_NONBLOCKING {
    if (m_queued == 0) return;
    const bool two = m_kind == wb::host::Interface::TwoEntry;
    for (size_t k = 0; k < m_queued; ++k) {
        const Pending &q = m_pending[k];
        PinRt &p = m_pins[static_cast<size_t>(q.pin)];
        if (q.has_value) p.value = q.value;
        if (two) {
            if (q.has_value && p.variable) {
                if (p.datatype == DT_ENUM)
                    *static_cast<int16_t *>(p.variable) = static_cast<int16_t>(q.value);
                if (p.datatype == DT_BOOL) *static_cast<uint8_t *>(p.variable) = q.value != 0;
                if (p.datatype == DT_INT) *static_cast<int32_t *>(p.variable) = q.value;
            }
            WBEvent e{};
            e.time_stamp = static_cast<WBWord>(m_clock);
            e.type = ET_PIN_STATUS;
            e.value = q.status;
            e.pointer = reinterpret_cast<void *>(static_cast<intptr_t>(q.pin));
            auto *rec = static_cast<WBModuleStruct *>(m_record);
            Nonblocking(rec->event_function)(rec->object, &e);
        } else {
            WBHostEventV1 e{};
            e.time_stamp = static_cast<WBWord>(m_clock);
            e.type = ET_PIN_STATUS;
            e.value1 = q.status;
            e.value2 = p.value;
            e.target = reinterpret_cast<void *>(static_cast<intptr_t>(q.pin));
            Nonblocking(static_cast<WBModuleStructV1 *>(m_record)->dispatcher)(
                m_record, MD_ADD_EVENT, 0, 0, &e, 0.0f);
        }
    }
    m_queued = 0;
    if (!two && m_asleep) {
        // The module's own clock stood still while it slept.
        Nonblocking(static_cast<WBModuleStructV1 *>(m_record)->dispatcher)(
            m_record, MD_RESYNC_EVENTS, 0, 0, nullptr, 0.0f);
    }
    m_asleep = false;
}

// The notify port's sequence, written in place into the host's buffer
// (capacity: the whole atom, header included), its empty head; events
// follow it (Bridge::NotifyFile).
bool StartSequence(LV2_Atom_Sequence *seq, uint32_t capacity, LV2_URID type) WB_NONBLOCKING {
    if (capacity < sizeof(LV2_Atom_Sequence)) return false;
    seq->atom.type = type;
    seq->atom.size = sizeof(LV2_Atom_Sequence_Body);
    seq->body.unit = 0;
    seq->body.pad = 0;
    return true;
}

// A name's length within its atom (to the first zero, at most `size`).
size_t NameLength(const char *name, size_t size) WB_NONBLOCKING {
    size_t n = 0;
    while (n < size && name[n]) ++n;
    return n;
}

// The host's worker schedule: real-time safe by the worker's contract
// (made to be called from run()), but declared without effects.  Trusted
// here alone; the realtime sanitizer still sees what it does.
WB_EFFECTS_OFF
void ScheduleWork(const LV2_Worker_Schedule *schedule, uint32_t size,
                  const void *data) WB_NONBLOCKING {
    schedule->schedule_work(schedule->handle, size, data);
}
WB_EFFECTS_ON

uint32_t Bits(float v) WB_NONBLOCKING {
    uint32_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

// Rounds to nearest, clamps; NaN (and anything a host sends unset) is the
// port's default.
int32_t ToValue(float v, const PortLayout &s) WB_NONBLOCKING {
    double d = std::isnan(v) ? s.cdef : v;
    if (s.clamp) d = std::clamp(d, s.min, s.max);
    d = std::clamp(d, -2147483648.0, 2147483647.0);
    return static_cast<int32_t>(std::lround(d));
}

void Bridge::ReadControls() WB_NONBLOCKING {
    for (const uint32_t i : m_controls) {
        const PortLayout &s = m_layout->ports[i];
        const float *data = static_cast<const float *>(m_port_data[i]);
        const float v = data ? *data : s.cdef;
        // The same bits: unchanged (the common case, one compare).
        if (Bits(v) == Bits(m_port_last[i]) && !m_fresh) continue;
        PinRt &p = m_pins[static_cast<size_t>(s.pin)];
        const bool changed =
            !(v == m_port_last[i]) && !(std::isnan(v) && std::isnan(m_port_last[i]));
        if (!changed && !m_fresh) continue;
        m_port_last[i] = v;
        if (s.kind == Kind::ValueIn) {
            const int32_t value = ToValue(v, s);
            if (m_fresh || value != p.value) Queue(s.pin, PS_CHANGED, true, value);
            continue;
        }
        double volts = std::isfinite(v) ? v : s.cdef;
        if (s.clamp) volts = std::clamp(volts, s.min, s.max);
        const float c = static_cast<float>(volts / 10.0);
        if (Bits(c) == Bits(p.constant)) continue;
        p.constant = c;
        p.filled = 0;
        p.constant_changed = true;
    }
}

void Bridge::Silence(uint32_t frames) WB_NONBLOCKING {
    for (size_t i = 0; i < m_layout->ports.size(); ++i)
        if (m_layout->ports[i].kind == Kind::SignalOut && m_port_data[i])
            std::memset(m_port_data[i], 0, frames * sizeof(float));
}

void Bridge::ApplyPosition(const LV2_Atom_Object *obj) WB_NONBLOCKING {
    const LV2_Atom *bar = nullptr, *bar_beat = nullptr, *unit = nullptr, *per_bar = nullptr,
                   *bpm = nullptr, *frame = nullptr, *speed = nullptr;
    lv2_atom_object_get(obj, m_urid.time_bar, &bar, m_urid.time_barBeat, &bar_beat,
                        m_urid.time_beatUnit, &unit, m_urid.time_beatsPerBar, &per_bar,
                        m_urid.time_beatsPerMinute, &bpm, m_urid.time_frame, &frame,
                        m_urid.time_speed, &speed, 0);
    auto number = [&](const LV2_Atom *a, double *out) {
        if (!a) return false;
        if (a->type == m_urid.atom_Float)
            *out = reinterpret_cast<const LV2_Atom_Float *>(a)->body;
        else if (a->type == m_urid.atom_Double)
            *out = reinterpret_cast<const LV2_Atom_Double *>(a)->body;
        else if (a->type == m_urid.atom_Int)
            *out = reinterpret_cast<const LV2_Atom_Int *>(a)->body;
        else if (a->type == m_urid.atom_Long)
            *out = static_cast<double>(reinterpret_cast<const LV2_Atom_Long *>(a)->body);
        else
            return false;
        return std::isfinite(*out);
    };
    double v;
    if (number(per_bar, &v) && v > 0 && v < 1000)
        m_time.timeSigNumerator = static_cast<int32_t>(std::lround(v));
    if (number(unit, &v) && v > 0 && v < 1000)
        m_time.timeSigDenominator = static_cast<int32_t>(std::lround(v));
    if (number(bpm, &v) && v > 0) m_time.tempo = v;
    if (number(speed, &v)) m_speed = v;
    if (number(frame, &v)) m_time.samplePos = v;
    const double quarter = 4.0 / m_time.timeSigDenominator; // quarter notes per beat
    double b, bb = 0;
    if (number(bar, &b)) {
        if (!number(bar_beat, &bb)) bb = 0;
        m_time.barStartPos = b * m_time.timeSigNumerator * quarter;
        m_time.ppqPos = m_time.barStartPos + bb * quarter;
    }
    m_time.flags = WB_TIME_PPQ_VALID | WB_TIME_TEMPO_VALID | WB_TIME_SIG_VALID |
                   (m_speed != 0.0 ? WB_TIME_PLAYING : 0);
    m_anchor_ppq = m_time.ppqPos;
    m_anchor_frame = m_time.samplePos;
    m_elapsed = 0.0;
}

// From the last position object on, not step by step: sums of the steps
// would miss a bar that starts exactly at a call.
void Bridge::AdvanceTime(int32_t count) WB_NONBLOCKING {
    if (m_speed == 0.0) return;
    m_elapsed += count * m_speed;
    m_time.samplePos = m_anchor_frame + m_elapsed;
    m_time.ppqPos = m_anchor_ppq + m_elapsed / m_rate * m_time.tempo / 60.0;
    const double bar_len = m_time.timeSigNumerator * 4.0 / m_time.timeSigDenominator;
    if (bar_len > 0) m_time.barStartPos = std::floor(m_time.ppqPos / bar_len + 1e-9) * bar_len;
}

void Bridge::SetFile(const char *path, size_t len) WB_NONBLOCKING {
    len = std::min(len, kPathMax - 1);
    std::memcpy(m_file, path, len);
    m_file[len] = '\0';
    m_file_changed = true;
    m_notify_file = true;
}

// The next status change of a sample input at or after `from`: a static
// input changes where a sample differs from the one before it, to
// streaming when the next sample differs again, else to a new static value
// (PS_CHANGED there); a streaming input settles where two samples in a row
// are equal (PS_CHANGED at the first of them).  Without a next sample (the
// run's end) a change counts as a step; the next run tells otherwise.
// The scans behind every status: the first k in [from, frames) where x[k]
// equals x[k - 1] (a streaming input settles), or where x[k] differs from
// the held value v (a static one moves); frames if none.  Bitwise, sixteen
// or thirty-two samples a step, one branch a step.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define WB_AVX2 1
__attribute__((target("avx2"), always_inline)) inline __m256i Load8(const float *x) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i *>(x));
}
__attribute__((target("avx2"), always_inline)) inline uint32_t Mask8(__m256i e) {
    return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(e)));
}

__attribute__((target("avx2"))) uint32_t SettlesAvx2(const float *x, uint32_t k,
                                                     uint32_t frames) WB_NONBLOCKING {
    for (; k + 32 <= frames; k += 32) {
        const __m256i e0 = _mm256_cmpeq_epi32(Load8(x + k), Load8(x + k - 1));
        const __m256i e1 = _mm256_cmpeq_epi32(Load8(x + k + 8), Load8(x + k + 7));
        const __m256i e2 = _mm256_cmpeq_epi32(Load8(x + k + 16), Load8(x + k + 15));
        const __m256i e3 = _mm256_cmpeq_epi32(Load8(x + k + 24), Load8(x + k + 23));
        const __m256i any = _mm256_or_si256(_mm256_or_si256(e0, e1), _mm256_or_si256(e2, e3));
        if (_mm256_testz_si256(any, any)) continue;
        const uint32_t m = Mask8(e0) | Mask8(e1) << 8 | Mask8(e2) << 16 | Mask8(e3) << 24;
        return k + static_cast<uint32_t>(__builtin_ctz(m));
    }
    for (; k + 8 <= frames; k += 8)
        if (const uint32_t m = Mask8(_mm256_cmpeq_epi32(Load8(x + k), Load8(x + k - 1))))
            return k + static_cast<uint32_t>(__builtin_ctz(m));
    for (; k < frames; ++k)
        if (Bits(x[k]) == Bits(x[k - 1])) return k;
    return frames;
}

// As SettlesAvx2, storing every sample it reads in b (b[j] = x[j] for j
// in [k, the answer)): a streaming input read once, scanned and copied.
__attribute__((target("avx2"))) uint32_t SettlesCopyAvx2(const float *x, uint32_t k,
                                                         uint32_t frames, float *b) WB_NONBLOCKING {
    auto store = [](float *to, __m256i v) __attribute__((target("avx2"))) {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(to), v);
    };
    for (; k + 32 <= frames; k += 32) {
        const __m256i a0 = Load8(x + k), a1 = Load8(x + k + 8), a2 = Load8(x + k + 16),
                      a3 = Load8(x + k + 24);
        store(b + k, a0), store(b + k + 8, a1), store(b + k + 16, a2), store(b + k + 24, a3);
        const __m256i e0 = _mm256_cmpeq_epi32(a0, Load8(x + k - 1));
        const __m256i e1 = _mm256_cmpeq_epi32(a1, Load8(x + k + 7));
        const __m256i e2 = _mm256_cmpeq_epi32(a2, Load8(x + k + 15));
        const __m256i e3 = _mm256_cmpeq_epi32(a3, Load8(x + k + 23));
        const __m256i any = _mm256_or_si256(_mm256_or_si256(e0, e1), _mm256_or_si256(e2, e3));
        if (_mm256_testz_si256(any, any)) continue;
        const uint32_t m = Mask8(e0) | Mask8(e1) << 8 | Mask8(e2) << 16 | Mask8(e3) << 24;
        return k + static_cast<uint32_t>(__builtin_ctz(m));
    }
    for (; k + 8 <= frames; k += 8) {
        const __m256i a = Load8(x + k);
        store(b + k, a);
        if (const uint32_t m = Mask8(_mm256_cmpeq_epi32(a, Load8(x + k - 1))))
            return k + static_cast<uint32_t>(__builtin_ctz(m));
    }
    for (; k < frames; ++k) {
        std::memcpy(b + k, x + k, sizeof(float));
        if (Bits(x[k]) == Bits(x[k - 1])) return k;
    }
    return frames;
}

__attribute__((target("avx2"))) uint32_t MovesAvx2(const float *x, uint32_t k, uint32_t frames,
                                                   uint32_t v) WB_NONBLOCKING {
    const __m256i held = _mm256_set1_epi32(static_cast<int>(v));
    const __m256i ones = _mm256_set1_epi32(-1);
    for (; k + 32 <= frames; k += 32) {
        const __m256i e0 = _mm256_cmpeq_epi32(Load8(x + k), held);
        const __m256i e1 = _mm256_cmpeq_epi32(Load8(x + k + 8), held);
        const __m256i e2 = _mm256_cmpeq_epi32(Load8(x + k + 16), held);
        const __m256i e3 = _mm256_cmpeq_epi32(Load8(x + k + 24), held);
        const __m256i all = _mm256_and_si256(_mm256_and_si256(e0, e1), _mm256_and_si256(e2, e3));
        if (_mm256_testc_si256(all, ones)) continue;
        const uint32_t m = Mask8(e0) | Mask8(e1) << 8 | Mask8(e2) << 16 | Mask8(e3) << 24;
        return k + static_cast<uint32_t>(__builtin_ctz(~m));
    }
    for (; k + 8 <= frames; k += 8)
        if (const uint32_t m = Mask8(_mm256_cmpeq_epi32(Load8(x + k), held)); m != 0xFF)
            return k + static_cast<uint32_t>(__builtin_ctz(~m));
    for (; k < frames; ++k)
        if (Bits(x[k]) != v) return k;
    return frames;
}

__attribute__((target("avx2"))) void FillAvx2(float *out, size_t n, uint32_t v) WB_NONBLOCKING {
    const __m256i x = _mm256_set1_epi32(static_cast<int>(v));
    size_t k = 0;
    for (; k + 32 <= n; k += 32)
        for (size_t j = 0; j < 32; j += 8)
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + k + j), x);
    for (; k + 8 <= n; k += 8) _mm256_storeu_si256(reinterpret_cast<__m256i *>(out + k), x);
    for (; k < n; ++k) std::memcpy(out + k, &v, sizeof v);
}

const bool g_avx2 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
}();
#endif

uint32_t Settles(const float *x, uint32_t k, uint32_t frames) WB_NONBLOCKING {
#ifdef WB_AVX2
    if (g_avx2) return SettlesAvx2(x, k, frames);
#endif
#ifdef __SSE2__
    auto at = [&](uint32_t j) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + j)); };
    for (; k + 16 <= frames; k += 16) {
        const __m128i e0 = _mm_cmpeq_epi32(at(k), at(k - 1));
        const __m128i e1 = _mm_cmpeq_epi32(at(k + 4), at(k + 3));
        const __m128i e2 = _mm_cmpeq_epi32(at(k + 8), at(k + 7));
        const __m128i e3 = _mm_cmpeq_epi32(at(k + 12), at(k + 11));
        if (!_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(e0, e1), _mm_or_si128(e2, e3)))) continue;
        auto bits = [](__m128i e) {
            return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(e)));
        };
        const uint32_t m = bits(e0) | bits(e1) << 4 | bits(e2) << 8 | bits(e3) << 12;
        return k + static_cast<uint32_t>(__builtin_ctz(m));
    }
    for (; k + 4 <= frames; k += 4)
        if (const int m = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(at(k), at(k - 1)))))
            return k + static_cast<uint32_t>(__builtin_ctz(static_cast<unsigned>(m)));
#else
    for (; k + 16 <= frames; k += 16) {
        uint32_t hit = 0;
        for (uint32_t j = 0; j < 16; ++j)
            hit |= std::bit_cast<uint32_t>(x[k + j]) == std::bit_cast<uint32_t>(x[k + j - 1]);
        if (hit) break;
    }
#endif
    for (; k < frames; ++k)
        if (Bits(x[k]) == Bits(x[k - 1])) return k;
    return frames;
}

uint32_t Moves(const float *x, uint32_t k, uint32_t frames, uint32_t v) WB_NONBLOCKING {
#ifdef WB_AVX2
    if (g_avx2) return MovesAvx2(x, k, frames, v);
#endif
#ifdef __SSE2__
    auto at = [&](uint32_t j) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(x + j)); };
    const __m128i held = _mm_set1_epi32(static_cast<int>(v));
    for (; k + 16 <= frames; k += 16) {
        const __m128i e0 = _mm_cmpeq_epi32(at(k), held);
        const __m128i e1 = _mm_cmpeq_epi32(at(k + 4), held);
        const __m128i e2 = _mm_cmpeq_epi32(at(k + 8), held);
        const __m128i e3 = _mm_cmpeq_epi32(at(k + 12), held);
        if (_mm_movemask_epi8(_mm_and_si128(_mm_and_si128(e0, e1), _mm_and_si128(e2, e3))) ==
            0xFFFF)
            continue;
        auto bits = [](__m128i e) {
            return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(e)));
        };
        const uint32_t m = bits(e0) | bits(e1) << 4 | bits(e2) << 8 | bits(e3) << 12;
        return k + static_cast<uint32_t>(__builtin_ctz(~m));
    }
    for (; k + 4 <= frames; k += 4)
        if (const int m = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(at(k), held))); m != 0xF)
            return k + static_cast<uint32_t>(__builtin_ctz(~static_cast<unsigned>(m)));
#else
    for (; k + 16 <= frames; k += 16) {
        uint32_t hit = 0;
        for (uint32_t j = 0; j < 16; ++j) hit |= std::bit_cast<uint32_t>(x[k + j]) != v;
        if (hit) break;
    }
#endif
    for (; k < frames; ++k)
        if (Bits(x[k]) != v) return k;
    return frames;
}

// Settles(x, 1, frames) with x[prev] before x[0] (0 if x[0] equals it),
// and b[j] = x[j] for every j in [0, frames).
uint32_t SettlesCopy(const float *x, uint32_t frames, uint32_t prev, float *b) WB_NONBLOCKING {
    uint32_t k = 0;
    if (Bits(x[0]) != prev) {
#ifdef WB_AVX2
        if (g_avx2) {
            std::memcpy(b, x, sizeof(float));
            k = SettlesCopyAvx2(x, 1, frames, b);
            if (k < frames)
                std::memcpy(b + k, x + k, static_cast<size_t>(frames - k) * sizeof(float));
            return k;
        }
#endif
        k = Settles(x, 1, frames);
    }
    std::memcpy(b, x, static_cast<size_t>(frames) * sizeof(float));
    return k;
}

// n copies of v, bit for bit: silence through the C library's memset.
void Fill(float *out, size_t n, float v) WB_NONBLOCKING {
    const uint32_t b = Bits(v);
    if (b == 0) {
        std::memset(out, 0, n * sizeof(float));
        return;
    }
#ifdef WB_AVX2
    if (g_avx2) {
        FillAvx2(out, n, b);
        return;
    }
#endif
    std::fill(out, out + n, v);
}

// The first k in [from, frames) where x[k] and x[k - 1] are bitwise equal
// (kEqual) or differ, x[from - 1] being `prev`; frames if none.  Up to k
// every sample of a static input equals the one before it, so the first
// that differs is the first that differs from `prev`.
template <bool kEqual>
uint32_t FindAdjacent(const float *x, uint32_t from, uint32_t frames,
                      uint32_t prev) WB_NONBLOCKING {
    if (from >= frames) return frames;
    if ((Bits(x[from]) == prev) == kEqual) return from;
    return kEqual ? Settles(x, from + 1, frames) : Moves(x, from + 1, frames, prev);
}

// With `copy` (a streaming input's first scan of a run), the run's samples
// are copied there as they are scanned.
void NextEvent(PinRt &p, uint32_t from, uint32_t frames, float *copy = nullptr) WB_NONBLOCKING {
    const float *x = p.src;
    p.next_status = -1;
    p.next_pos = frames;
    if (from >= frames) return;
    const uint32_t prev = from > 0 ? Bits(x[from - 1]) : p.last_bits;
    if (!p.streaming) {
        // Nothing before it: the first sample is news.
        const bool news = from == 0 && !p.has_last;
        const uint32_t k = news ? from : FindAdjacent<false>(x, from, frames, prev);
        if (k == frames) return;
        p.next_pos = k;
        p.next_status = k + 1 < frames && Bits(x[k + 1]) != Bits(x[k]) ? PS_STREAMING : PS_CHANGED;
        return;
    }
    const bool have_prev = from > 0 || p.has_last;
    uint32_t k =
        copy && from == 0 && have_prev ? SettlesCopy(x, frames, prev, copy)
        : have_prev
            ? FindAdjacent<true>(x, from, frames, prev)
            : (from + 1 < frames ? FindAdjacent<true>(x, from + 1, frames, Bits(x[from])) : frames);
    p.copied = copy && from == 0 && have_prev ? frames : 0;
    if (k == frames) return;
    p.next_pos = k > from ? k - 1 : k;
    p.next_status = PS_CHANGED;
}

// One chunk: inputs into the module's buffers (and their statuses), queued
// changes, the module's process call or the held outputs, outputs out.
void Bridge::RunChunk(uint32_t offset, int32_t count) WB_NONBLOCKING {
    if (m_fresh) {
        // Text pins hear their (empty or restored) name once.
        for (const int i : m_text_ins) Queue(i, PS_CHANGED);
        m_file_changed = false;
    } else if (m_file_changed && m_bundle->file_pin >= 0) {
        Queue(m_bundle->file_pin, PS_CHANGED);
        m_file_changed = false;
    }
    // A sleeping module reads no input until a change wakes it.
    if (!m_asleep || m_queued != 0) {
        for (const int i : m_sample_ins) {
            PinRt &p = m_pins[static_cast<size_t>(i)];
            float *b = p.buffer.data();
            const float *x = p.src ? p.src + offset : nullptr;
            if (x && p.streaming) {
                if (offset == 0 && static_cast<uint32_t>(count) <= p.copied) {
                    // Copied by the scan.
                } else if (Bits(p.constant) == 0) {
                    std::memcpy(b, x, static_cast<size_t>(count) * sizeof(float));
                } else {
                    const float c = p.constant;
                    for (int32_t k = 0; k < count; ++k) b[k] = x[k] + c;
                }
                p.filled = 0;
                continue;
            }
            // Held for the whole chunk (chunks end where a status changes):
            // every sample is the first one.
            const float v = !x ? p.constant : Bits(p.constant) == 0 ? x[0] : x[0] + p.constant;
            const int32_t n = x ? count : m_block;
            p.copied = 0;
            if (p.filled >= n && p.fill_bits == Bits(v)) continue;
            Fill(b, static_cast<size_t>(n), v);
            p.filled = n;
            p.fill_bits = Bits(v);
        }
    }
    m_fresh = false;
    m_block_start = m_clock;
    Deliver();
    const bool processed = !m_asleep;
    if (processed) {
        if (m_kind == wb::host::Interface::TwoEntry) {
            Nonblocking(m_process)(static_cast<WBModuleStruct *>(m_record)->object, 0, count);
        } else {
            Nonblocking(static_cast<WBModuleStructV1 *>(m_record)->process)(m_record, 0, count);
        }
        for (const PortPin &o : m_signal_outs) {
            PinRt &p = m_pins[static_cast<size_t>(o.pin)];
            p.held = p.buffer[static_cast<size_t>(count - 1)];
        }
    }
    const bool held = m_asleep && !processed;
    for (const PortPin &o : m_signal_outs) {
        if (!m_port_data[o.port]) continue;
        // A sleeping module's outputs hold their last value.
        float *out = static_cast<float *>(m_port_data[o.port]) + offset;
        const PinRt &p = m_pins[static_cast<size_t>(o.pin)];
        if (held)
            Fill(out, static_cast<size_t>(count), p.held);
        else
            std::memcpy(out, p.buffer.data(), static_cast<size_t>(count) * sizeof(float));
    }
    for (const PortPin &o : m_value_outs)
        if (m_port_data[o.port])
            *static_cast<float *>(m_port_data[o.port]) =
                static_cast<float>(m_pins[static_cast<size_t>(o.pin)].value);
    m_clock += static_cast<uint32_t>(count);
    AdvanceTime(count);
}

void Bridge::Run(uint32_t frames) WB_NONBLOCKING {
    if (!m_ok) {
        Silence(frames);
        return;
    }
    m_ran = true;
    if (m_incoming_ready) {
        SetFile(m_incoming, std::strlen(m_incoming));
        m_incoming_ready = false;
    }
    ReadControls();
    const LV2_Atom_Sequence *seq =
        m_atom_in >= 0 && m_map
            ? static_cast<const LV2_Atom_Sequence *>(m_port_data[static_cast<size_t>(m_atom_in)])
            : nullptr;
    const LV2_Atom_Event *ev = seq ? lv2_atom_sequence_begin(&seq->body) : nullptr;
    auto ev_end = [&] { return !seq || lv2_atom_sequence_is_end(&seq->body, seq->atom.size, ev); };
    // The notify port: the host gives its capacity in the atom's size.
    LV2_Atom_Sequence *notify =
        m_atom_out >= 0
            ? static_cast<LV2_Atom_Sequence *>(m_port_data[static_cast<size_t>(m_atom_out)])
            : nullptr;
    const uint32_t notify_capacity = notify ? notify->atom.size : 0;
    if (notify && !StartSequence(notify, notify_capacity, m_urid.atom_Sequence)) notify = nullptr;
    for (const int i : m_sample_ins) {
        PinRt &p = m_pins[static_cast<size_t>(i)];
        p.src = p.signal_port >= 0
                    ? static_cast<const float *>(m_port_data[static_cast<size_t>(p.signal_port)])
                    : nullptr;
        if (p.src) {
            // A host may run in place: an output written may be this input.
            p.run_last = Bits(p.src[frames - 1]);
            // A moved control shifts a held signal: a change now.
            if (p.constant_changed && !p.streaming && p.has_last) Queue(i, PS_CHANGED);
            p.constant_changed = false;
            // An awake module reads a streaming input: copied while scanned.
            const bool copy = !m_asleep && p.streaming && Bits(p.constant) == 0 &&
                              frames <= static_cast<uint32_t>(m_block);
            NextEvent(p, 0, frames, copy ? p.buffer.data() : nullptr);
            continue;
        }
        p.constant_changed = false;
        const uint32_t b = Bits(p.constant);
        if (!p.has_last || p.streaming || b != p.last_bits) Queue(i, PS_CHANGED);
        p.streaming = false;
        p.has_last = true;
        p.last_bits = b;
        p.next_status = -1;
    }
    uint32_t done = 0;
    while (done < frames) {
        // Events at this frame (or late ones) first.
        while (!ev_end() && ev->time.frames <= static_cast<int64_t>(done)) {
            const LV2_Atom_Object *obj = reinterpret_cast<const LV2_Atom_Object *>(&ev->body);
            if (ev->body.type == m_urid.atom_Object || ev->body.type == m_urid.atom_Blank) {
                if (obj->body.otype == m_urid.time_Position) {
                    ApplyPosition(obj);
                } else if (obj->body.otype == m_urid.patch_Set && m_bundle->file_pin >= 0) {
                    const LV2_Atom *property = nullptr, *value = nullptr;
                    lv2_atom_object_get(obj, m_urid.patch_property, &property, m_urid.patch_value,
                                        &value, 0);
                    if (property && property->type == m_urid.atom_URID &&
                        reinterpret_cast<const LV2_Atom_URID *>(property)->body ==
                            m_urid.file_param &&
                        value && value->type == m_urid.atom_Path && value->size < kPathMax) {
                        // The worker hands the name back to this thread.
                        const char *name = static_cast<const char *>(LV2_ATOM_BODY_CONST(value));
                        if (m_schedule)
                            ScheduleWork(m_schedule, value->size, name);
                        else
                            SetFile(name, NameLength(name, value->size));
                    }
                } else if (obj->body.otype == m_urid.patch_Get) {
                    m_notify_file = true;
                }
            }
            ev = lv2_atom_sequence_next(ev);
        }
        uint32_t end = std::min(frames, done + static_cast<uint32_t>(m_block));
        if (!ev_end() && ev->time.frames > static_cast<int64_t>(done) &&
            ev->time.frames < static_cast<int64_t>(end))
            end = static_cast<uint32_t>(ev->time.frames);
        for (const int i : m_sample_ins) {
            PinRt &p = m_pins[static_cast<size_t>(i)];
            if (!p.src) continue;
            if (p.next_status >= 0 && p.next_pos == done) {
                Queue(i, p.next_status);
                p.streaming = p.next_status == PS_STREAMING;
                NextEvent(p, done + 1, frames);
            }
            if (p.next_status >= 0) end = std::min(end, p.next_pos);
        }
        RunChunk(done, static_cast<int32_t>(end - done));
        done = end;
    }
    for (const int i : m_sample_ins) {
        PinRt &p = m_pins[static_cast<size_t>(i)];
        if (!p.src) continue;
        p.last_bits = p.run_last;
        p.has_last = true;
        p.copied = 0;
        p.src = nullptr;
    }
    if (notify && m_notify_file && m_urid.file_param && NotifyFile(notify, notify_capacity))
        m_notify_file = false;
}

// The patch:Set that names the file: whole or not at
// all (false: no room this run).
bool Bridge::NotifyFile(LV2_Atom_Sequence *seq, uint32_t capacity) WB_NONBLOCKING {
    const uint32_t len = static_cast<uint32_t>(std::strlen(m_file));
    const uint32_t value_size = lv2_atom_pad_size(len + 1);
    const uint32_t object_size =
        static_cast<uint32_t>(sizeof(LV2_Atom_Object_Body) + sizeof(LV2_Atom_Property_Body) + 8 +
                              sizeof(LV2_Atom_Property_Body) + value_size);
    const uint32_t event_size = static_cast<uint32_t>(sizeof(LV2_Atom_Event)) + object_size;
    const uint32_t used = static_cast<uint32_t>(sizeof(LV2_Atom)) + seq->atom.size;
    if (used > capacity || capacity - used < event_size) return false;
    uint8_t *at = reinterpret_cast<uint8_t *>(seq) + used;
    std::memset(at, 0, event_size);
    auto *ev = reinterpret_cast<LV2_Atom_Event *>(at);
    ev->time.frames = 0;
    ev->body.size = object_size;
    ev->body.type = m_urid.atom_Object;
    auto *obj = reinterpret_cast<LV2_Atom_Object_Body *>(ev + 1);
    obj->otype = m_urid.patch_Set;
    auto *property = reinterpret_cast<LV2_Atom_Property_Body *>(obj + 1);
    property->key = m_urid.patch_property;
    property->value = {sizeof(LV2_URID), m_urid.atom_URID};
    std::memcpy(property + 1, &m_urid.file_param, sizeof(LV2_URID));
    auto *path =
        reinterpret_cast<LV2_Atom_Property_Body *>(reinterpret_cast<uint8_t *>(property + 1) + 8);
    path->key = m_urid.patch_value;
    path->value = {len + 1, m_urid.atom_Path};
    std::memcpy(path + 1, m_file, len); // the terminating zero is the memset's
    seq->atom.size += event_size;
    return true;
}

LV2_Worker_Status Bridge::Work(LV2_Worker_Respond_Function respond,
                               LV2_Worker_Respond_Handle handle, uint32_t size, const void *data) {
    // Off the audio thread: only the name travels; the module opens the
    // file itself when its pin hears of the change.
    if (!data || size == 0 || size > kPathMax) return LV2_WORKER_ERR_UNKNOWN;
    return respond(handle, size, data);
}

// In the host's run() context, between runs.
LV2_Worker_Status Bridge::WorkResponse(uint32_t size, const void *data) WB_NONBLOCKING {
    if (!data || size == 0 || size > kPathMax) return LV2_WORKER_ERR_UNKNOWN;
    SetFile(static_cast<const char *>(data), NameLength(static_cast<const char *>(data), size));
    return LV2_WORKER_SUCCESS;
}

// The State call's path features, where the host gives them.
void PathFeatures(const LV2_Feature *const *features, LV2_State_Map_Path **map_path,
                  LV2_State_Free_Path **free_path) {
    for (const LV2_Feature *const *f = features; f && *f; ++f) {
        if (!(*f)->URI || !(*f)->data) continue;
        if (!std::strcmp((*f)->URI, LV2_STATE__mapPath))
            *map_path = static_cast<LV2_State_Map_Path *>((*f)->data);
        if (!std::strcmp((*f)->URI, LV2_STATE__freePath))
            *free_path = static_cast<LV2_State_Free_Path *>((*f)->data);
    }
}

LV2_State_Status Bridge::Save(LV2_State_Store_Function store, LV2_State_Handle handle,
                              const LV2_Feature *const *features) {
    if (!m_map || !m_urid.file_param || !m_file[0]) return LV2_STATE_SUCCESS;
    LV2_State_Map_Path *map_path = nullptr;
    LV2_State_Free_Path *free_path = nullptr;
    PathFeatures(features, &map_path, &free_path);
    char *abstract = map_path && map_path->abstract_path
                         ? map_path->abstract_path(map_path->handle, m_file)
                         : nullptr;
    const char *path = abstract ? abstract : m_file;
    store(handle, m_urid.file_param, path, std::strlen(path) + 1, m_urid.atom_Path,
          LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
    if (abstract) {
        if (free_path && free_path->free_path)
            free_path->free_path(free_path->handle, abstract);
        else
            std::free(abstract);
    }
    return LV2_STATE_SUCCESS;
}

LV2_State_Status Bridge::Restore(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle,
                                 const LV2_Feature *const *features) {
    if (!m_map || !m_urid.file_param) return LV2_STATE_SUCCESS;
    size_t size = 0;
    uint32_t type = 0, flags = 0;
    const void *value = retrieve(handle, m_urid.file_param, &size, &type, &flags);
    if (!value || type != m_urid.atom_Path || size == 0) return LV2_STATE_SUCCESS;
    LV2_State_Map_Path *map_path = nullptr;
    LV2_State_Free_Path *free_path = nullptr;
    PathFeatures(features, &map_path, &free_path);
    std::string abstract(static_cast<const char *>(value),
                         strnlen(static_cast<const char *>(value), size));
    char *absolute = map_path && map_path->absolute_path
                         ? map_path->absolute_path(map_path->handle, abstract.c_str())
                         : nullptr;
    const char *path = absolute ? absolute : abstract.c_str();
    // Restore runs outside run() (instantiation class): the name is taken
    // over by the next run.
    const size_t len = std::min(std::strlen(path), kPathMax - 1);
    std::memcpy(m_incoming, path, len);
    m_incoming[len] = '\0';
    m_incoming_ready = true;
    if (absolute) {
        if (free_path && free_path->free_path)
            free_path->free_path(free_path->handle, absolute);
        else
            std::free(absolute);
    }
    return LV2_STATE_SUCCESS;
}

// ------------------------------------------------------------ LV2 entries

LV2_Handle Instantiate(const LV2_Descriptor *descriptor, double rate, const char *bundle_path,
                       const LV2_Feature *const *features) {
    Bundle &bundle = TheBundle();
    const PluginLayout *layout = nullptr;
    for (const PluginLayout &s : bundle.plugins)
        if (descriptor && descriptor->URI && s.uri == descriptor->URI) layout = &s;
    if (!layout) return nullptr; // not one of ours: nothing to run at all
    auto *b = new (std::nothrow) Bridge();
    if (!b) return nullptr;
    // A module that fails to load still gives the host an instance (some
    // hosts crash on NULL): it outputs silence and says why in the log.
    b->Init(bundle, *layout, rate, bundle_path, features);
    return b;
}

// Audio class too: hosts connect ports between runs on their audio thread.
void ConnectPort(LV2_Handle h, uint32_t port, void *data) WB_NONBLOCKING {
    if (h) static_cast<Bridge *>(h)->Connect(port, data);
}
void Activate(LV2_Handle h) {
    if (h) static_cast<Bridge *>(h)->Activate();
}
#ifdef WB_LV2_FLOOR
constexpr bool kFloor = true; // scripts/lv2bench.sh's floor: the host's own cost of a run
#else
constexpr bool kFloor = false;
#endif
void Run(LV2_Handle h, uint32_t frames) WB_NONBLOCKING {
    if (!kFloor && h && frames) static_cast<Bridge *>(h)->Run(frames);
}
void Deactivate(LV2_Handle h) {
    if (h) static_cast<Bridge *>(h)->Deactivate();
}
void Cleanup(LV2_Handle h) { delete static_cast<Bridge *>(h); }

LV2_Worker_Status WorkEntry(LV2_Handle h, LV2_Worker_Respond_Function respond,
                            LV2_Worker_Respond_Handle handle, uint32_t size, const void *data) {
    return h && respond ? static_cast<Bridge *>(h)->Work(respond, handle, size, data)
                        : LV2_WORKER_ERR_UNKNOWN;
}
LV2_Worker_Status WorkResponseEntry(LV2_Handle h, uint32_t size, const void *data) WB_NONBLOCKING {
    return h ? static_cast<Bridge *>(h)->WorkResponse(size, data) : LV2_WORKER_ERR_UNKNOWN;
}
LV2_State_Status SaveEntry(LV2_Handle h, LV2_State_Store_Function store, LV2_State_Handle handle,
                           uint32_t, const LV2_Feature *const *features) {
    return h && store ? static_cast<Bridge *>(h)->Save(store, handle, features)
                      : LV2_STATE_ERR_UNKNOWN;
}
LV2_State_Status RestoreEntry(LV2_Handle h, LV2_State_Retrieve_Function retrieve,
                              LV2_State_Handle handle, uint32_t,
                              const LV2_Feature *const *features) {
    return h && retrieve ? static_cast<Bridge *>(h)->Restore(retrieve, handle, features)
                         : LV2_STATE_ERR_UNKNOWN;
}

const void *ExtensionData(const char *uri) {
    static const LV2_Worker_Interface worker = {WorkEntry, WorkResponseEntry, nullptr};
    static const LV2_State_Interface state = {SaveEntry, RestoreEntry};
    if (!uri || TheBundle().file_pin < 0) return nullptr;
    if (!std::strcmp(uri, LV2_WORKER__interface)) return &worker;
    if (!std::strcmp(uri, LV2_STATE__interface)) return &state;
    return nullptr;
}

} // namespace

LV2_SYMBOL_EXPORT const LV2_Descriptor *lv2_descriptor(uint32_t index) {
    Bundle &bundle = TheBundle();
    return index < bundle.descriptors.size() ? &bundle.descriptors[index] : nullptr;
}
