#include "validate/validate_script.h"

#include "common/child.h"
#include "common/os.h"
#include "patch/patch_file.h"
#include "common/rt_watch.h"

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <stdexcept>

namespace wb::cli {

namespace {} // namespace

std::pair<double, double> InputVolts(const wb::host::PinDecl &d) {
    double hi = 10, lo = -10;
    if (d.has_list) {
        double a, b;
        if (std::sscanf(d.list_text.c_str(), "%lf,%lf", &a, &b) == 2) hi = a, lo = b;
    }
    if (lo > hi) std::swap(lo, hi);
    return {lo, hi};
}

namespace {

double Round3(double v) { return std::round(v * 1000.0) / 1000.0; }

int32_t PickValue(const wb::host::PinDecl &d, std::mt19937 &rng) {
    if (d.datatype == DT_BOOL) return static_cast<int32_t>(rng() % 2);
    const auto items = wb::host::EnumItems(d.list_text);
    if (items.empty()) return static_cast<int32_t>(rng() % 8);
    return items[rng() % items.size()].first;
}

} // namespace

namespace {

// A script's random parts, drawn in the order they are made.
class ScriptMaker {
public:
    ScriptMaker(const ScriptPlan &plan, int64_t frames)
        : m_plan(plan), m_frames(frames), m_rng(plan.seed) {}

    std::mt19937 &rng() { return m_rng; }
    void Input(const wb::host::PinDecl &d) {
        switch (d.datatype) {
        case DT_TEXT:
            if (d.flags & IO_FILE_PIN) pins[d.name] = m_plan.wav;
            break;
        case DT_ENUM:
        case DT_BOOL:
        case DT_INT: ValueInput(d); break;
        case DT_FSAMPLE: SampleInput(d); break;
        default: break;
        }
    }

    json pins = json::object(), sources = json::array(), events = json::array();

private:
    int64_t At() { return static_cast<int64_t>(m_rng() % static_cast<uint64_t>(m_frames)); }
    double Uniform(double lo, double hi) {
        return std::uniform_real_distribution<double>(lo, hi)(m_rng);
    }
    // A value, and (unless quiet) a few events changing it.
    void ValueInput(const wb::host::PinDecl &d) {
        pins[d.name] = PickValue(d, m_rng);
        const int n = m_plan.quiet
                          ? 0
                          : static_cast<int>(m_rng() % static_cast<uint32_t>(3 + m_frames / 8192));
        for (int i = 0; i < n; ++i)
            events.push_back(
                {{"sample", At()}, {"set", "m.in:" + d.name}, {"to", PickValue(d, m_rng)}});
    }
    // A "pieces" source from sample 0 and (unless quiet) a few more starts.
    void SampleInput(const wb::host::PinDecl &d) {
        const auto [lo, hi] = InputVolts(d);
        if (d.name == "Seed") {
            // A seed of 0 asks for a different sequence every time.
            pins[d.name] = 1 + static_cast<int>(m_rng() % static_cast<uint32_t>(
                                                              std::max(1.0, std::min(hi, 1000.0))));
            return;
        }
        std::vector<int64_t> froms = {0};
        const int n = m_plan.quiet
                          ? 0
                          : static_cast<int>(m_rng() % static_cast<uint32_t>(2 + m_frames / 4096));
        for (int i = 0; i < n; ++i) froms.push_back(At());
        std::sort(froms.begin(), froms.end());
        froms.erase(std::unique(froms.begin(), froms.end()), froms.end());
        json pieces = json::array();
        const bool control =
            std::find(m_plan.control.begin(), m_plan.control.end(), d.name) != m_plan.control.end();
        for (int64_t from : froms) pieces.push_back(Piece(from, lo, hi, control));
        sources.push_back({{"to", "m.in:" + d.name}, {"type", "pieces"}, {"pieces", pieces}});
    }
    // Held volts (often 0 or an end of the range), noise or a gate; a
    // control input (and a quiet script) only holds.
    json Piece(int64_t from, double lo, double hi, bool control) {
        const uint32_t kind = m_plan.quiet || control ? 0 : static_cast<uint32_t>(m_rng() % 100);
        if (kind < 45) {
            const uint32_t which = static_cast<uint32_t>(m_rng() % 10);
            const double v = which < 2    ? 0.0
                             : which == 2 ? lo
                             : which == 3 ? hi
                                          : Round3(Uniform(lo, hi));
            return {{"from", from}, {"hold", v}};
        }
        if (kind < 75)
            return {{"from", from},
                    {"noise", m_rng()},
                    {"amp", Round3((hi - lo) / 2)},
                    {"offset", Round3((hi + lo) / 2)}};
        return {{"from", from},
                {"gate", Round3(Uniform(std::max(lo, 0.0), hi))},
                {"period", 2 + m_rng() % 4000}};
    }

    const ScriptPlan &m_plan;
    const int64_t m_frames;
    std::mt19937 m_rng;
};

} // namespace

json MakeScript(const wb::host::ModuleInfo &info, const ScriptPlan &plan) {
    const int64_t frames = std::max<int64_t>(plan.frames, 16);
    ScriptMaker make(plan, frames);
    std::mt19937 &rng = make.rng();
    json s;
    s["description"] = "validator script, seed " + std::to_string(plan.seed);
    s["rate"] = plan.rate;
    s["block"] = plan.block;
    s["seconds"] = static_cast<double>(frames) / plan.rate;
    s["transport"] = {{"tempo", 60 + rng() % 140},
                      {"numerator", 3 + rng() % 4},
                      {"denominator", 4},
                      {"start", static_cast<double>(rng() % 256) / 4.0}};
    json outputs = json::array();
    for (const auto &d : info.pins) {
        if (d.direction != DR_OUT)
            make.Input(d);
        else if (d.datatype != DT_TEXT)
            outputs.push_back("m.out:" + d.name);
    }
    std::stable_sort(make.events.begin(), make.events.end(), [](const json &a, const json &b) {
        return a["sample"].get<int64_t>() < b["sample"].get<int64_t>();
    });
    s["instances"] = {{"m", {{"plugin", plan.plugin}, {"pins", make.pins}}}};
    if (!make.sources.empty()) s["sources"] = make.sources;
    if (!make.events.empty()) s["events"] = make.events;
    s["outputs"] = outputs;
    return s;
}

int64_t ScriptFrames(const json &s) {
    return std::llround(s["seconds"].get<double>() * s["rate"].get<double>());
}

void SetScriptLength(json &s, int64_t frames) {
    s["seconds"] = static_cast<double>(frames) / s["rate"].get<double>();
    if (s.contains("events")) {
        json &e = s["events"];
        for (size_t i = e.size(); i-- > 0;)
            if (e[i]["sample"].get<int64_t>() >= frames) e.erase(i);
    }
    if (s.contains("sources")) {
        for (json &src : s["sources"]) {
            json &p = src["pieces"];
            for (size_t i = p.size(); i-- > 1;)
                if (p[i]["from"].get<int64_t>() >= frames) p.erase(i);
        }
    }
}

json WithRate(json s, float rate) {
    const int64_t frames = ScriptFrames(s);
    s["rate"] = rate;
    s["seconds"] = static_cast<double>(frames) / rate;
    return s;
}

// --------------------------------------------------------------- playing

struct Player::State {
    PlayOptions o;
    LoadedPatch lp;
    wb::host::Instance *inst = nullptr;
    Recording r;
    bool file_pins = false;
    int64_t done = 0, index = 0;
    int64_t heap_after_quarter = -1, quarter_block = 0;
};

Player::Player(const json &script, const PlayOptions &o) : m(std::make_unique<State>()) {
    m->o = o;
    LoadOptions lo;
    lo.allow_plugin_paths = true;
    lo.record = !o.heap;
    lo.block = o.block;
    lo.start_clock = o.start_clock;
    lo.honour_sleep = o.honour_sleep;
    lo.cut_seed = o.cut_seed;
    m->lp = LoadPatchText(script.dump(), "script", "/", lo);
    m->lp.patch->SetTiming(true); // the report's times
    m->inst = &m->lp.patch->instance(0);
    Recording &r = m->r;
    for (const Output &out : m->lp.outputs) {
        r.pins.push_back(out.pin);
        r.types.push_back(m->inst->PinType(out.pin));
        r.names.push_back(m->inst->declarations()[static_cast<size_t>(out.pin)].name);
        r.outputs.emplace_back();
        if (!o.heap) r.outputs.back().reserve(static_cast<size_t>(m->lp.frames));
    }
    for (const auto &d : m->inst->declarations())
        m->file_pins |= d.direction == DR_IN && (d.flags & IO_FILE_PIN);
    m->lp.patch->Open();
}

Player::~Player() = default;

bool Player::done() const { return m->done >= m->lp.frames; }

void Player::Step() {
    State &s = *m;
    const int32_t block = s.lp.block;
    auto n = static_cast<int32_t>(std::min<int64_t>(block, s.lp.frames - s.done));
    if (n <= 0) return;
    if (s.o.before_block) s.o.before_block(*s.inst, s.index);
    if (s.o.watch && s.index == 1) {
        rtwatch::Take();
        rtwatch::Count(true);
    }
    s.lp.patch->Run(n, [&s](int32_t k) {
        if (s.o.heap) return;
        for (size_t i = 0; i < s.r.pins.size(); ++i) {
            const float *b = s.inst->buffer(s.r.pins[i]);
            s.r.outputs[i].insert(s.r.outputs[i].end(), b, b + k);
        }
    });
    s.done += n;
    ++s.index;
    const int64_t blocks = (s.lp.frames + block - 1) / block;
    if (s.o.heap && s.index == std::max<int64_t>(1, blocks / 4)) {
        s.heap_after_quarter = os::HeapInUse();
        s.quarter_block = s.index;
    }
}

Recording Player::Finish() {
    State &s = *m;
    Recording &r = s.r;
    if (s.o.heap && s.heap_after_quarter >= 0) {
        const int64_t now = os::HeapInUse();
        if (now >= 0) {
            r.heap_growth = now - s.heap_after_quarter;
            r.heap_blocks = s.index - s.quarter_block;
        }
    }
    if (s.o.watch) {
        rtwatch::Count(false);
        for (const auto &[name, count] : rtwatch::Take()) {
            if (s.file_pins && rtwatch::IsFileRead(name)) continue;
            r.watch += (r.watch.empty() ? "" : ", ") + name + " x" + std::to_string(count);
        }
    }
    for (wb::host::StatusReport st : s.inst->statuses) {
        st.clock -= s.o.start_clock;
        r.statuses.push_back(st);
    }
    r.sleeps = static_cast<int64_t>(s.inst->sleeps.size());
    r.run_blocks = s.inst->run_blocks;
    r.slept_blocks = s.inst->slept_blocks;
    r.seconds = s.inst->cpu_seconds;
    return std::move(r);
}

Recording Play(const json &script, const PlayOptions &o) {
    try {
        Player p(script, o);
        while (!p.done()) p.Step();
        return p.Finish();
    } catch (const std::exception &e) {
        Recording r;
        r.error = e.what();
        return r;
    }
}

// ------------------------------------------------------ child processes

namespace {

struct Writer {
    std::string out;
    template <class T>
    void Pod(const T &v) {
        out.append(reinterpret_cast<const char *>(&v), sizeof v);
    }
    void Str(const std::string &s) {
        Pod(static_cast<uint64_t>(s.size()));
        out += s;
    }
    template <class T>
    void Vec(const std::vector<T> &v) {
        Pod(static_cast<uint64_t>(v.size()));
        if (!v.empty()) out.append(reinterpret_cast<const char *>(v.data()), v.size() * sizeof(T));
    }
};

struct Reader {
    const std::string &in;
    size_t at = 0;
    void Need(size_t n) {
        if (in.size() - at < n) throw std::runtime_error("a child's recording came back cut short");
    }
    template <class T>
    T Pod() {
        T v;
        Need(sizeof v);
        std::memcpy(&v, in.data() + at, sizeof v);
        at += sizeof v;
        return v;
    }
    std::string Str() {
        const auto n = Pod<uint64_t>();
        Need(n);
        std::string s = in.substr(at, n);
        at += n;
        return s;
    }
    template <class T>
    std::vector<T> Vec() {
        const auto n = Pod<uint64_t>();
        Need(n * sizeof(T));
        std::vector<T> v(n);
        if (n) std::memcpy(v.data(), in.data() + at, n * sizeof(T));
        at += n * sizeof(T);
        return v;
    }
};

std::string Serialize(const std::vector<Recording> &all) {
    Writer w;
    w.Pod(static_cast<uint64_t>(all.size()));
    for (const Recording &r : all) {
        w.Pod(static_cast<uint64_t>(r.names.size()));
        for (const auto &n : r.names) w.Str(n);
        w.Vec(r.pins);
        w.Vec(r.types);
        for (const auto &o : r.outputs) w.Vec(o);
        w.Vec(r.statuses);
        w.Pod(r.sleeps);
        w.Pod(r.run_blocks);
        w.Pod(r.slept_blocks);
        w.Pod(r.seconds);
        w.Str(r.watch);
        w.Pod(r.heap_growth);
        w.Pod(r.heap_blocks);
        w.Str(r.error);
    }
    return w.out;
}

std::vector<Recording> Deserialize(const std::string &in) {
    Reader rd{in};
    std::vector<Recording> all(rd.Pod<uint64_t>());
    for (Recording &r : all) {
        r.names.resize(rd.Pod<uint64_t>());
        for (auto &n : r.names) n = rd.Str();
        r.pins = rd.Vec<int32_t>();
        r.types = rd.Vec<int32_t>();
        r.outputs.resize(r.names.size());
        for (auto &o : r.outputs) o = rd.Vec<float>();
        r.statuses = rd.Vec<wb::host::StatusReport>();
        r.sleeps = rd.Pod<int64_t>();
        r.run_blocks = rd.Pod<int64_t>();
        r.slept_blocks = rd.Pod<int64_t>();
        r.seconds = rd.Pod<double>();
        r.watch = rd.Str();
        r.heap_growth = rd.Pod<int64_t>();
        r.heap_blocks = rd.Pod<int64_t>();
        r.error = rd.Str();
    }
    return all;
}

} // namespace

namespace {

std::string Answer(const std::function<std::vector<Recording>()> &plays) {
    try {
        return "R" + Serialize(plays());
    } catch (const std::exception &e) {
        return std::string("E") + e.what();
    }
}

std::vector<Recording> Received(const ChildEnd &child) {
    if (!child.started) throw std::runtime_error("cannot start a child process");
    if (child.signaled) throw std::runtime_error("a run died of " + child.Describe());
    if (child.code != 0 || child.reply.empty())
        throw std::runtime_error("a run ended with " + child.Describe());
    if (child.reply[0] == 'E') throw std::runtime_error(child.reply.substr(1));
    return Deserialize(child.reply.substr(1));
}

// A fresh play as a program of its own: the script and the options that
// can be written down.
std::string PlayJob(const std::string &input) {
    const json j = json::parse(input);
    PlayOptions o;
    o.block = j["block"];
    o.start_clock = j["start_clock"];
    o.honour_sleep = j["honour_sleep"];
    o.cut_seed = j["cut_seed"];
    o.watch = j["watch"];
    o.heap = j["heap"];
    return Answer([&] { return std::vector<Recording>{Play(j["script"], o)}; });
}

[[maybe_unused]] const bool kPlayJob = (RegisterChildJob("play", PlayJob), true);

} // namespace

std::vector<Recording> InChild(const std::function<std::vector<Recording>()> &plays) {
#ifndef _WIN32
    if (!SpawnChildren()) return Received(RunChild([&] { return Answer(plays); }));
#endif
    // A spawned child cannot run the caller's code: the plays run here, in
    // the check's own child process.
    ChildEnd here;
    here.started = true;
    here.reply = Answer(plays);
    return Received(here);
}

Recording Fresh(const json &script, const PlayOptions &options) {
    std::vector<Recording> r;
    if (SpawnChildren()) {
        if (options.before_block)
            throw std::logic_error("a fresh play in a program of its own takes no callback");
        const json job = {{"script", script},
                          {"block", options.block},
                          {"start_clock", options.start_clock},
                          {"honour_sleep", options.honour_sleep},
                          {"cut_seed", options.cut_seed},
                          {"watch", options.watch},
                          {"heap", options.heap}};
        r = Received(RunSelf("play", job.dump(), 0));
    } else {
        r = InChild([&] { return std::vector<Recording>{Play(script, options)}; });
    }
    if (r.at(0).error.size()) throw std::runtime_error(r.at(0).error);
    return r.at(0);
}

// ------------------------------------------------------------ comparing

namespace {

const char *StatusName(int32_t s) {
    switch (s) {
    case PS_STATIC: return "PS_STATIC";
    case PS_CHANGED: return "PS_CHANGED";
    case PS_STREAMING: return "PS_STREAMING";
    default: return "an unknown status";
    }
}

// Equal values (0 and -0 alike), and NaN matches NaN.
bool Same(float a, float b) { return a == b || (std::isnan(a) && std::isnan(b)); }

std::string Text(float v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.9g", static_cast<double>(v));
    return b;
}

std::string Describe(const Recording &r, const wb::host::StatusReport &s) {
    std::string name = "pin " + std::to_string(s.pin);
    for (size_t i = 0; i < r.pins.size(); ++i)
        if (r.pins[i] == s.pin) name = "\"" + r.names[i] + "\"";
    return name + " " + StatusName(s.status) +
           (s.has_value ? " (value " + std::to_string(s.value) + ")" : "") + " at sample " +
           std::to_string(s.clock);
}

// Reports that tell something: a repeat of a pin's static report with the
// output unchanged since then is dropped (a module that keeps running may
// say again what a sleeping one said once).
// `s` says again what `prev` said of the same output, which held its
// value from there to `s`.
bool Repeats(const wb::host::StatusReport *prev, const wb::host::StatusReport &s,
             const std::vector<float> &samples) {
    bool repeat = prev && prev->status == s.status && prev->has_value == s.has_value &&
                  prev->value == s.value && s.clock >= prev->clock;
    for (uint32_t k = prev ? prev->clock : 0; repeat && k <= s.clock && k < samples.size(); ++k)
        repeat = Same(samples[k], samples[prev->clock < samples.size() ? prev->clock : 0]);
    return repeat;
}

std::vector<wb::host::StatusReport> Changes(const Recording &r) {
    std::vector<wb::host::StatusReport> out;
    std::vector<const wb::host::StatusReport *> last(
        r.pins.empty() ? 0
                       : static_cast<size_t>(*std::max_element(r.pins.begin(), r.pins.end()) + 1),
        nullptr);
    for (const auto &s : r.statuses) {
        const auto it = std::find(r.pins.begin(), r.pins.end(), s.pin);
        if (it == r.pins.end() || s.status == PS_STREAMING) {
            out.push_back(s);
            if (it != r.pins.end()) last[static_cast<size_t>(s.pin)] = &s;
            continue;
        }
        const auto &samples = r.outputs[static_cast<size_t>(it - r.pins.begin())];
        const wb::host::StatusReport *prev = last[static_cast<size_t>(s.pin)];
        last[static_cast<size_t>(s.pin)] = &s;
        if (!Repeats(prev, s, samples)) out.push_back(s);
    }
    return out;
}

} // namespace

// The first output sample the two runs disagree on, or "".
std::string OutputDifference(const Recording &a, const Recording &b) {
    for (size_t i = 0; i < a.outputs.size() && i < b.outputs.size(); ++i) {
        const auto &x = a.outputs[i], &y = b.outputs[i];
        const size_t n = std::min(x.size(), y.size());
        for (size_t k = 0; k < n; ++k)
            if (!Same(x[k], y[k]))
                return "output \"" + a.names[i] + "\" differs from sample " + std::to_string(k) +
                       " on: " + Text(x[k]) + " against " + Text(y[k]);
        if (x.size() != y.size()) return "output \"" + a.names[i] + "\" has a different length";
    }
    return "";
}

// The first status report the two lists disagree on, or "".
std::string StatusDifference(const Recording &a, const Recording &b,
                             const std::vector<wb::host::StatusReport> &sa,
                             const std::vector<wb::host::StatusReport> &sb) {
    for (size_t i = 0; i < sa.size() || i < sb.size(); ++i) {
        if (i < sa.size() && i < sb.size() && sa[i] == sb[i]) continue;
        if (i >= sa.size())
            return "status report " + std::to_string(i + 1) +
                   " only in the second run: " + Describe(b, sb[i]);
        if (i >= sb.size())
            return "status report " + std::to_string(i + 1) +
                   " only in the first run: " + Describe(a, sa[i]);
        return "status report " + std::to_string(i + 1) + " differs: " + Describe(a, sa[i]) +
               " against " + Describe(b, sb[i]);
    }
    return "";
}

std::string Difference(const Recording &a, const Recording &b, Compare what) {
    if (!a.error.empty()) return a.error;
    if (!b.error.empty()) return b.error;
    if (std::string d = OutputDifference(a, b); !d.empty()) return d;
    if (what == Compare::Outputs) return "";
    const auto sa = what == Compare::OutputsAndStatuses ? a.statuses : Changes(a);
    const auto sb = what == Compare::OutputsAndStatuses ? b.statuses : Changes(b);
    return StatusDifference(a, b, sa, sb);
}

// -------------------------------------------------------------- shrinking

namespace {

// A failing script made smaller while it still fails, within a budget of
// tries.
class Shrinker {
public:
    Shrinker(json s, const std::function<bool(const json &)> &fails, int budget)
        : m_s(std::move(s)), m_fails(fails), m_budget(budget) {}

    json Run() {
        HalveLength();
        if (m_s.contains("events")) Reduce(json::json_pointer("/events"), 0);
        if (m_s.contains("sources"))
            for (size_t i = 0; i < m_s["sources"].size(); ++i)
                Reduce(json::json_pointer("/sources/" + std::to_string(i) + "/pieces"), 1);
        HalveLength();
        return m_s;
    }

private:
    // `c` kept when it still fails.
    bool Attempt(const json &c) {
        if (m_tries >= m_budget) return false;
        ++m_tries;
        if (!m_fails(c)) return false;
        m_s = c;
        return true;
    }
    void HalveLength() {
        for (int64_t f = ScriptFrames(m_s); f > 64; f = ScriptFrames(m_s)) {
            json c = m_s;
            SetScriptLength(c, f / 2);
            if (!Attempt(c)) break;
        }
    }
    // Runs of `chunk` entries dropped from `at` on; whether any went.
    bool DropRuns(const json::json_pointer &array, size_t keep, size_t chunk) {
        bool progress = false;
        for (size_t at = keep; at < m_s[array].size() && m_tries < m_budget;) {
            json c = m_s;
            json &list = c[array];
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(at),
                       list.begin() +
                           static_cast<std::ptrdiff_t>(std::min(list.size(), at + chunk)));
            if (Attempt(c))
                progress = true;
            else
                at += chunk;
        }
        return progress;
    }
    // Drops runs of entries of one array, halves first, down to single
    // entries; `keep` entries at its start stay.
    void Reduce(const json::json_pointer &array, size_t keep) {
        for (size_t chunk = std::max<size_t>(1, (m_s[array].size() - keep) / 2);
             chunk >= 1 && m_tries < m_budget;) {
            if (DropRuns(array, keep, chunk)) continue;
            if (chunk == 1) break;
            chunk /= 2;
        }
    }

    json m_s;
    const std::function<bool(const json &)> &m_fails;
    const int m_budget;
    int m_tries = 0;
};

} // namespace

json Shrink(json s, const std::function<bool(const json &)> &fails, int budget) {
    return Shrinker(std::move(s), fails, budget).Run();
}

std::string WriteScript(json s, const std::string &dir, const std::string &name,
                        const std::string &note) {
    const std::string base = (dir.empty() ? std::string(".") : dir) + "/" + name;
    std::string wav;
    for (auto &[key, value] : s["instances"]["m"]["pins"].items()) {
        if (!value.is_string()) continue;
        wav = value.get<std::string>();
        value = name + ".wav";
    }
    if (!wav.empty()) {
        std::ifstream in(wav, std::ios::binary);
        std::ofstream out(base + ".wav", std::ios::binary);
        out << in.rdbuf();
        if (!out) return "";
    }
    json out;
    out["description"] = note;
    for (auto &[key, value] : s.items())
        if (key != "description") out[key] = value;
    std::ofstream f(base + ".json");
    f << out.dump(2) << "\n";
    return f ? base + ".json" : "";
}

} // namespace wb::cli
