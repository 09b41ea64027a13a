#include "patch_file.h"

#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <map>
#include <random>
#include <sstream>

namespace wbcli {

using json = nlohmann::ordered_json;

namespace {

bool Exists(const std::string &p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string Dir(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

std::string Resolve(const std::string &base_dir, const std::string &p) {
    return !p.empty() && p[0] == '/' ? p : base_dir + "/" + p;
}

// "instance.pin": the pin name may itself hold dots, the instance not.
std::pair<std::string, std::string> SplitRef(const std::string &ref, const std::string &where) {
    const size_t dot = ref.find('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == ref.size())
        throw PatchError(where + ": \"" + ref + "\" is not of the form \"instance.pin\"");
    return {ref.substr(0, dot), ref.substr(dot + 1)};
}

double Number(const json &j, const char *key, double fallback) {
    if (!j.contains(key)) return fallback;
    if (!j[key].is_number()) throw PatchError(std::string("\"") + key + "\" must be a number");
    return j[key].get<double>();
}

// Volts to a stream value; beyond the float range it is an infinity, not
// an undefined conversion.
float Stream(double volts) {
    const double v = volts / 10.0;
    if (v > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (v < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(v);
}

// A whole number within [lo, hi]; anything else is the user's mistake.
int64_t Whole(const json &j, const char *key, int64_t fallback, int64_t lo, int64_t hi) {
    const double v = Number(j, key, static_cast<double>(fallback));
    if (!(v >= static_cast<double>(lo) && v <= static_cast<double>(hi)) || v != std::floor(v))
        throw PatchError(std::string("\"") + key + "\" must be a whole number from " + std::to_string(lo) + " to " +
                         std::to_string(hi));
    return static_cast<int64_t>(v);
}

// Signal sources produce volts; the host's stream value is volts / 10.
wbhost::SignalFn MakeSource(const json &s, float rate, const std::string &where) {
    const std::string type = s.value("type", "");
    const double amp = Number(s, "amp", 10.0), offset = Number(s, "offset", 0.0);
    const double freq = Number(s, "freq", 1.0);
    if (type == "constant") {
        const float v = Stream(Number(s, "value", 0.0));
        return [v](float *b, int32_t n, uint32_t) { std::fill(b, b + n, v); };
    }
    if (type == "sine" || type == "square" || type == "saw") {
        const double duty = Number(s, "duty", 0.5);
        const int kind = type == "sine" ? 0 : type == "square" ? 1 : 2;
        return [=](float *b, int32_t n, uint32_t clock) {
            for (int32_t k = 0; k < n; ++k) {
                const double t = (clock + static_cast<uint32_t>(k)) / static_cast<double>(rate);
                const double ph = t * freq - std::floor(t * freq);
                const double w = kind == 0 ? std::sin(2 * M_PI * ph) : kind == 1 ? (ph < duty ? 1.0 : -1.0) : 2 * ph - 1;
                b[k] = Stream(offset + amp * w);
            }
        };
    }
    if (type == "noise") {
        auto rng = std::make_shared<std::mt19937>(static_cast<uint32_t>(Whole(s, "seed", 1, 0, UINT32_MAX)));
        return [=](float *b, int32_t n, uint32_t) {
            std::uniform_real_distribution<double> u(-1.0, 1.0);
            for (int32_t k = 0; k < n; ++k) b[k] = Stream(offset + amp * u(*rng));
        };
    }
    if (type == "ramp") {
        // Breakpoints [[seconds, volts], ...], linear between them, held after.
        std::vector<std::pair<double, double>> points;
        if (!s.contains("points") || !s["points"].is_array() || s["points"].empty())
            throw PatchError(where + ": a ramp needs \"points\": [[seconds, volts], ...]");
        for (const auto &p : s["points"]) {
            if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number())
                throw PatchError(where + ": each ramp point is [seconds, volts]");
            points.emplace_back(p[0].get<double>(), p[1].get<double>());
        }
        return [=](float *b, int32_t n, uint32_t clock) {
            for (int32_t k = 0; k < n; ++k) {
                const double t = (clock + static_cast<uint32_t>(k)) / static_cast<double>(rate);
                double v = points.back().second;
                if (t <= points.front().first) v = points.front().second;
                for (size_t i = 1; i < points.size(); ++i) {
                    if (t < points[i].first) {
                        const auto [t0, v0] = points[i - 1];
                        const auto [t1, v1] = points[i];
                        v = t1 > t0 ? v0 + (v1 - v0) * (t - t0) / (t1 - t0) : v1;
                        break;
                    }
                }
                b[k] = Stream(v);
            }
        };
    }
    if (type == "gate") {
        // "times": [[on, off], ...] in seconds, or "period" and "duty".
        std::vector<std::pair<double, double>> spans;
        if (s.contains("times")) {
            for (const auto &p : s["times"]) {
                if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number())
                    throw PatchError(where + ": each gate span is [on seconds, off seconds]");
                spans.emplace_back(p[0].get<double>(), p[1].get<double>());
            }
        }
        const double period = Number(s, "period", 0.5), duty = Number(s, "duty", 0.5);
        const double level = Number(s, "level", 10.0);
        if (spans.empty() && period <= 0) throw PatchError(where + ": a gate needs \"times\" or a positive \"period\"");
        return [=](float *b, int32_t n, uint32_t clock) {
            for (int32_t k = 0; k < n; ++k) {
                const double t = (clock + static_cast<uint32_t>(k)) / static_cast<double>(rate);
                bool on = false;
                if (!spans.empty()) {
                    for (const auto &[a, z] : spans) on |= t >= a && t < z;
                } else {
                    on = t / period - std::floor(t / period) < duty;
                }
                b[k] = on ? Stream(level) : 0.0f;
            }
        };
    }
    throw PatchError(where + ": unknown source type \"" + type +
                     "\" (constant, sine, square, saw, noise, ramp, gate)");
}

int32_t EnumValue(const wbhost::PinDecl &d, const json &v, const std::string &where) {
    const auto items = wbhost::EnumItems(d.list_text);
    if (v.is_number_integer()) {
        const int64_t n = v.get<int64_t>();
        if (n < INT16_MIN || n > INT16_MAX) throw PatchError(where + ": " + v.dump() + " is outside the 16-bit range of \"" + d.name + "\"");
        return static_cast<int32_t>(n);
    }
    if (v.is_string()) {
        for (const auto &[value, text] : items)
            if (text == v.get<std::string>()) return value;
    }
    std::string names;
    for (const auto &[value, text] : items) names += (names.empty() ? "" : ", ") + text;
    throw PatchError(where + ": " + v.dump() + " is not an item of \"" + d.name + "\" (" + names + ")");
}

} // namespace

std::vector<std::string> PluginSearchPath() {
    std::vector<std::string> dirs;
    if (const char *env = std::getenv("WBHOST_PLUGIN_PATH")) {
        std::stringstream ss(env);
        std::string d;
        while (std::getline(ss, d, ':'))
            if (!d.empty()) dirs.push_back(d);
    }
    dirs.push_back(WB_PLUGIN_DIR);
    return dirs;
}

std::string FindPlugin(const std::string &name, const std::vector<std::string> &dirs) {
    if (name.find('/') != std::string::npos) return name;
    for (const auto &d : dirs)
        if (Exists(d + "/" + name + ".so")) return d + "/" + name + ".so";
    return "";
}

LoadedPatch LoadPatch(const std::string &path, const std::vector<std::string> &plugin_dirs,
                      const RenderOverrides &overrides) {
    std::ifstream in(path);
    if (!in) throw PatchError(path + ": cannot read the patch file");
    json j;
    try {
        j = json::parse(in);
    } catch (const json::parse_error &e) {
        throw PatchError(path + ": not valid JSON: " + e.what());
    }
    if (!j.is_object()) throw PatchError(path + ": a patch is a JSON object");
    const std::string base = Dir(path);

    LoadedPatch lp;
    const double rate = overrides.rate > 0 ? overrides.rate : Number(j, "rate", 44100);
    if (!(rate >= 1000 && rate <= 768000)) throw PatchError(path + ": the rate must be 1000 to 768000 Hz");
    lp.rate = static_cast<float>(rate);
    lp.block = overrides.block > 0 ? overrides.block : static_cast<int32_t>(Whole(j, "block", 256, 1, 65536));
    lp.seconds = overrides.seconds > 0 ? overrides.seconds : Number(j, "seconds", 2.0);
    const std::string format = j.value("format", "float");
    if (format != "float" && format != "pcm24") throw PatchError(path + ": \"format\" is \"float\" or \"pcm24\"");
    lp.pcm24 = format == "pcm24";
    if (!(lp.rate >= 1000 && lp.rate <= 768000)) throw PatchError(path + ": the rate must be 1000 to 768000 Hz");
    if (lp.block < 1 || lp.block > 65536) throw PatchError(path + ": the block must be 1 to 65536 samples");
    if (!(lp.seconds > 0 && lp.seconds <= 3600)) throw PatchError(path + ": seconds must be above 0 and at most 3600");
    if (!j.contains("instances") || !j["instances"].is_object() || j["instances"].empty())
        throw PatchError(path + ": \"instances\" must name at least one instance");

    // Wires decide the order: a source runs before what it feeds.
    std::vector<std::string> names;
    for (auto it = j["instances"].begin(); it != j["instances"].end(); ++it) {
        if (it.key().find('.') != std::string::npos)
            throw PatchError(path + ": instance name \"" + it.key() + "\" must not contain a dot");
        names.push_back(it.key());
    }
    std::vector<std::pair<std::string, std::string>> wires; // "a.pin" -> "b.pin"
    if (j.contains("wires")) {
        for (const auto &w : j["wires"]) {
            if (!w.is_array() || w.size() != 2 || !w[0].is_string() || !w[1].is_string())
                throw PatchError(path + ": each wire is [\"instance.pin\", \"instance.pin\"]");
            wires.emplace_back(w[0].get<std::string>(), w[1].get<std::string>());
        }
    }
    std::vector<std::string> order;
    {
        std::map<std::string, int> pending;
        for (const auto &n : names) pending[n] = 0;
        for (const auto &[from, to] : wires) {
            const auto a = SplitRef(from, "wire"), b = SplitRef(to, "wire");
            if (!pending.count(a.first)) throw PatchError("wire: no instance \"" + a.first + "\"");
            if (!pending.count(b.first)) throw PatchError("wire: no instance \"" + b.first + "\"");
            if (a.first != b.first) ++pending[b.first];
        }
        std::vector<bool> placed(names.size(), false);
        while (order.size() < names.size()) {
            bool progress = false;
            for (size_t i = 0; i < names.size(); ++i) {
                if (placed[i] || pending[names[i]] > 0) continue;
                placed[i] = progress = true;
                order.push_back(names[i]);
                for (const auto &[from, to] : wires) {
                    const auto a = SplitRef(from, "wire"), b = SplitRef(to, "wire");
                    if (a.first == names[i] && b.first != a.first) --pending[b.first];
                }
            }
            if (!progress) { // a feedback loop: the rest in file order
                for (size_t i = 0; i < names.size(); ++i)
                    if (!placed[i]) placed[i] = true, order.push_back(names[i]);
            }
        }
    }

    lp.patch = std::make_unique<wbhost::Patch>(lp.rate, lp.block);
    auto &patch = *lp.patch;
    for (const auto &name : order) {
        const json &entry = j["instances"][name];
        if (!entry.is_object() || !entry.contains("plugin") || !entry["plugin"].is_string())
            throw PatchError("instance \"" + name + "\": needs \"plugin\": a deliverable name or path");
        const std::string plugin = entry["plugin"].get<std::string>();
        std::string file = FindPlugin(plugin, plugin_dirs);
        if (plugin.find('/') != std::string::npos) file = Resolve(base, plugin);
        if (file.empty() || !Exists(file))
            throw PatchError("instance \"" + name + "\": plug-in \"" + plugin + "\" not found");
        std::string error;
        auto lib = wbhost::Library::Load(file, &error);
        if (!lib) throw PatchError("instance \"" + name + "\": " + error);
        if (patch.Add(*lib, name, {}, &error) < 0) throw PatchError("instance \"" + name + "\": " + error);
        lp.libraries.push_back(std::move(lib));
    }

    auto pin_of = [&](const std::string &ref, const std::string &where) {
        const auto [inst_name, pin_name] = SplitRef(ref, where);
        const int inst = patch.Find(inst_name);
        if (inst < 0) throw PatchError(where + ": no instance \"" + inst_name + "\"");
        const int pin = patch.instance(inst).PinIndex(pin_name);
        if (pin < 0) {
            std::string pins;
            for (const auto &d : patch.instance(inst).declarations()) pins += (pins.empty() ? "" : ", ") + d.name;
            throw PatchError(where + ": \"" + inst_name + "\" has no pin \"" + pin_name + "\" (pins: " + pins + ")");
        }
        return std::pair<int, int>{inst, pin};
    };

    for (const auto &[from, to] : wires) {
        const auto [si, sp] = pin_of(from, "wire " + from);
        const auto [di, dp] = pin_of(to, "wire " + to);
        const auto &sd = patch.instance(si).declarations()[static_cast<size_t>(sp)];
        const auto &dd = patch.instance(di).declarations()[static_cast<size_t>(dp)];
        if (sd.direction != DR_OUT) throw PatchError("wire " + from + ": not an output");
        if (dd.direction != DR_IN) throw PatchError("wire " + to + ": not an input");
        if (sd.datatype != dd.datatype) throw PatchError("wire " + from + " -> " + to + ": the pins' types differ");
        patch.Connect(si, sp, di, dp);
    }

    for (const auto &name : order) {
        const json &entry = j["instances"][name];
        if (!entry.contains("pins")) continue;
        if (!entry["pins"].is_object()) throw PatchError("instance \"" + name + "\": \"pins\" is an object");
        const int inst = patch.Find(name);
        for (auto it = entry["pins"].begin(); it != entry["pins"].end(); ++it) {
            const std::string where = "pin " + name + "." + it.key();
            const auto [i, pin] = pin_of(name + "." + it.key(), where);
            const auto &d = patch.instance(i).declarations()[static_cast<size_t>(pin)];
            if (d.direction != DR_IN) throw PatchError(where + ": an output cannot be set");
            switch (d.datatype) {
            case DT_FSAMPLE:
                if (!it.value().is_number()) throw PatchError(where + ": a sample pin takes a number (volts)");
                patch.SetConstant(inst, pin, Stream(it.value().get<double>()));
                break;
            case DT_ENUM:
            case DT_INT:
            case DT_BOOL:
                patch.SetValue(inst, pin, EnumValue(d, it.value(), where));
                break;
            case DT_TEXT:
                if (!it.value().is_string()) throw PatchError(where + ": a file pin takes a path");
                patch.SetFileName(inst, pin, Resolve(base, it.value().get<std::string>()));
                break;
            default: throw PatchError(where + ": this pin type cannot be set");
            }
        }
    }

    if (j.contains("sources")) {
        for (const auto &s : j["sources"]) {
            if (!s.is_object() || !s.contains("to") || !s["to"].is_string())
                throw PatchError("source: needs \"to\": \"instance.pin\"");
            const std::string where = "source " + s["to"].get<std::string>();
            const auto [inst, pin] = pin_of(s["to"].get<std::string>(), where);
            const auto &d = patch.instance(inst).declarations()[static_cast<size_t>(pin)];
            if (d.direction != DR_IN || d.datatype != DT_FSAMPLE) throw PatchError(where + ": not a sample input");
            patch.SetSignal(inst, pin, MakeSource(s, lp.rate, where));
        }
    }

    if (j.contains("transport")) {
        const json &t = j["transport"];
        wbhost::Transport tr;
        tr.tempo = Number(t, "tempo", 120);
        tr.numerator = static_cast<int32_t>(Whole(t, "numerator", 4, INT32_MIN, INT32_MAX));
        tr.denominator = static_cast<int32_t>(Whole(t, "denominator", 4, INT32_MIN, INT32_MAX));
        tr.playing = t.value("playing", true);
        tr.start_ppq = Number(t, "start", 0);
        patch.EnableTransport(tr);
    }

    if (!j.contains("outputs") || !j["outputs"].is_array() || j["outputs"].empty())
        throw PatchError(path + ": \"outputs\" must list at least one \"instance.pin\" to record");
    for (const auto &o : j["outputs"]) {
        if (!o.is_string()) throw PatchError("outputs: each entry is \"instance.pin\"");
        const std::string ref = o.get<std::string>();
        const auto [inst, pin] = pin_of(ref, "output " + ref);
        const auto &d = patch.instance(inst).declarations()[static_cast<size_t>(pin)];
        if (d.direction != DR_OUT || d.datatype != DT_FSAMPLE)
            throw PatchError("output " + ref + ": not a sample output");
        patch.MarkConnected(inst, pin);
        lp.outputs.push_back(Output{inst, pin, ref});
    }
    return lp;
}

} // namespace wbcli
