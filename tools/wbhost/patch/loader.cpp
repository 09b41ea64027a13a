#include "patch/fields.h"
#include "patch/input_files.h"
#include "patch/midi_file.h"
#include "patch/patch_file.h"
#include "patch/signals.h"
#include "patch/sources.h"
#include "patch/wav_input.h"
#include "common/os.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>

namespace wb::cli {

namespace {

bool IsRegular(const std::string &p) { return os::IsRegularFile(p); }

enum class Want { Input, Output };

struct PinRef {
    int inst, pin;
    std::string label;
};

// A note source's "root": the note at 5 V, middle C unless it says.
int NoteRoot(const Field &s) {
    return static_cast<int>(s.Has("root") ? s["root"].Whole(0, 127) : 60);
}

// Who drives an input, for the two-drivers rules.
struct Drivers {
    std::vector<std::string> summed; // wires and sources (sample inputs sum them)
    std::string fixed;               // a "pins" value
    std::string events;              // the first timed event
};

class Loader {
public:
    Loader(const std::string &name, const std::string &base, const LoadOptions &o)
        : m_name(name), m_base(base), m_options(o) {}

    LoadedPatch Load(const json &root);

private:
    const std::string &m_name;
    std::string m_base;
    const LoadOptions &m_options;
    LoadedPatch m_lp;
    std::map<std::pair<int, int>, Drivers> m_drivers;

    wb::host::Patch &patch() { return *m_lp.patch; }
    const wb::host::PinDecl &Decl(int inst, int pin) {
        return patch().instance(inst).declarations()[static_cast<size_t>(pin)];
    }
    Field Root(const json &j) { return Field(j, "", m_name); }

    void AddInstance(const Field &f, const std::string &name);
    PinRef Pin(const Field &f, Want want);
    PinRef PinByName(const Field &f, int inst, const std::string &inst_name, std::string pin_name,
                     Want want);
    void Wires(const Field &f);
    void Pins(const Field &f, const std::string &name);
    void Sources(const Field &f);
    void Source(const Field &s);
    void NotesSource(const Field &s);
    void MidiSource(const Field &s);
    void MidiPortSource(const Field &s);
    void MidiFileSource(const Field &s);
    void StepSources(const Field &s, const MidiSteps &steps);
    void JackSource(const Field &s, const PinRef &p);
    void WavSource(const Field &s, const PinRef &p);
    void ArraySource(const Field &s, const PinRef &p);
    PinRef NoteDriven(const Field &s, const char *key);
    void Events(const Field &f, const wb::host::Transport &transport);
    wb::host::Transport Transport(const Field &f);
    void Tempo(const Field &tempo, wb::host::Transport *tr);
    void Outputs(const Field &f);
    void Timing(const Field &root);
    void Format(const Field &fmt);
    int32_t ValueOf(const Field &f, const wb::host::PinDecl &d);
    void Drive(const Field &f, const PinRef &p, const std::string &what, bool summed);
};

void Loader::Drive(const Field &f, const PinRef &p, const std::string &what, bool summed) {
    Drivers &d = m_drivers[{p.inst, p.pin}];
    const bool sample = Decl(p.inst, p.pin).datatype == DT_FSAMPLE;
    auto clash = [&](const std::string &other) {
        f.Fail(
            Quote(p.label) + " is driven twice: by " + other + " and by " + what +
            (sample
                 ? " (wires and sources are summed; a fixed value or timed events cannot join them)"
                 : " (an enum, bool or int input takes one driver)"));
    };
    if (summed) {
        if (!d.fixed.empty()) clash(d.fixed);
        if (!d.events.empty()) clash(d.events);
        if (!sample && !d.summed.empty()) clash(d.summed.front());
        d.summed.push_back(what);
    } else if (what.rfind("events", 0) == 0) {
        if (!d.summed.empty()) clash(d.summed.front());
        if (d.events.empty()) d.events = what;
    } else {
        if (!d.summed.empty()) clash(d.summed.front());
        d.fixed = what;
    }
}

// The instances' names, in the file's order.
std::vector<std::string> InstanceNames(const Field &root) {
    std::vector<std::string> names;
    const Field inst = root["instances"];
    inst.RequireObject();
    if (inst.value().empty()) inst.Fail("must name at least one instance");
    for (auto it = inst.value().begin(); it != inst.value().end(); ++it) {
        if (it.key().empty() || it.key().find('.') != std::string::npos ||
            it.key().find(':') != std::string::npos)
            inst.Fail("instance name " + Quote(it.key()) +
                      " must be non-empty, without '.' or ':'");
        names.push_back(it.key());
    }
    return names;
}

// The instance `name` a wire's end names, by its index in `names`.
size_t WireEnd(const Field &end, const std::string &name, const std::vector<std::string> &names) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) end.Fail("no instance " + Quote(name) + Suggest(name, names));
    return static_cast<size_t>(it - names.begin());
}

// Each wire as (from, to) instance indices, its form checked.
std::vector<std::pair<size_t, size_t>> WireEdges(const Field &wires,
                                                 const std::vector<std::string> &names) {
    std::vector<std::pair<size_t, size_t>> edges;
    const size_t n = wires.ArraySize();
    for (size_t i = 0; i < n; ++i) {
        const Field w = wires.At(i);
        const bool short_form = w.value().is_array();
        if (short_form ? w.value().size() != 2 : !w.value().is_object())
            w.Fail("a wire is [\"instance.pin\", \"instance.pin\"] or {\"from\": ..., \"to\": "
                   "...}");
        if (!short_form) {
            w.Keys({"from", "to", "gain", "offset", "description"});
            if (!w.Has("from") || !w.Has("to")) w.Fail("a wire needs \"from\" and \"to\"");
        }
        const Field from = short_form ? w.At(0) : w["from"];
        const Field to = short_form ? w.At(1) : w["to"];
        const auto a = SplitRef(from).first, b = SplitRef(to).first;
        const size_t ia = WireEnd(from, a, names);
        const size_t ib = WireEnd(to, b, names);
        edges.emplace_back(ia, ib);
    }
    return edges;
}

// Wires decide the order: a source runs before what it feeds.  Where wires
// close a cycle, the instance with the fewest unplaced feeds (first in the
// file on a tie) goes next, and the wires into it from instances not yet
// placed are the ones delayed.
std::vector<std::string> Order(const Field &root) {
    const std::vector<std::string> names = InstanceNames(root);
    const auto edges = root.Has("wires") ? WireEdges(root["wires"], names)
                                         : std::vector<std::pair<size_t, size_t>>{};
    std::vector<bool> placed(names.size(), false);
    std::vector<std::string> order;
    while (order.size() < names.size()) {
        size_t pick = names.size(), fewest = std::numeric_limits<size_t>::max();
        for (size_t i = 0; i < names.size(); ++i) {
            if (placed[i]) continue;
            size_t feeds = 0;
            for (const auto &[a, b] : edges) feeds += b == i && a != i && !placed[a];
            if (feeds < fewest) fewest = feeds, pick = i;
            if (feeds == 0) break;
        }
        placed[pick] = true;
        order.push_back(names[pick]);
    }
    return order;
}

void Loader::AddInstance(const Field &f, const std::string &name) {
    f.Keys({"plugin", "pins", "description"});
    if (!f.Has("plugin"))
        f.Fail("needs \"plugin\": a deliverable name such as \"envelope_hahdsr\"");
    const Field pf = f["plugin"];
    const std::string plugin = pf.String();
    std::string file;
    if (os::HasSeparator(plugin) || HasPluginSuffix(plugin)) {
        if (!m_options.allow_plugin_paths)
            pf.Fail(Quote(plugin) + " is a path; patches name plug-ins by deliverable name (pass "
                                    "--allow-plugin-paths to load a file a patch names)");
        file = Resolve(m_base, plugin);
        if (!IsRegular(file)) pf.Fail("no plug-in file " + Quote(file));
    } else {
        file = FindPlugin(plugin, m_options.plugin_dirs);
        if (file.empty()) {
            std::vector<std::string> known;
            for (const auto &p : ListPlugins(m_options.plugin_dirs)) {
                const size_t slash = os::LastSeparator(p);
                known.push_back(
                    p.substr(slash + 1, p.size() - slash - 1 - std::strlen(os::kPluginSuffix)));
            }
            pf.Fail("plug-in " + Quote(plugin) + " not found on the plug-in path" +
                    Suggest(plugin, known));
        }
    }
    std::string error;
    if (m_options.vet) {
        const std::string why = m_options.vet(file);
        if (!why.empty()) pf.Fail(why);
    }
    auto lib = wb::host::Library::Load(file, &error);
    if (!lib) pf.Fail(error);
    wb::host::InstanceOptions io;
    io.record = m_options.record; // a render keeps counters, not a log that grows with its length
    io.honour_sleep = m_options.honour_sleep;
    io.log_calls = false;
    io.cut_seed = m_options.cut_seed;
    if (patch().Add(*lib, name, io, &error) < 0) pf.Fail(error);
    m_lp.libraries.push_back(std::move(lib));
}

const char *WantName(Want w) { return w == Want::Input ? "input" : "output"; }

// "in:" or "out:" before a pin's name: stripped, and it must name the
// direction wanted.  True where it was there.
bool StripDirection(const Field &f, const std::string &inst_name, std::string *pin_name,
                    Want want) {
    if (pin_name->rfind("in:", 0) != 0 && pin_name->rfind("out:", 0) != 0) return false;
    const Want asked = (*pin_name)[0] == 'i' ? Want::Input : Want::Output;
    if (asked != want)
        f.Fail(Quote(inst_name + "." + *pin_name) + " names an " + WantName(asked) + "; an " +
               WantName(want) + " is expected here");
    *pin_name = pin_name->substr(pin_name->find(':') + 1);
    return true;
}

// No pin of that name: every pin the instance has, and the closest.
[[noreturn]] void NoSuchPin(const Field &f, const std::string &inst_name,
                            const std::string &pin_name,
                            const std::vector<wb::host::PinDecl> &decls) {
    std::vector<std::string> names;
    for (const auto &d : decls) names.push_back(d.name);
    std::string list;
    for (const auto &n : names) list += (list.empty() ? "" : ", ") + n;
    f.Fail(Quote(inst_name) + " has no pin " + Quote(pin_name) + Suggest(pin_name, names) +
           " (pins: " + list + ")");
}

PinRef Loader::PinByName(const Field &f, int inst, const std::string &inst_name,
                         std::string pin_name, Want want) {
    const bool explicit_dir = StripDirection(f, inst_name, &pin_name, want);
    const int32_t dir = want == Want::Input ? DR_IN : DR_OUT;
    const auto &decls = patch().instance(inst).declarations();
    const wb::host::PinDecl *match = nullptr, *other = nullptr;
    for (const auto &d : decls) {
        if (d.name != pin_name) continue;
        if (d.direction == dir && !match) match = &d;
        if (d.direction != dir && !other) other = &d;
    }
    if (match) return PinRef{inst, match->index, inst_name + "." + pin_name};
    if (other)
        f.Fail(Quote(inst_name + "." + pin_name) + " is an " + (dir == DR_IN ? "output" : "input") +
               ", not an " + (dir == DR_IN ? "input" : "output") + (explicit_dir ? "" : " here"));
    NoSuchPin(f, inst_name, pin_name, decls);
}

PinRef Loader::Pin(const Field &f, Want want) {
    const auto [inst_name, pin_name] = SplitRef(f);
    const int inst = patch().Find(inst_name);
    if (inst < 0) {
        std::vector<std::string> names;
        for (int i = 0; i < patch().size(); ++i) names.push_back(patch().name(i));
        f.Fail("no instance " + Quote(inst_name) + Suggest(inst_name, names));
    }
    return PinByName(f, inst, inst_name, pin_name, want);
}

int32_t Loader::ValueOf(const Field &f, const wb::host::PinDecl &d) {
    return ItemValue(f.value(), d, f.Kind(), [&f](const std::string &m) { f.Fail(m); });
}

void Loader::Wires(const Field &f) {
    const size_t n = f.ArraySize();
    for (size_t i = 0; i < n; ++i) {
        const Field w = f.At(i);
        const bool short_form = w.value().is_array();
        const Field from = short_form ? w.At(0) : w["from"], to = short_form ? w.At(1) : w["to"];
        const PinRef a = Pin(from, Want::Output), b = Pin(to, Want::Input);
        const auto &sd = Decl(a.inst, a.pin), &dd = Decl(b.inst, b.pin);
        wb::host::WireOptions o;
        if (!short_form) {
            o.gain = static_cast<float>(NumberOr(w, "gain", 1.0, -1e6, 1e6));
            o.offset = Stream(NumberOr(w, "offset", 0.0, -1e6, 1e6));
        }
        const bool value_out =
            sd.datatype == DT_ENUM || sd.datatype == DT_INT || sd.datatype == DT_BOOL;
        if (dd.datatype == DT_FSAMPLE) {
            if (sd.datatype != DT_FSAMPLE && !value_out)
                w.Fail(Quote(a.label) + " carries no signal");
        } else if (sd.datatype != dd.datatype) {
            w.Fail(Quote(a.label) + " and " + Quote(b.label) +
                   " are of different types (an enum, bool or int "
                   "input takes an output of its own type)");
        } else if (o.gain != 1.0f || o.offset != 0.0f) {
            w.Fail("gain and offset apply to sample inputs only");
        }
        Drive(w, b, w.where() + " (from " + Quote(a.label) + ")", true);
        patch().Connect(a.inst, a.pin, b.inst, b.pin, o);
    }
}

void Loader::Pins(const Field &f, const std::string &name) {
    f.RequireObject();
    const int inst = patch().Find(name);
    for (auto it = f.value().begin(); it != f.value().end(); ++it) {
        const Field v = f.Member(it.key());
        const PinRef p = PinByName(v, inst, name, it.key(), Want::Input);
        const auto &d = Decl(inst, p.pin);
        Drive(v, p, v.where(), false);
        switch (d.datatype) {
        case DT_FSAMPLE: patch().SetConstant(inst, p.pin, Stream(v.Number(-1e30, 1e30))); break;
        case DT_ENUM:
        case DT_INT:
        case DT_BOOL: patch().SetValue(inst, p.pin, ValueOf(v, d)); break;
        case DT_TEXT: {
            const std::string path = Resolve(m_base, v.String());
            if (d.flags & IO_FILE_PIN) {
                CheckInputFile(v, path);
                if (d.list_text == "wav") {
                    const std::string problem = WaveProblem(path);
                    if (!problem.empty()) v.Fail(Quote(path) + ": " + problem);
                }
                m_lp.input_files.push_back(path);
            }
            patch().SetFileName(inst, p.pin, path);
            break;
        }
        default: v.Fail("this pin type cannot be set");
        }
    }
}

// "gate" or "pitch" of a note source: a sample input it drives.
PinRef Loader::NoteDriven(const Field &s, const char *key) {
    const PinRef p = Pin(s[key], Want::Input);
    if (Decl(p.inst, p.pin).datatype != DT_FSAMPLE)
        s[key].Fail(Quote(p.label) + " is not a sample input");
    Drive(s[key], p, s.where() + " (" + s["type"].String() + ")", true);
    return p;
}

// Notes given in the patch, [seconds, note, velocity, duration] each, as a
// MIDI file's notes: the same gate and pitch.  At one time, releases come
// before new notes, as a file writes them.
std::vector<MidiNote> NoteList(const Field &list) {
    struct Timed {
        double seconds;
        bool on;
        int note;
    };
    std::vector<Timed> timed;
    for (size_t i = 0, n = list.ArraySize(); i < n; ++i) {
        const Field e = list.At(i);
        if (e.ArraySize() != 4) e.Fail("a note is [seconds, note, velocity, duration]");
        const double at = e.At(0).Number(0, 1e7);
        const auto note = static_cast<int>(e.At(1).Whole(0, 127));
        e.At(2).Whole(1, 127); // a velocity of 0 is a release in MIDI, not a note
        const double length = e.At(3).Number(0, 1e7);
        if (!(length > 0)) e.At(3).Fail("a note's duration must be above 0 seconds");
        timed.push_back({at, true, note});
        timed.push_back({at + length, false, note});
    }
    std::stable_sort(timed.begin(), timed.end(), [](const Timed &a, const Timed &b) {
        return a.seconds < b.seconds || (a.seconds == b.seconds && !a.on && b.on);
    });
    std::vector<MidiNote> notes;
    for (const Timed &t : timed) notes.push_back(MidiNote{t.seconds, t.on, t.note});
    return notes;
}

void Loader::NotesSource(const Field &s) {
    s.Keys({"type", "notes", "gate", "pitch", "root", "level", "description"});
    if (!s.Has("notes"))
        s.Fail("a notes source needs \"notes\": [[seconds, note, velocity, duration], ...]");
    if (!s.Has("gate") && !s.Has("pitch"))
        s.Fail("a notes source drives \"gate\", \"pitch\" or both");
    const std::vector<MidiNote> notes = NoteList(s["notes"]);
    MidiOptions mo;
    mo.root = NoteRoot(s);
    StepSources(s, MidiToSteps(notes, mo, m_lp.rate, NumberOr(s, "level", 10.0, -1e6, 1e6)));
}

void Loader::Sources(const Field &f) {
    const size_t n = f.ArraySize();
    for (size_t i = 0; i < n; ++i) Source(f.At(i));
}

void Loader::Source(const Field &s) {
    s.RequireObject();
    if (!s.Has("type")) s.Fail("needs \"type\" (" + std::string(SignalTypes()) + ", midi, notes)");
    const std::string type = s["type"].String();
    if (type == "notes") return NotesSource(s);
    if (type == "midi") return MidiSource(s);
    if (!s.Has("to")) s.Fail("needs \"to\": \"instance.pin\"");
    const PinRef p = Pin(s["to"], Want::Input);
    if (Decl(p.inst, p.pin).datatype != DT_FSAMPLE)
        s["to"].Fail(Quote(p.label) + " is not a sample input");
    Drive(s, p, s.where() + " (" + type + ")", true);
    if (type == "jack") return JackSource(s, p);
    if (type == "pieces") {
        Pieces pieces = MakePieces(s);
        return patch().SetSignal(p.inst, p.pin, std::move(pieces.signal),
                                 std::move(pieces.statuses));
    }
    if (type == "wav") return WavSource(s, p);
    if (type == "array") return ArraySource(s, p);
    patch().SetSignal(p.inst, p.pin, MakeSignal(s, m_lp.rate));
}

void Loader::MidiSource(const Field &s) {
    s.Keys({"type", "file", "port", "gate", "pitch", "track", "channel", "root", "level",
            "description"});
    if (s.Has("file") == s.Has("port")) s.Fail("a midi source needs \"file\" or, live, \"port\"");
    if (!s.Has("gate") && !s.Has("pitch"))
        s.Fail("a midi source drives \"gate\", \"pitch\" or both");
    if (s.Has("port"))
        MidiPortSource(s);
    else
        MidiFileSource(s);
}

// Live: the gate and pitch of the port's notes, from the player.
void Loader::MidiPortSource(const Field &s) {
    if (!m_options.midi_port) s["port"].Fail("a MIDI port plays only live (wbhost play)");
    if (s.Has("track") || s.Has("channel"))
        s.Fail("a MIDI port takes every channel; \"track\" and \"channel\" are for files");
    const int root = NoteRoot(s);
    auto signals = m_options.midi_port(PortName(s["port"].String()), root,
                                       NumberOr(s, "level", 10.0, -1e6, 1e6));
    for (const char *key : {"gate", "pitch"}) {
        if (!s.Has(key)) continue;
        const PinRef p = NoteDriven(s, key);
        patch().SetSignal(p.inst, p.pin,
                          std::strcmp(key, "gate") == 0 ? signals.first : signals.second);
    }
}

void Loader::MidiFileSource(const Field &s) {
    const std::string path = Resolve(m_base, s["file"].String());
    CheckInputFile(s["file"], path);
    m_lp.input_files.push_back(path);
    MidiOptions mo;
    mo.track = static_cast<int>(s.Has("track") ? s["track"].Whole(1, 65535) : 0);
    mo.channel = static_cast<int>(s.Has("channel") ? s["channel"].Whole(1, 16) : 0);
    mo.root = NoteRoot(s);
    std::string error;
    const auto notes = ReadMidiNotes(path, mo, &error);
    if (!error.empty()) s["file"].Fail(Quote(path) + ": " + error);
    StepSources(s, MidiToSteps(notes, mo, m_lp.rate, NumberOr(s, "level", 10.0, -1e6, 1e6)));
}

// Each of "gate" and "pitch" the source names: the steps as a source of
// its own, so that it sums with whatever else drives the pin.
void Loader::StepSources(const Field &s, const MidiSteps &steps) {
    for (const char *key : {"gate", "pitch"}) {
        if (!s.Has(key)) continue;
        const PinRef p = NoteDriven(s, key);
        patch().SetSignal(p.inst, p.pin,
                          StepSignal(std::strcmp(key, "gate") == 0 ? steps.gate : steps.pitch));
    }
}

void Loader::JackSource(const Field &s, const PinRef &p) {
    s.Keys({"type", "to", "port", "description"});
    if (!m_options.audio_port) s["type"].Fail("a jack source plays only live (wbhost play)");
    patch().SetSignal(p.inst, p.pin,
                      m_options.audio_port(PortName(s.Has("port") ? s["port"].String() : p.label)));
}

void Loader::WavSource(const Field &s, const PinRef &p) {
    s.Keys({"type", "to", "file", "channel", "description"});
    if (!s.Has("file")) s.Fail("a wav source needs \"file\": a WAV file's path");
    const std::string path = Resolve(m_base, s["file"].String());
    CheckInputFile(s["file"], path);
    const auto channel = static_cast<int32_t>(s.Has("channel") ? s["channel"].Whole(1, 65535) : 1);
    WavInput w;
    std::string error;
    if (!ReadWavInput(path, channel, &w, &error)) s["file"].Fail(Quote(path) + " " + error);
    if (static_cast<float>(w.rate) != m_lp.rate)
        s["file"].Fail(Quote(path) + " is at " + std::to_string(w.rate) +
                       " Hz; the patch renders at " + Field::Text(m_lp.rate) +
                       " Hz (a wav source is not resampled)");
    m_lp.input_files.push_back(path);
    patch().SetSignal(p.inst, p.pin, SampleSignal(std::move(w.samples)));
}

void Loader::ArraySource(const Field &s, const PinRef &p) {
    s.Keys({"type", "to", "name", "description"});
    const std::string name = s.Has("name") ? s["name"].String() : p.label;
    if (!m_options.array_input)
        s["type"].Fail("an array source plays only from Python (wbpack), which gives its samples");
    wb::host::SignalFn fn = m_options.array_input(name);
    if (!fn) s.Fail("no array named " + Quote(name) + " was given");
    patch().SetSignal(p.inst, p.pin, std::move(fn));
}

// "tempo": a BPM, or a map [[seconds, BPM], ...] whose changes take
// effect from the first block that starts at or after them.
void Loader::Tempo(const Field &tempo, wb::host::Transport *tr) {
    if (tempo.value().is_number()) {
        tr->tempo = tempo.Number(1, 1000);
        return;
    }
    const size_t n = tempo.ArraySize(1);
    double last = -1;
    for (size_t i = 0; i < n; ++i) {
        const Field c = tempo.At(i);
        if (c.ArraySize(2) != 2) c.Fail("a tempo change is [seconds, BPM]");
        const double at = c.At(0).Number(0, 1e6), bpm = c.At(1).Number(1, 1000);
        if (i == 0 && at != 0)
            c.At(0).Fail("the tempo map starts at 0 s (its first entry is the tempo from "
                         "the start)");
        if (at < last) c.Fail("tempo changes must come in time order");
        last = at;
        const double blocks = std::ceil(at * m_lp.rate / m_lp.block);
        const auto clock = static_cast<uint32_t>(std::min(blocks * m_lp.block, 4294967295.0));
        if (clock == 0)
            tr->tempo = bpm;
        else
            tr->tempo_changes.emplace_back(clock, bpm);
    }
}

wb::host::Transport Loader::Transport(const Field &t) {
    t.Keys({"tempo", "numerator", "denominator", "playing", "start", "loop", "description"});
    wb::host::Transport tr;
    if (t.Has("tempo")) Tempo(t["tempo"], &tr);
    tr.numerator = static_cast<int32_t>(t.Has("numerator") ? t["numerator"].Whole(1, 99) : 4);
    tr.denominator = static_cast<int32_t>(t.Has("denominator") ? t["denominator"].Whole(1, 64) : 4);
    if (tr.denominator & (tr.denominator - 1))
        t["denominator"].Fail(std::to_string(tr.denominator) +
                              " is no note value (1, 2, 4, 8, 16, 32 or 64)");
    tr.playing = t.Has("playing") ? t["playing"].Bool() : true;
    tr.start_ppq = NumberOr(t, "start", 0, -1e9, 1e9);
    if (t.Has("loop")) {
        const Field loop = t["loop"];
        if (loop.ArraySize(2) != 2) loop.Fail("the loop is [start beat, end beat]");
        tr.loop_start_ppq = loop.At(0).Number(-1e9, 1e9);
        tr.loop_end_ppq = loop.At(1).Number(-1e9, 1e9);
        if (!(tr.loop_end_ppq > tr.loop_start_ppq))
            loop.Fail("the loop's end must lie after its start");
    }
    return tr;
}

// Render time in seconds of a beat counted from the render's start, under
// the transport's tempo changes.
double BeatSeconds(double beat, const wb::host::Transport &tr, float rate) {
    double t = 0, ppq = 0, tempo = tr.tempo;
    for (const auto &[clock, bpm] : tr.tempo_changes) {
        const double at = clock / static_cast<double>(rate);
        const double reach = ppq + (at - t) * tempo / 60.0;
        if (reach > beat) break;
        t = at, ppq = reach, tempo = bpm;
    }
    return t + (beat - ppq) * 60.0 / tempo;
}

void Loader::Events(const Field &f, const wb::host::Transport &tr) {
    const size_t n = f.ArraySize();
    for (size_t i = 0; i < n; ++i) {
        const Field e = f.At(i);
        e.Keys({"at", "beat", "sample", "set", "to", "description"});
        if (e.Has("at") + e.Has("beat") + e.Has("sample") != 1)
            e.Fail("an event takes \"at\" (seconds), \"beat\" or \"sample\", one of them");
        if (!e.Has("set") || !e.Has("to"))
            e.Fail("an event needs \"set\": \"instance.pin\" and \"to\": a value");
        double seconds;
        if (e.Has("at")) {
            seconds = e["at"].Number(0, 1e7);
        } else if (e.Has("sample")) {
            seconds = static_cast<double>(e["sample"].Whole(0, UINT32_MAX)) / m_lp.rate;
        } else {
            const double beat = e["beat"].Number(0, 1e7);
            seconds = BeatSeconds(beat, tr, m_lp.rate);
        }
        const double at =
            e.Has("sample") ? e["sample"].value().get<double>() : std::round(seconds * m_lp.rate);
        if (at >= static_cast<double>(m_lp.frames))
            e.Fail("at " + Field::Text(seconds) + " s it lies after the render's end (" +
                   Field::Text(m_lp.seconds) + " s)");
        const auto clock = static_cast<uint32_t>(at);
        const PinRef p = Pin(e["set"], Want::Input);
        const auto &d = Decl(p.inst, p.pin);
        Drive(e, p, e.where(), false);
        switch (d.datatype) {
        case DT_FSAMPLE:
            patch().ScheduleConstant(p.inst, p.pin, Stream(e["to"].Number(-1e30, 1e30)), clock);
            break;
        case DT_ENUM:
        case DT_INT:
        case DT_BOOL: patch().ScheduleValue(p.inst, p.pin, ValueOf(e["to"], d), clock); break;
        default: e["set"].Fail("a file pin cannot change while playing");
        }
    }
}

void Loader::Outputs(const Field &f) {
    const size_t n = f.ArraySize(1);
    if (n > 1024) f.Fail(std::to_string(n) + " outputs; a file holds at most 1024 channels");
    for (size_t i = 0; i < n; ++i) {
        const Field o = f.At(i);
        const PinRef p = Pin(o, Want::Output);
        const auto &d = Decl(p.inst, p.pin);
        if (d.datatype == DT_TEXT) o.Fail(Quote(p.label) + " is a text pin, not a signal");
        patch().MarkConnected(p.inst, p.pin);
        m_lp.outputs.push_back(Output{p.inst, p.pin, o.String()});
    }
}

// Rate, block and length: the options', else the patch's.
void Loader::Timing(const Field &root) {
    m_lp.rate = static_cast<float>(
        m_options.rate > 0 ? m_options.rate : NumberOr(root, "rate", 44100, 1000, 768000));
    m_lp.block =
        m_options.block > 0
            ? m_options.block
            : static_cast<int32_t>(root.Has("block") ? root["block"].Whole(1, 65536) : 256);
    m_lp.seconds =
        m_options.seconds > 0 ? m_options.seconds : NumberOr(root, "seconds", 2.0, 1e-6, 3600);
    m_lp.frames = static_cast<int64_t>(std::llround(m_lp.seconds * m_lp.rate));
    if (m_lp.frames < 1) root.Fail("the render is shorter than one sample");
}

void Loader::Format(const Field &fmt) {
    const std::string v = fmt.String();
    if (v == "float")
        m_lp.format = SampleFormat::Float32;
    else if (v == "pcm24")
        m_lp.format = SampleFormat::Pcm24;
    else if (v == "pcm16")
        m_lp.format = SampleFormat::Pcm16;
    else
        fmt.Fail(Quote(v) + " is no sample format (float, pcm24, pcm16)" +
                 Suggest(v, {"float", "pcm24", "pcm16"}));
    m_lp.format_given = true;
}

LoadedPatch Loader::Load(const json &j) {
    const Field root = Root(j);
    root.Keys({"rate", "block", "seconds", "format", "transport", "instances", "sources", "wires",
               "events", "outputs", "description"});
    Timing(root);
    if (root.Has("format")) Format(root["format"]);
    if (!root.Has("instances")) root.Fail("\"instances\" must name at least one instance");
    if (!root.Has("outputs"))
        root.Fail("\"outputs\" must list at least one \"instance.pin\" to record");

    const std::vector<std::string> order = Order(root);
    m_lp.patch = std::make_unique<wb::host::Patch>(m_lp.rate, m_lp.block);
    m_lp.patch->SetStartClock(m_options.start_clock);
    const Field instances = root["instances"];
    for (const auto &name : order) AddInstance(instances.Member(name), name);
    for (const auto &name : order) {
        const Field entry = instances.Member(name);
        if (entry.Has("pins")) Pins(entry["pins"], name);
    }
    if (root.Has("wires")) Wires(root["wires"]);
    if (root.Has("sources")) Sources(root["sources"]);
    wb::host::Transport tr;
    if (root.Has("transport")) {
        tr = Transport(root["transport"]);
        patch().EnableTransport(tr);
    }
    if (root.Has("events")) Events(root["events"], tr);
    Outputs(root["outputs"]);
    return std::move(m_lp);
}

} // namespace

LoadedPatch LoadPatchText(const std::string &text, const std::string &name,
                          const std::string &base_dir, const LoadOptions &options) {
    if (text.size() > kMaxPatchBytes)
        throw PatchError(name + ": the patch is over " + std::to_string(kMaxPatchBytes >> 20) +
                         " MiB");
    CheckDepth(text, name);
    json j;
    try {
        j = json::parse(text);
    } catch (const json::exception &e) {
        std::string what = e.what();
        const size_t close = what.find("] ");
        throw PatchError(name + ": not valid JSON: " +
                         (close == std::string::npos ? what : what.substr(close + 2)));
    }
    if (!j.is_object()) throw PatchError(name + ": a patch is a JSON object");
    Loader loader(name, base_dir, options);
    try {
        return loader.Load(j);
    } catch (const json::exception &e) {
        // Every access is checked first; this is the last guard.
        throw PatchError(name + ": " + e.what());
    }
}

PatchSource ReadPatch(const std::string &path) {
    PatchSource src;
    const bool from_stdin = path == "-";
    try {
        src.text = os::ReadFileText(path, kMaxPatchBytes);
    } catch (const std::runtime_error &e) {
        throw PatchError(path + ": " + e.what());
    }
    src.name = from_stdin ? "<stdin>" : path;
    src.base_dir = from_stdin ? "." : os::FolderOf(path);
    return src;
}

LoadedPatch LoadPatch(const std::string &path, const LoadOptions &options) {
    const PatchSource src = ReadPatch(path);
    LoadedPatch lp = LoadPatchText(src.text, src.name, src.base_dir, options);
    if (path != "-") lp.input_files.insert(lp.input_files.begin(), path);
    return lp;
}

} // namespace wb::cli
