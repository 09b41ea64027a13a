// Writes one module's LV2 bundle description from what the module says of
// itself through its binary interface, and from its metadata file where
// there is one: manifest.ttl, <name>.ttl and bridge.json (the port map the
// bridge reads at instantiation, so that the two can never disagree).
//
//   wb_lv2_generate PLUGIN.so BUNDLE_DIR [METADATA.json]
//
// Two plug-ins per module: <urn>:cv maps every sample pin to a CV port
// (inputs also get a control port in volts, read while the CV port is not
// connected) and <urn>:audio maps signal inputs and all sample outputs to
// audio ports and the other sample inputs to control ports in volts.
#include "instance.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

namespace {

using nlohmann::json;
using wb::host::PinDecl;

struct PinMeta {
    bool present = false;
    std::string description, read, unit;
    bool has_range = false;
    double min = 0, max = 0;
};

struct Meta {
    std::string category, description;
    std::map<int, PinMeta> pins;
};

// The metadata is the module's own file; a pin it names wrongly is a
// build error, not a silent fallback.
bool ReadMeta(const std::string &path, const std::vector<PinDecl> &decls, Meta *meta,
              std::string *error) {
    std::ifstream in(path);
    if (!in) return true; // no metadata yet: the binary description alone
    json j;
    try {
        j = json::parse(in);
    } catch (const std::exception &e) {
        *error = path + ": " + e.what();
        return false;
    }
    meta->category = j.value("category", "");
    meta->description = j.value("description", "");
    for (const auto &p : j.value("pins", json::array())) {
        const int index = p.value("index", -1);
        if (index < 0 || static_cast<size_t>(index) >= decls.size() ||
            p.value("name", "") != decls[static_cast<size_t>(index)].name) {
            *error = path + ": pin " + std::to_string(index) + " \"" + p.value("name", "") +
                     "\" is not the module's";
            return false;
        }
        PinMeta m;
        m.present = true;
        m.description = p.value("description", "");
        m.read = p.value("read", "");
        m.unit = p.value("unit", "");
        if (p.contains("range") && p["range"].is_array() && p["range"].size() == 2) {
            m.has_range = true;
            m.min = p["range"][0].get<double>();
            m.max = p["range"][1].get<double>();
        }
        meta->pins[index] = m;
    }
    return true;
}

std::string Symbol(const std::string &name) {
    std::string s;
    for (char c : name) {
        const bool alnum =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum)
            s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        else if (!s.empty() && s.back() != '_')
            s += '_';
    }
    while (!s.empty() && s.back() == '_') s.pop_back();
    if (s.empty() || (s[0] >= '0' && s[0] <= '9')) s = "p_" + s;
    return s;
}

std::string Quote(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': break;
        case '\t': out += "\\t"; break;
        default: out += c;
        }
    }
    return out + "\"";
}

std::string Num(double v) {
    if (!std::isfinite(v)) v = 0;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.9g", v);
    std::string s = buf;
    if (s.find_first_of(".e") == std::string::npos) s += ".0";
    return s;
}

// "20,0,20,0": maximum, minimum (then the same again), in volts.
bool DeclaredRange(const PinDecl &d, double *min, double *max) {
    if (!d.has_list || d.list_text.empty()) return false;
    double a = 0, b = 0;
    if (std::sscanf(d.list_text.c_str(), "%lf,%lf", &a, &b) != 2) return false;
    *min = std::min(a, b);
    *max = std::max(a, b);
    return true;
}

const char *LV2Unit(const std::string &unit) {
    if (unit == "s") return "units:s";
    if (unit == "Hz") return "units:hz";
    if (unit == "BPM") return "units:bpm";
    if (unit == "ratio") return "units:coef";
    return nullptr;
}

const char *PluginClass(const std::string &category) {
    static const std::map<std::string, const char *> classes = {
        {"envelope", "lv2:EnvelopePlugin"},     {"generator", "lv2:GeneratorPlugin"},
        {"oscillator", "lv2:OscillatorPlugin"}, {"spatial", "lv2:SpatialPlugin"},
        {"delay", "lv2:DelayPlugin"},           {"utility", "lv2:UtilityPlugin"},
        {"sequencer", "lv2:UtilityPlugin"},     {"player", "lv2:GeneratorPlugin"},
    };
    std::string c;
    for (char ch : category) c += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto &[key, cls] : classes)
        if (c.find(key) != std::string::npos) return cls;
    return "lv2:UtilityPlugin";
}

enum class Variant { Cv, Audio };

struct Port {
    std::string
        kind; // cv_in cv_out audio_in audio_out volts_in value_in value_out atom_in atom_out
    int pin = -1;
    std::string symbol, name, comment, unit;
    bool has_default = false, has_range = false, clamp = false;
    double def = 0, min = 0, max = 0;
    bool integer = false, toggled = false, enumeration = false, optional = false;
    std::vector<std::pair<int32_t, std::string>> items;
};

// A sample input is a signal (a CV or audio port of its own in the audio
// variant) when the module reads it sample by sample; without metadata,
// when it declares neither a range nor a default other than 0.
bool IsSignal(const PinDecl &d, const PinMeta &m) {
    if (m.present && !m.read.empty()) return m.read == "sample";
    double lo, hi;
    if (DeclaredRange(d, &lo, &hi)) return false;
    return !d.has_default || std::strtod(d.default_value.c_str(), nullptr) == 0.0;
}

std::vector<Port> Layout(const std::vector<PinDecl> &decls, const Meta &meta, Variant variant,
                         bool time, int file_pin) {
    std::vector<Port> ports;
    std::set<std::string> used;
    auto unique = [&](std::string s, const PinDecl &d) {
        if (used.count(s) && d.direction == DR_OUT) s += "_out";
        std::string base = s;
        for (int k = 2; used.count(s); ++k) s = base + "_" + std::to_string(k);
        used.insert(s);
        return s;
    };
    for (const PinDecl &d : decls) {
        const PinMeta m = meta.pins.count(d.index) ? meta.pins.at(d.index) : PinMeta{};
        const std::string sym = Symbol(d.name);
        Port p;
        p.pin = d.index;
        p.name = d.name;
        p.comment = m.description;
        p.unit = m.unit;
        if (d.datatype == DT_FSAMPLE) {
            const bool in = d.direction == DR_IN;
            double lo = -10, hi = 10;
            p.has_range = m.has_range || DeclaredRange(d, &lo, &hi);
            if (m.has_range) lo = m.min, hi = m.max;
            p.min = lo, p.max = hi;
            p.has_default = in && d.has_default;
            p.def = p.has_default ? std::strtod(d.default_value.c_str(), nullptr) : 0.0;
            if (!in) {
                p.kind = variant == Variant::Cv ? "cv_out" : "audio_out";
                p.symbol = unique(sym, d);
                ports.push_back(p);
                continue;
            }
            const bool paired = variant == Variant::Cv || IsSignal(d, m);
            if (paired) {
                Port s = p;
                s.kind = variant == Variant::Cv ? "cv_in" : "audio_in";
                s.optional = variant == Variant::Cv;
                s.symbol = unique(sym, d);
                ports.push_back(s);
            }
            // The value in volts, clamped to its range where it has one;
            // beside a signal port it is added to the signal, as a modular
            // host sums what drives one input.
            Port c = p;
            c.kind = "volts_in";
            // Every control has a range for the host's sliders; only a
            // declared one is enforced.
            c.clamp = p.has_range;
            c.has_range = true;
            c.has_default = true; // 0 V where the pin declares none
            c.min = std::min(c.min, c.def);
            c.max = std::max(c.max, c.def);
            c.symbol = unique(paired ? sym + "_volts" : sym, d);
            if (paired) {
                c.name = d.name + " (volts)";
                c.comment = (c.comment.empty() ? "" : c.comment + " ") + "Added to the " + d.name +
                            " port's signal.";
            }
            ports.push_back(c);
            continue;
        }
        if (d.datatype == DT_TEXT) continue; // a file: the patch parameter below
        p.kind = d.direction == DR_IN ? "value_in" : "value_out";
        p.symbol = unique(sym, d);
        p.integer = true;
        p.has_default = d.direction == DR_IN;
        p.def = d.has_default
                    ? static_cast<double>(std::strtol(d.default_value.c_str(), nullptr, 10))
                    : 0.0;
        if (d.datatype == DT_BOOL) {
            p.toggled = true;
            p.has_range = true, p.clamp = true, p.min = 0, p.max = 1;
        } else if (d.datatype == DT_ENUM && d.has_list && !d.list_text.empty()) {
            p.items = wb::host::EnumItems(d.list_text);
            p.enumeration = true;
            p.has_range = p.clamp = !p.items.empty();
            if (!p.items.empty()) p.min = p.items.front().first, p.max = p.items.back().first;
            // A default outside the items (0 for "none" before items from 1)
            // is a value of its own: clamped into the items, a host could not
            // set it, and the first run would send the module an item.
            const auto def = static_cast<int32_t>(p.def);
            if (d.direction == DR_IN && d.has_default && p.has_range &&
                (p.def < p.min || p.def > p.max)) {
                const auto at = p.def < p.min ? p.items.begin() : p.items.end();
                p.items.insert(at, {def, std::to_string(def)});
                p.min = std::min(p.min, p.def), p.max = std::max(p.max, p.def);
            }
        } else if (m.has_range) {
            p.has_range = p.clamp = true;
            p.min = m.min, p.max = m.max;
        } else if (d.datatype == DT_INT && DeclaredRange(d, &p.min, &p.max)) {
            p.has_range = p.clamp = true;
        } else if (d.datatype == DT_ENUM) {
            p.has_range = p.clamp = true, p.min = -32768, p.max = 32767;
        }
        if (p.has_range && d.direction == DR_IN) p.def = std::clamp(p.def, p.min, p.max);
        ports.push_back(p);
    }
    if (time || file_pin >= 0) {
        Port a;
        a.kind = "atom_in";
        a.symbol = "control";
        a.name = "Control";
        ports.push_back(a);
    }
    if (file_pin >= 0) {
        Port a;
        a.kind = "atom_out";
        a.symbol = "notify";
        a.name = "Notify";
        ports.push_back(a);
    }
    return ports;
}

void WritePort(std::ostream &o, const Port &p, size_t index, bool last, bool time) {
    o << "    [\n";
    const bool in = p.kind.ends_with("_in");
    o << "        a lv2:" << (in ? "InputPort" : "OutputPort") << " , ";
    if (p.kind.starts_with("cv"))
        o << "lv2:CVPort";
    else if (p.kind.starts_with("audio"))
        o << "lv2:AudioPort";
    else if (p.kind.starts_with("atom"))
        o << "atom:AtomPort";
    else
        o << "lv2:ControlPort";
    o << " ;\n";
    o << "        lv2:index " << index << " ;\n";
    o << "        lv2:symbol " << Quote(p.symbol) << " ;\n";
    o << "        lv2:name " << Quote(p.name) << " ;\n";
    if (!p.comment.empty()) o << "        rdfs:comment " << Quote(p.comment) << " ;\n";
    if (p.kind == "atom_in") {
        o << "        atom:bufferType atom:Sequence ;\n";
        o << "        atom:supports patch:Message";
        if (time) o << " , time:Position";
        o << " ;\n        lv2:designation lv2:control ;\n";
    } else if (p.kind == "atom_out") {
        o << "        atom:bufferType atom:Sequence ;\n";
        o << "        atom:supports patch:Message ;\n        lv2:designation lv2:control ;\n";
    } else {
        std::vector<std::string> props;
        if (p.optional) props.push_back("lv2:connectionOptional");
        if (p.integer) props.push_back("lv2:integer");
        if (p.toggled) props.push_back("lv2:toggled");
        if (p.enumeration) props.push_back("lv2:enumeration");
        if (!props.empty()) {
            o << "        lv2:portProperty ";
            for (size_t i = 0; i < props.size(); ++i) o << (i ? " , " : "") << props[i];
            o << " ;\n";
        }
        const bool value = p.kind.starts_with("value");
        // CV ports carry stream units, 1.0 for 10 volts; audio ports say nothing.
        const bool cv = p.kind.starts_with("cv");
        const double scale = cv ? 0.1 : 1.0;
        auto num = [&](double v) {
            return value ? std::to_string(static_cast<long>(v)) : Num(v * scale);
        };
        const bool audio = p.kind.starts_with("audio");
        if (p.has_default && !audio) o << "        lv2:default " << num(p.def) << " ;\n";
        if (p.has_range && !audio) {
            o << "        lv2:minimum " << num(p.min) << " ;\n";
            o << "        lv2:maximum " << num(p.max) << " ;\n";
        }
        if (const char *u = LV2Unit(p.unit)) o << "        units:unit " << u << " ;\n";
        for (const auto &[v, label] : p.items)
            o << "        lv2:scalePoint [ rdfs:label " << Quote(label) << " ; rdf:value " << v
              << " ] ;\n";
    }
    o << "    ]" << (last ? " .\n" : " ,\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        std::cerr << "usage: wb_lv2_generate PLUGIN BUNDLE_DIR [METADATA.json]\n";
        return 2;
    }
    namespace fs = std::filesystem;
    const std::string plugin = argv[1];
    const fs::path bundle = argv[2];
    const std::string name = fs::path(plugin).stem().string();
    std::string error;
    auto library = wb::host::Library::Load(plugin, &error);
    wb::host::ModuleInfo info;
    if (!library || !Describe(*library, &info, &error)) {
        std::cerr << "wb_lv2_generate: " << error << "\n";
        return 1;
    }
    Meta meta;
    if (argc > 3 && !ReadMeta(argv[3], info.pins, &meta, &error)) {
        std::cerr << "wb_lv2_generate: " << error << "\n";
        return 1;
    }

    // Whether the module asks for the transport: a short run with every
    // pin connected and the transport playing tells.
    bool time = false;
    {
        wb::host::InstanceOptions options;
        options.block_size = 256;
        auto inst = wb::host::Instance::Create(*library, options, &error);
        if (!inst) {
            std::cerr << "wb_lv2_generate: " << error << "\n";
            return 1;
        }
        WBTimeInfo ti{};
        ti.sampleRate = 44100, ti.tempo = 120;
        ti.timeSigNumerator = ti.timeSigDenominator = 4;
        ti.flags = WB_TIME_PLAYING | WB_TIME_PPQ_VALID | WB_TIME_TEMPO_VALID | WB_TIME_SIG_VALID;
        inst->SetTimeInfo(&ti);
        for (int i = 0; i < inst->pin_count(); ++i) inst->SetConnected(i, true);
        inst->Open();
        for (const PinDecl &d : info.pins)
            if (d.direction == DR_IN)
                inst->QueueStatus(d.index, d.datatype == DT_FSAMPLE ? PS_STREAMING : PS_CHANGED, 0);
        for (int b = 0; b < 4; ++b) inst->Run(256);
        time = inst->CountCalls(HC_GET_TIME_INFO) > 0;
    }
    int file_pin = -1;
    for (const PinDecl &d : info.pins)
        if (d.datatype == DT_TEXT && d.direction == DR_IN && file_pin < 0) file_pin = d.index;

    fs::create_directories(bundle);
    const std::string urn = "urn:wbpack:lv2:" + name;
    const std::string ttl = name + ".ttl";
    const std::string bridge = "wbpack_lv2.so";
    {
        std::ofstream m(bundle / "manifest.ttl");
        m << "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
             "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n\n";
        for (const char *v : {"cv", "audio"})
            m << "<" << urn << ":" << v << ">\n    a lv2:Plugin ;\n    lv2:binary <" << bridge
              << "> ;\n    rdfs:seeAlso <" << ttl << "> .\n\n";
    }
    json bj;
    bj["module"] = fs::path(plugin).filename().string();
    bj["pins"] = json::array();
    for (const PinDecl &d : info.pins)
        bj["pins"].push_back(
            {{"name", d.name}, {"direction", d.direction}, {"datatype", d.datatype}});
    bj["time"] = time;
    bj["file_pin"] = file_pin;
    bj["plugins"] = json::array();

    std::ofstream t(bundle / ttl);
    t << "@prefix atom: <http://lv2plug.in/ns/ext/atom#> .\n"
         "@prefix bufsz: <http://lv2plug.in/ns/ext/buf-size#> .\n"
         "@prefix doap: <http://usefulinc.com/ns/doap#> .\n"
         "@prefix log: <http://lv2plug.in/ns/ext/log#> .\n"
         "@prefix lv2: <http://lv2plug.in/ns/lv2core#> .\n"
         "@prefix opts: <http://lv2plug.in/ns/ext/options#> .\n"
         "@prefix patch: <http://lv2plug.in/ns/ext/patch#> .\n"
         "@prefix rdf: <http://www.w3.org/1999/02/22-rdf-syntax-ns#> .\n"
         "@prefix rdfs: <http://www.w3.org/2000/01/rdf-schema#> .\n"
         "@prefix state: <http://lv2plug.in/ns/ext/state#> .\n"
         "@prefix time: <http://lv2plug.in/ns/ext/time#> .\n"
         "@prefix units: <http://lv2plug.in/ns/extensions/units#> .\n"
         "@prefix urid: <http://lv2plug.in/ns/ext/urid#> .\n"
         "@prefix work: <http://lv2plug.in/ns/ext/worker#> .\n\n";
    const std::string file_param = urn + ":file";
    if (file_pin >= 0) {
        const PinDecl &d = info.pins[static_cast<size_t>(file_pin)];
        t << "<" << file_param << ">\n    a lv2:Parameter ;\n    rdfs:label " << Quote(d.name)
          << " ;\n    rdfs:range atom:Path .\n\n";
    }
    for (Variant v : {Variant::Cv, Variant::Audio}) {
        const char *vname = v == Variant::Cv ? "cv" : "audio";
        const auto ports = Layout(info.pins, meta, v, time, file_pin);
        const std::string uri = urn + ":" + vname;
        t << "<" << uri << ">\n    a lv2:Plugin , " << PluginClass(meta.category) << " ;\n";
        t << "    doap:name " << Quote(info.name + (v == Variant::Cv ? " (CV)" : " (audio)"))
          << " ;\n";
        t << "    doap:license <https://opensource.org/licenses/MIT> ;\n";
        t << "    lv2:project <urn:wbpack:lv2> ;\n";
        t << "    rdfs:comment "
          << Quote((meta.description.empty() ? "" : meta.description + "\n\n") + info.about +
                   "\n\nSignals: 1.0 is 10 volts on CV and audio ports; control ports for "
                   "sample pins are in volts.")
          << " ;\n";
        t << "    lv2:optionalFeature lv2:hardRTCapable , opts:options , bufsz:boundedBlockLength "
             ", log:log";
        if (file_pin >= 0) t << " , work:schedule , state:mapPath , state:freePath";
        t << " ;\n";
        if (time || file_pin >= 0) t << "    lv2:optionalFeature urid:map ;\n";
        t << "    opts:supportedOption bufsz:nominalBlockLength , bufsz:maxBlockLength ;\n";
        if (file_pin >= 0) {
            t << "    lv2:extensionData work:interface , state:interface ;\n";
            t << "    patch:writable <" << file_param << "> ;\n";
        }
        t << "    lv2:port\n";
        json pj = json::array();
        for (size_t i = 0; i < ports.size(); ++i) {
            const Port &p = ports[i];
            WritePort(t, p, i, i + 1 == ports.size(), time);
            json e = {{"kind", p.kind}, {"pin", p.pin}};
            if (p.kind == "volts_in" || p.kind == "cv_in" || p.kind == "audio_in")
                e["default"] = p.def / 10.0; // stream units
            if (p.kind == "volts_in" || p.kind == "value_in") {
                e["clamp"] = p.clamp;
                e["min"] = p.min;
                e["max"] = p.max;
                e["control_default"] = p.def;
            }
            pj.push_back(e);
        }
        t << "\n";
        bj["plugins"].push_back({{"uri", uri}, {"variant", vname}, {"ports", pj}});
    }
    t << "<urn:wbpack:lv2>\n    a doap:Project ;\n    doap:name \"wbpack\" .\n";
    bj["file_parameter"] = file_param;
    std::ofstream(bundle / "bridge.json") << bj.dump(1) << "\n";
    return t ? 0 : 1;
}
