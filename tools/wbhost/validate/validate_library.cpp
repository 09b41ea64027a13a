// The checks of the library as a host holds it: that it starts at all
// (and within a short time), that its description stays put, that it
// leaves the buffers it is handed as they were outside its outputs, that
// it loads and unloads again and again without leaking, and that its GUI
// record is laid out and answers as the interface says.
#include "validate/validate.h"

#include "common/os.h"
#include "script.h"
#include "validate/validate_script.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>

namespace wb::cli {

namespace {

using wb::host::Instance;
using wb::host::Library;

std::unique_ptr<Library> LoadOrThrow(const Context &c) {
    std::string error;
    auto lib = Library::Load(c.path, &error);
    if (!lib) throw std::runtime_error(error);
    return lib;
}

WBDispatcher DispatcherOf(const Instance &inst) {
    return inst.kind() == wb::host::Interface::TwoEntry
               ? static_cast<WBModuleStruct *>(inst.record())->dispatcher
               : static_cast<WBModuleStructV1 *>(inst.record())->dispatcher;
}

void Step(const char *what) {
    std::fprintf(stderr, "%s%s\n", kStepMark, what);
    std::fflush(stderr);
}

std::string Quoted(const std::string &s) { return "\"" + s + "\""; }

std::string Number(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", v);
    return b;
}

// --------------------------------------------------------------- startup

Result CheckStartup(Context &c) {
    Step("loading the library");
    std::string error;
    auto lib = Library::Load(c.path, &error);
    if (!lib) return Fail("cannot load: " + error);
    Step("reading its description");
    wb::host::ModuleInfo info;
    if (!Describe(*lib, &info, &error)) return Fail(error);
    Step("making an instance");
    wb::host::InstanceOptions o;
    o.block_size = 64;
    auto inst = Instance::Create(*lib, o, &error);
    if (!inst) return Fail(error);
    wb::host::ConnectAll(*inst, c.wav);
    Step("opening an instance (MD_OPEN)");
    inst->Open();
    Step("closing the instance (MD_CLOSE)");
    inst.reset();
    Step("unloading the library");
    lib.reset();
    return {};
}

// A library that hangs at once must not hold the run up for long.
unsigned StartupLimit(int level) { return static_cast<unsigned>(10 + 3 * level); }

// ---------------------------------------------------- stable description

std::string ModuleText(const wb::host::ModuleInfo &m) {
    return "name " + Quoted(m.name) + ", id " + Quoted(m.id) + ", about " + Quoted(m.about) +
           ", sdk_version " + std::to_string(m.sdk_version);
}

// One pin's answer, every field; the variable's address only when asked
// (it differs from instance to instance).
std::string PinText(const wb::host::PinDecl &d, bool variable) {
    std::ostringstream s;
    s << "name " << Quoted(d.name) << ", direction " << d.direction << ", data type " << d.datatype
      << ", default " << (d.has_default ? Quoted(d.default_value) : std::string("(none)"))
      << ", list " << (d.has_list ? Quoted(d.list_text) : std::string("(none)")) << ", flags 0x"
      << std::hex << d.flags;
    if (variable) s << ", variable " << d.variable;
    return s.str();
}

// "" when both walks of the pin table answer alike.
std::string TableDifference(const std::vector<wb::host::PinDecl> &a,
                            const std::vector<wb::host::PinDecl> &b, bool variable) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const std::string x = PinText(a[i], variable), y = PinText(b[i], variable);
        if (x != y) return "pin " + std::to_string(i) + " answered " + x + ", then " + y;
    }
    if (a.size() != b.size())
        return "the pin table had " + std::to_string(a.size()) + " pins, then " +
               std::to_string(b.size());
    return "";
}

wb::host::ModuleInfo Properties(Library &lib, Instance &inst) {
    WBModuleProperties p{};
    const bool ok = lib.kind() == wb::host::Interface::TwoEntry
                        ? lib.get_module_properties(0, &p) != 0
                        : inst.Dispatch(MD_GET_MODULE_PROPERTIES, 0, 0, &p) != 0;
    wb::host::ModuleInfo m;
    auto text = [](const char *t) { return t ? std::string(t) : std::string("(null)"); };
    m.name = ok ? text(p.name) : "(no answer)";
    m.id = ok ? text(p.id) : "";
    m.about = ok ? text(p.about) : "";
    m.sdk_version = ok ? static_cast<int32_t>(p.sdk_version) : 0;
    return m;
}

Result CheckStableDescription(Context &c) {
    auto lib = LoadOrThrow(c);
    std::string error;
    auto first = Instance::Create(*lib, {}, &error);
    if (!first) return Fail(error);
    const auto table = first->declarations(); // the walk Create made
    const std::string module = ModuleText(Properties(*lib, *first));
    auto compare = [&](Instance &inst, const std::string &when, bool same_instance) -> Result {
        const std::string m = ModuleText(Properties(*lib, inst));
        if (m != module) return Fail("module properties " + when + ": " + module + ", then " + m);
        const auto again = wb::host::ReadPinTable(DispatcherOf(inst), inst.record());
        const std::string d = TableDifference(table, again, same_instance);
        if (!d.empty()) return Fail(when + ": " + d);
        return {};
    };
    // The same instance asked again, several times, before and after
    // MD_OPEN; then instances made later, and one made while others live.
    for (int round = 0; round < 1 + c.level; ++round) {
        Result r = compare(*first, "asked twice", true);
        if (r.outcome != Outcome::Passed) return r;
    }
    first->Open();
    Result r = compare(*first, "asked again after MD_OPEN", true);
    if (r.outcome != Outcome::Passed) return r;
    for (int i = 0; i < 2 + c.level / 2; ++i) {
        auto other = Instance::Create(*lib, {}, &error);
        if (!other) return Fail(error);
        const std::string d = TableDifference(table, other->declarations(), false);
        if (!d.empty()) return Fail("another instance: " + d);
        r = compare(*other, "asked of another instance", false);
        if (r.outcome != Outcome::Passed) return r;
    }
    return {};
}

// ------------------------------------------- inputs and buffer bounds

constexpr size_t kGuard = 64;           // samples before and after every buffer
constexpr uint32_t kMark = 0x7FBADBADu; // a NaN no arithmetic makes

bool Marked(const float &v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    return bits == kMark;
}

struct Guarded {
    std::vector<float> memory;
    explicit Guarded(int32_t block) : memory(static_cast<size_t>(block) + 2 * kGuard) {}
    float *data() { return memory.data() + kGuard; }
    void Mark() {
        float mark;
        std::memcpy(&mark, &kMark, sizeof mark);
        std::fill(memory.begin(), memory.begin() + kGuard, mark);
        std::fill(memory.end() - kGuard, memory.end(), mark);
    }
};

struct Findings {
    std::string input_written; // first input sample a module changed
    std::string outside;       // first write outside a buffer
};

std::string Where(float rate, int32_t block, bool cut, int b) {
    return "block " + std::to_string(b) + " of " + std::to_string(block) + " samples at " +
           std::to_string(static_cast<int>(rate)) + " Hz" + (cut ? ", cut into pieces" : "");
}

// Runs instances whose every sample pin has a guarded buffer of the
// validator's own, with random inputs and events, and looks after every
// block at the inputs and at the guards.  Stops at the first finding of
// the kind asked for.
Findings GuardedRuns(Context &c, bool inputs) {
    auto lib = LoadOrThrow(c);
    std::mt19937 rng(c.seed ^ 0xB0FFu);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<int32_t> blocks = {1, 7, 64, 333, 1024};
    if (c.level >= 5) blocks.push_back(4096);
    Findings found;
    for (float rate : {44100.0f, 96000.0f}) {
        for (int32_t block : blocks) {
            for (bool cut : {false, true}) {
                wb::host::InstanceOptions o;
                o.sample_rate = rate;
                o.block_size = block;
                o.cut_seed = cut ? static_cast<uint32_t>(rng() | 1u) : 0u;
                std::string error;
                auto inst = Instance::Create(*lib, o, &error);
                if (!inst) throw std::runtime_error(error);
                WBTimeInfo ti = wb::host::PlayingTransport(120);
                inst->SetTimeInfo(&ti);
                wb::host::ConnectAll(*inst, c.wav);
                const auto &decls = inst->declarations();
                std::vector<std::unique_ptr<Guarded>> buffers(decls.size());
                for (const auto &d : decls) {
                    if (d.datatype != DT_FSAMPLE) continue;
                    buffers[static_cast<size_t>(d.index)] = std::make_unique<Guarded>(block);
                    const float *own = inst->buffer(d.index);
                    std::copy(own, own + block, buffers[static_cast<size_t>(d.index)]->data());
                    inst->AliasBuffer(d.index, buffers[static_cast<size_t>(d.index)]->data());
                }
                inst->Open();
                std::vector<float> given(static_cast<size_t>(block));
                std::vector<std::vector<float>> inputs_given(decls.size());
                for (int b = 0; b < 2 + c.level; ++b) {
                    for (const auto &d : decls) {
                        Guarded *g = buffers[static_cast<size_t>(d.index)].get();
                        if (g) g->Mark();
                        if (d.direction != DR_IN) continue;
                        if (g) {
                            const auto [lo, hi] = InputVolts(d);
                            const bool steady = rng() % 2;
                            float v = static_cast<float>(lo + (hi - lo) * unit(rng)) / 10.0f;
                            float *buf = g->data();
                            for (int32_t k = 0; k < block; ++k) {
                                if (!steady)
                                    v = static_cast<float>(lo + (hi - lo) * unit(rng)) / 10.0f;
                                buf[k] = v;
                            }
                            inputs_given[static_cast<size_t>(d.index)].assign(buf, buf + block);
                        }
                        if (rng() % 3 != 0) continue;
                        const uint32_t at =
                            inst->clock() +
                            static_cast<uint32_t>(rng() % static_cast<uint32_t>(block));
                        const auto status = static_cast<int32_t>(rng() % 3);
                        if (d.datatype == DT_ENUM || d.datatype == DT_BOOL ||
                            d.datatype == DT_INT) {
                            const auto items = wb::host::EnumItems(d.list_text);
                            inst->QueueValue(d.index,
                                             items.empty() ? 0 : items[rng() % items.size()].first,
                                             at, status);
                        } else if (d.datatype == DT_FSAMPLE) {
                            inst->QueueStatus(d.index, status, at);
                        }
                    }
                    inst->ClearLog();
                    inst->Run(block);
                    for (const auto &d : decls) {
                        Guarded *g = buffers[static_cast<size_t>(d.index)].get();
                        if (!g) continue;
                        const std::string pin =
                            (d.direction == DR_IN ? "input " : "output ") + Quoted(d.name);
                        if (inputs && d.direction == DR_IN) {
                            const auto &was = inputs_given[static_cast<size_t>(d.index)];
                            for (int32_t k = 0; k < block; ++k) {
                                const float now = g->data()[k];
                                if (std::memcmp(&now, &was[static_cast<size_t>(k)], sizeof now) ==
                                    0)
                                    continue;
                                found.input_written =
                                    pin + " was written, first at sample " + std::to_string(k) +
                                    " (" + Number(was[static_cast<size_t>(k)]) + " became " +
                                    Number(now) + "), in " + Where(rate, block, cut, b);
                                return found;
                            }
                        }
                        if (inputs) continue;
                        // The nearest stray write on each side.
                        for (size_t k = 1; k <= kGuard; ++k) {
                            if (!Marked(g->data()[-static_cast<std::ptrdiff_t>(k)])) {
                                found.outside = pin + " written before its buffer, at offset -" +
                                                std::to_string(k) + ", in " +
                                                Where(rate, block, cut, b);
                                return found;
                            }
                        }
                        for (size_t k = 0; k < kGuard; ++k) {
                            if (!Marked(g->data()[static_cast<size_t>(block) + k])) {
                                found.outside = pin + " written after its buffer, at offset " +
                                                std::to_string(static_cast<size_t>(block) + k) +
                                                " (" + std::to_string(k + 1) + " past its " +
                                                std::to_string(block) + " samples), in " +
                                                Where(rate, block, cut, b);
                                return found;
                            }
                        }
                    }
                }
            }
        }
    }
    return found;
}

Result CheckInputsUntouched(Context &c) {
    const Findings f = GuardedRuns(c, true);
    return f.input_written.empty() ? Result{} : Fail(f.input_written);
}

Result CheckBufferBounds(Context &c) {
    const Findings f = GuardedRuns(c, false);
    return f.outside.empty() ? Result{} : Fail(f.outside);
}

// ------------------------------------------------------- load and unload

// Heap growth over the second half of a check's rounds that counts as a
// leak (the first half fills the loader's and the C library's caches; a
// leak grows with every round).
constexpr int64_t kLeakSlack = 1024;

Result CheckLoadUnload(Context &c) {
    const int rounds = 6 + 6 * c.level;
    wb::host::ScriptOptions so;
    so.block = 256;
    so.blocks = 8;
    so.seed = c.seed;
    so.wav = c.wav;
    wb::host::ScriptResult first;
    wb::host::ModuleInfo described;
    int64_t settled = -1, last = -1;
#ifdef _WIN32
    // Each real load and unload of a DLL there leaves the heap larger by
    // tens of kilobytes whatever the library does (the loader's and the
    // runtime's own): the library stays loaded underneath, so that what is
    // measured is what its instances and scripts leave.
    const auto underneath = LoadOrThrow(c);
#endif
    for (int round = 0; round < rounds; ++round) {
        {
            auto lib = LoadOrThrow(c);
            wb::host::ModuleInfo info;
            std::string error;
            if (!Describe(*lib, &info, &error))
                return Fail("load " + std::to_string(round + 1) + ": " + error);
            std::vector<std::unique_ptr<Instance>> others;
            for (int i = 0; i < 3; ++i) {
                auto inst = Instance::Create(*lib, {}, &error);
                if (!inst) return Fail("load " + std::to_string(round + 1) + ": " + error);
                if (i % 2) inst->Open();
                others.push_back(std::move(inst));
            }
            const auto r = wb::host::RunScript(*lib, so);
            if (!r.ok) return Fail("load " + std::to_string(round + 1) + ": " + r.error);
            others.clear();
            if (round == 0) {
                first = r;
                described = info;
            } else {
                const std::string was = ModuleText(described), now = ModuleText(info);
                if (was != now)
                    return Fail("load " + std::to_string(round + 1) + " describes the module as " +
                                now + ", the first as " + was);
                const std::string d = TableDifference(described.pins, info.pins, false);
                if (!d.empty()) return Fail("load " + std::to_string(round + 1) + ": " + d);
                if (!(r == first))
                    return Fail("load " + std::to_string(round + 1) +
                                " renders a script differently from the first (" +
                                (r.output_hash != first.output_hash ? "outputs" : "statuses") +
                                ")");
            }
        } // instances closed, library unloaded
        last = os::HeapInUse();
        if (round == rounds / 2 - 1) settled = last;
    }
    if (settled >= 0 && last >= 0 && last - settled > kLeakSlack)
        return Fail(std::to_string(last - settled) + " bytes more of the heap in use after " +
                    std::to_string(rounds) + " loads than after " + std::to_string(rounds / 2) +
                    " (" + std::to_string((last - settled) / (rounds - rounds / 2)) +
                    " a load, each with 3 instances made and destroyed and a script rendered)");
    return Result{Outcome::Passed, settled < 0 ? "heap use not measured here" : "", ""};
}

// ------------------------------------------------------------ GUI side

intptr_t GuiHost(void *, int32_t, int32_t, intptr_t, void *, float) { return 0; }

Result CheckGui(Context &c) {
    auto lib = LoadOrThrow(c);
    if (lib->kind() == wb::host::Interface::MainEntry)
        return Result{Outcome::Passed, "a main-entry library has no GUI record", ""};
    int tag = 0;
    void *const host_data = &tag;
    const int rounds = 40 + 20 * c.level;
    int64_t settled = -1;
    for (int round = 0; round < rounds; ++round) {
        void *record = lib->make_module(0, 2, &GuiHost, host_data);
        if (!record) {
            if (round == 0)
                return Result{Outcome::Passed, "no GUI class (type 2 answers null)", ""};
            return Fail("makeModule type 2 answered a record, then null at call " +
                        std::to_string(round + 1));
        }
        auto *g = static_cast<WBGuiStruct *>(record);
        char b[160];
        if (static_cast<uint32_t>(g->magic) != WB_GUI_MAGIC) {
            std::snprintf(b, sizeof b, "the GUI record's magic is 0x%08X, not 0x%08X",
                          static_cast<unsigned>(g->magic), WB_GUI_MAGIC);
            return Fail(b);
        }
        if (static_cast<uint32_t>(g->version) != 1)
            return Fail("the GUI record's version is " +
                        std::to_string(static_cast<uint32_t>(g->version)) + ", not 1");
        if (!g->dispatcher) return Fail("the GUI record has no dispatcher");
        if (g->host_data != host_data)
            return Fail("the GUI record's host_data is not makeModule's fourth argument");
        if (!g->object) return Fail("the GUI record names no object");
        for (int w = 0; w < 5; ++w)
            if (g->reserved5[w] != 0)
                return Fail("the GUI record's reserved word " + std::to_string(5 + w) + " is " +
                            std::to_string(g->reserved5[w]) + ", not 0");
        const WBDispatcher dispatch = g->dispatcher;
        intptr_t scratch[16] = {};
        struct Call {
            int32_t opcode, index;
        };
        for (const Call call :
             {Call{0, 0}, Call{0, 1}, Call{2, 3}, Call{3, 1}, Call{4, 2}, Call{5, 3}, Call{6, 4},
              Call{7, 5}, Call{8, 0}, Call{9, 0}, Call{11, 6}, Call{12, 7}, Call{13, 0},
              Call{99, 0}, Call{-1, 0}, Call{0x7FFFFFFF, 0}, Call{10, 0}}) {
            const intptr_t answer = dispatch(record, call.opcode, call.index, 5, scratch, 0.5f);
            const bool ok = call.opcode == 10 ? answer == 0 || answer == 1 : answer == 0;
            if (!ok)
                return Fail("GUI opcode " + std::to_string(call.opcode) + " answers " +
                            std::to_string(answer) + ", not " +
                            (call.opcode == 10 ? "0 or 1" : "0"));
        }
        const intptr_t closed = dispatch(record, WB_GUI_CLOSE, 0, 0, nullptr, 0.0f);
        if (closed != 1)
            return Fail("GUI opcode 1 (close) answers " + std::to_string(closed) + ", not 1");
        if (round == rounds / 2 - 1) settled = os::HeapInUse();
    }
    const int64_t last = os::HeapInUse();
    if (settled >= 0 && last >= 0 && last - settled > kLeakSlack)
        return Fail(std::to_string(last - settled) + " bytes more of the heap in use after " +
                    std::to_string(rounds) + " GUI objects made and closed than after " +
                    std::to_string(rounds / 2) + ": closing does not destroy the object");
    return {};
}

} // namespace

const Check &StartupCheck() {
    static const Check check{"startup",
                             "loads, describes itself, makes, opens and closes an instance within "
                             "a short time (a crash, a hang or an exit fails, and no "
                             "other check runs)",
                             CheckStartup, StartupLimit};
    return check;
}

const std::vector<Check> &LibraryChecks() {
    static const std::vector<Check> checks = {
        {"stable-description",
         "module properties, pin properties, enum items and names answer the same when asked "
         "again, after MD_OPEN and of other instances",
         CheckStableDescription},
        {"inputs-untouched", "no sample of an input buffer changes in a process call",
         CheckInputsUntouched},
        {"buffer-bounds",
         "nothing is written in the 64 samples before or after any buffer handed over",
         CheckBufferBounds},
        {"load-unload",
         "loaded and unloaded many times, with instances in between: the same description and "
         "output each time, and no heap growth",
         CheckLoadUnload},
        {"gui-record",
         "makeModule type 2: null, or a GUI record laid out as the interface says whose "
         "dispatcher answers every GUI opcode as it should and closes without a leak",
         CheckGui},
    };
    return checks;
}

} // namespace wb::cli
