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

// What the first instance answered when first asked.
struct FirstAnswer {
    wb::host::Library &lib;
    const std::string &module;
    const std::vector<wb::host::PinDecl> &table;
};

// `inst` asked again answers as the first did.
Result SameAnswer(const FirstAnswer &was, Instance &inst, const std::string &when,
                  bool same_instance) {
    const std::string m = ModuleText(Properties(was.lib, inst));
    if (m != was.module)
        return Fail("module properties " + when + ": " + was.module + ", then " + m);
    const auto again = wb::host::ReadPinTable(DispatcherOf(inst), inst.record());
    const std::string d = TableDifference(was.table, again, same_instance);
    if (!d.empty()) return Fail(when + ": " + d);
    return {};
}

Result CheckStableDescription(Context &c) {
    auto lib = LoadOrThrow(c);
    std::string error;
    auto first = Instance::Create(*lib, {}, &error);
    if (!first) return Fail(error);
    const auto table = first->declarations(); // the walk Create made
    const std::string module = ModuleText(Properties(*lib, *first));
    const FirstAnswer was{*lib, module, table};
    // The same instance asked again, several times, before and after
    // MD_OPEN; then instances made later, and one made while others live.
    for (int round = 0; round < 1 + c.level; ++round) {
        Result r = SameAnswer(was, *first, "asked twice", true);
        if (r.outcome != Outcome::Passed) return r;
    }
    first->Open();
    Result r = SameAnswer(was, *first, "asked again after MD_OPEN", true);
    if (r.outcome != Outcome::Passed) return r;
    for (int i = 0; i < 2 + c.level / 2; ++i) {
        auto other = Instance::Create(*lib, {}, &error);
        if (!other) return Fail(error);
        const std::string d = TableDifference(table, other->declarations(), false);
        if (!d.empty()) return Fail("another instance: " + d);
        r = SameAnswer(was, *other, "asked of another instance", false);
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
    const float *data() const { return memory.data() + kGuard; }
    void Mark() {
        float mark;
        std::memcpy(&mark, &kMark, sizeof mark);
        std::fill(memory.begin(), memory.begin() + kGuard, mark);
        std::fill(memory.end() - kGuard, memory.end(), mark);
    }
};

std::string Where(float rate, int32_t block, bool cut, int b) {
    return "block " + std::to_string(b) + " of " + std::to_string(block) + " samples at " +
           std::to_string(static_cast<int>(rate)) + " Hz" + (cut ? ", cut into pieces" : "");
}

// One instance whose every sample pin has a guarded buffer of the
// validator's own, and what it was given.
class GuardedInstance {
public:
    GuardedInstance(wb::host::Library &lib, const Context &c, float rate, int32_t block,
                    uint32_t cut_seed)
        : m_block(block) {
        wb::host::InstanceOptions o;
        o.sample_rate = rate;
        o.block_size = block;
        o.cut_seed = cut_seed;
        std::string error;
        m_inst = Instance::Create(lib, o, &error);
        if (!m_inst) throw std::runtime_error(error);
        m_ti = wb::host::PlayingTransport(120);
        m_inst->SetTimeInfo(&m_ti);
        wb::host::ConnectAll(*m_inst, c.wav);
        const auto &decls = m_inst->declarations();
        m_buffers.resize(decls.size());
        m_given.resize(decls.size());
        for (const auto &d : decls) {
            if (d.datatype != DT_FSAMPLE) continue;
            auto &g = m_buffers[static_cast<size_t>(d.index)];
            g = std::make_unique<Guarded>(block);
            const float *own = m_inst->buffer(d.index);
            std::copy(own, own + block, g->data());
            m_inst->AliasBuffer(d.index, g->data());
        }
        m_inst->Open();
    }

    // Every guard marked, random inputs and events, and the block run.
    void Block(std::mt19937 &rng) {
        for (const auto &d : m_inst->declarations()) {
            Guarded *g = m_buffers[static_cast<size_t>(d.index)].get();
            if (g) g->Mark();
            if (d.direction != DR_IN) continue;
            if (g) Fill(d, g, rng);
            Event(d, rng);
        }
        m_inst->ClearLog();
        m_inst->Run(m_block);
    }

    // The first input sample the module changed, or "".
    std::string InputWritten(const std::string &where) const {
        for (const auto &d : m_inst->declarations()) {
            const Guarded *g = m_buffers[static_cast<size_t>(d.index)].get();
            if (!g || d.direction != DR_IN) continue;
            const auto &was = m_given[static_cast<size_t>(d.index)];
            for (int32_t k = 0; k < m_block; ++k) {
                const float now = g->data()[k];
                if (std::memcmp(&now, &was[static_cast<size_t>(k)], sizeof now) == 0) continue;
                return PinName(d) + " was written, first at sample " + std::to_string(k) + " (" +
                       Number(was[static_cast<size_t>(k)]) + " became " + Number(now) + "), in " +
                       where;
            }
        }
        return "";
    }

    // The first write outside a buffer, the nearest on each side, or "".
    std::string Outside(const std::string &where) const {
        for (const auto &d : m_inst->declarations()) {
            const Guarded *g = m_buffers[static_cast<size_t>(d.index)].get();
            if (!g) continue;
            for (size_t k = 1; k <= kGuard; ++k)
                if (!Marked(g->data()[-static_cast<std::ptrdiff_t>(k)]))
                    return PinName(d) + " written before its buffer, at offset -" +
                           std::to_string(k) + ", in " + where;
            const auto block = static_cast<size_t>(m_block);
            for (size_t k = 0; k < kGuard; ++k)
                if (!Marked(g->data()[block + k]))
                    return PinName(d) + " written after its buffer, at offset " +
                           std::to_string(block + k) + " (" + std::to_string(k + 1) + " past its " +
                           std::to_string(m_block) + " samples), in " + where;
        }
        return "";
    }

private:
    static std::string PinName(const wb::host::PinDecl &d) {
        return (d.direction == DR_IN ? "input " : "output ") + Quoted(d.name);
    }
    // Steady or changing at every sample, within the input's range.
    void Fill(const wb::host::PinDecl &d, Guarded *g, std::mt19937 &rng) {
        std::uniform_real_distribution<float> unit(0.0f, 1.0f);
        const auto [lo, hi] = InputVolts(d);
        const bool steady = rng() % 2;
        float v = static_cast<float>(lo + (hi - lo) * unit(rng)) / 10.0f;
        float *buf = g->data();
        for (int32_t k = 0; k < m_block; ++k) {
            if (!steady) v = static_cast<float>(lo + (hi - lo) * unit(rng)) / 10.0f;
            buf[k] = v;
        }
        m_given[static_cast<size_t>(d.index)].assign(buf, buf + m_block);
    }
    // Now and then an event at a random clock inside the block.
    void Event(const wb::host::PinDecl &d, std::mt19937 &rng) {
        if (rng() % 3 != 0) return;
        const uint32_t at =
            m_inst->clock() + static_cast<uint32_t>(rng() % static_cast<uint32_t>(m_block));
        const auto status = static_cast<int32_t>(rng() % 3);
        if (d.datatype == DT_ENUM || d.datatype == DT_BOOL || d.datatype == DT_INT) {
            const auto items = wb::host::EnumItems(d.list_text);
            m_inst->QueueValue(d.index, items.empty() ? 0 : items[rng() % items.size()].first, at,
                               status);
        } else if (d.datatype == DT_FSAMPLE) {
            m_inst->QueueStatus(d.index, status, at);
        }
    }

    int32_t m_block;
    std::unique_ptr<Instance> m_inst;
    WBTimeInfo m_ti{};
    std::vector<std::unique_ptr<Guarded>> m_buffers;
    std::vector<std::vector<float>> m_given;
};

// Runs guarded instances at two rates, every block size, whole and cut
// into pieces, with random inputs and events, and looks after every block
// at the inputs (`inputs`) or at the guards.  Stops at the first finding.
std::string GuardedRuns(Context &c, bool inputs) {
    auto lib = LoadOrThrow(c);
    std::mt19937 rng(c.seed ^ 0xB0FFu);
    std::vector<int32_t> blocks = {1, 7, 64, 333, 1024};
    if (c.level >= 5) blocks.push_back(4096);
    for (float rate : {44100.0f, 96000.0f})
        for (int32_t block : blocks)
            for (bool cut : {false, true}) {
                GuardedInstance g(*lib, c, rate, block,
                                  cut ? static_cast<uint32_t>(rng() | 1u) : 0u);
                for (int b = 0; b < 2 + c.level; ++b) {
                    g.Block(rng);
                    const std::string where = Where(rate, block, cut, b);
                    const std::string found = inputs ? g.InputWritten(where) : g.Outside(where);
                    if (!found.empty()) return found;
                }
            }
    return "";
}

Result CheckInputsUntouched(Context &c) {
    const std::string found = GuardedRuns(c, true);
    return found.empty() ? Result{} : Fail(found);
}

Result CheckBufferBounds(Context &c) {
    const std::string found = GuardedRuns(c, false);
    return found.empty() ? Result{} : Fail(found);
}

// ------------------------------------------------------- load and unload

// Heap growth over the second half of a check's rounds that counts as a
// leak (the first half fills the loader's and the C library's caches; a
// leak grows with every round).
constexpr int64_t kLeakSlack = 1024;

// What the first load described and rendered, for the loads after it.
struct FirstLoad {
    wb::host::ScriptResult script;
    wb::host::ModuleInfo info;
};

// One load: described, three instances made (every other one opened), a
// script rendered, then the instances closed and the library unloaded;
// after the first, compared with it.  What went wrong, or "".
std::string OneLoad(const Context &c, const wb::host::ScriptOptions &so, int round,
                    FirstLoad *first) {
    const std::string load = "load " + std::to_string(round + 1);
    auto lib = LoadOrThrow(c);
    wb::host::ModuleInfo info;
    std::string error;
    if (!Describe(*lib, &info, &error)) return load + ": " + error;
    std::vector<std::unique_ptr<Instance>> others;
    for (int i = 0; i < 3; ++i) {
        auto inst = Instance::Create(*lib, {}, &error);
        if (!inst) return load + ": " + error;
        if (i % 2) inst->Open();
        others.push_back(std::move(inst));
    }
    const auto r = wb::host::RunScript(*lib, so);
    if (!r.ok) return load + ": " + r.error;
    others.clear();
    if (round == 0) {
        first->script = r;
        first->info = info;
        return "";
    }
    const std::string was = ModuleText(first->info), now = ModuleText(info);
    if (was != now) return load + " describes the module as " + now + ", the first as " + was;
    const std::string d = TableDifference(first->info.pins, info.pins, false);
    if (!d.empty()) return load + ": " + d;
    if (!(r == first->script))
        return load + " renders a script differently from the first (" +
               (r.output_hash != first->script.output_hash ? "outputs" : "statuses") + ")";
    return "";
}

Result CheckLoadUnload(Context &c) {
    const int rounds = 6 + 6 * c.level;
    wb::host::ScriptOptions so;
    so.block = 256;
    so.blocks = 8;
    so.seed = c.seed;
    so.wav = c.wav;
    FirstLoad first;
    int64_t settled = -1, last = -1;
#ifdef _WIN32
    // Each real load and unload of a DLL there leaves the heap larger by
    // tens of kilobytes whatever the library does (the loader's and the
    // runtime's own): the library stays loaded underneath, so that what is
    // measured is what its instances and scripts leave.
    const auto underneath = LoadOrThrow(c);
#endif
    for (int round = 0; round < rounds; ++round) {
        if (const std::string problem = OneLoad(c, so, round, &first); !problem.empty())
            return Fail(problem);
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

// What is wrong with a GUI record's fixed fields, or "".
std::string GuiRecordProblem(const WBGuiStruct &g, void *host_data) {
    if (static_cast<uint32_t>(g.magic) != WB_GUI_MAGIC) {
        char b[160];
        std::snprintf(b, sizeof b, "the GUI record's magic is 0x%08X, not 0x%08X",
                      static_cast<unsigned>(g.magic), WB_GUI_MAGIC);
        return b;
    }
    if (static_cast<uint32_t>(g.version) != 1)
        return "the GUI record's version is " + std::to_string(static_cast<uint32_t>(g.version)) +
               ", not 1";
    if (!g.dispatcher) return "the GUI record has no dispatcher";
    if (g.host_data != host_data)
        return "the GUI record's host_data is not makeModule's fourth argument";
    if (!g.object) return "the GUI record names no object";
    for (int w = 0; w < 5; ++w)
        if (g.reserved5[w] != 0)
            return "the GUI record's reserved word " + std::to_string(5 + w) + " is " +
                   std::to_string(g.reserved5[w]) + ", not 0";
    return "";
}

// Every GUI opcode but close, known and unknown, answers 0 (opcode 10: 0
// or 1); else what one answered.
std::string GuiCallsProblem(void *record, WBDispatcher dispatch) {
    intptr_t scratch[16] = {};
    struct Call {
        int32_t opcode, index;
    };
    for (const Call call :
         {Call{0, 0}, Call{0, 1}, Call{2, 3}, Call{3, 1}, Call{4, 2}, Call{5, 3}, Call{6, 4},
          Call{7, 5}, Call{8, 0}, Call{9, 0}, Call{11, 6}, Call{12, 7}, Call{13, 0}, Call{99, 0},
          Call{-1, 0}, Call{0x7FFFFFFF, 0}, Call{10, 0}}) {
        const intptr_t answer = dispatch(record, call.opcode, call.index, 5, scratch, 0.5f);
        const bool ok = call.opcode == 10 ? answer == 0 || answer == 1 : answer == 0;
        if (!ok)
            return "GUI opcode " + std::to_string(call.opcode) + " answers " +
                   std::to_string(answer) + ", not " + (call.opcode == 10 ? "0 or 1" : "0");
    }
    return "";
}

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
        if (const std::string problem = GuiRecordProblem(*g, host_data); !problem.empty())
            return Fail(problem);
        const WBDispatcher dispatch = g->dispatcher;
        if (const std::string problem = GuiCallsProblem(record, dispatch); !problem.empty())
            return Fail(problem);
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
