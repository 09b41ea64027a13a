#include "metadata.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace wb::host {

namespace {

using json = nlohmann::json;

const char *const kUnits[] = {"V", "s", "Hz", "BPM", "ratio", "index", "bool", "none"};

// What a host may assume about a pin it knows nothing more of.
PinMetadata Default(const PinDecl &d) {
    PinMetadata p;
    p.index = d.index;
    p.name = d.name;
    p.input = d.direction == DR_IN;
    p.read = d.datatype == DT_FSAMPLE ? Read::Sample : Read::Event;
    switch (d.datatype) {
    case DT_FSAMPLE: {
        p.unit = "V";
        p.has_range = true;
        p.low = -10, p.high = 10;
        double a, b;
        if (d.has_list && std::sscanf(d.list_text.c_str(), "%lf,%lf", &a, &b) == 2)
            p.low = std::min(a, b), p.high = std::max(a, b);
        break;
    }
    case DT_ENUM: {
        p.unit = "index";
        const auto items = EnumItems(d.list_text);
        if (!items.empty()) {
            p.has_range = true;
            p.low = p.high = items.front().first;
            for (const auto &item : items)
                p.low = std::min<double>(p.low, item.first),
                p.high = std::max<double>(p.high, item.first);
        }
        break;
    }
    case DT_BOOL:
        p.unit = "bool";
        p.has_range = true;
        p.low = 0, p.high = 1;
        break;
    default: p.unit = "none"; break;
    }
    return p;
}

ModuleMetadata Defaults(const ModuleInfo &info, const std::string &note) {
    ModuleMetadata m;
    m.note = note;
    for (const auto &d : info.pins) m.pins.push_back(Default(d));
    return m;
}

const std::string &String(const json &j, const char *key, const std::string &where) {
    if (!j.contains(key) || !j[key].is_string())
        throw std::runtime_error(where + "\"" + key + "\" must be a string");
    return j[key].get_ref<const std::string &>();
}

// One pin's entry, checked against its declaration.
PinMetadata ParsePin(const json &j, const PinDecl &d, const std::string &where) {
    PinMetadata p = Default(d);
    p.description = String(j, "description", where);
    const std::string &unit = String(j, "unit", where);
    if (std::find(std::begin(kUnits), std::end(kUnits), unit) == std::end(kUnits))
        throw std::runtime_error(where + "unknown unit \"" + unit + "\"");
    p.unit = unit;
    if (j.contains("read")) {
        if (d.direction != DR_IN) throw std::runtime_error(where + "an output has no \"read\"");
        const std::string &read = String(j, "read", where);
        if (read == "sample")
            p.read = Read::Sample;
        else if (read == "call")
            p.read = Read::Call;
        else if (read == "event")
            p.read = Read::Event;
        else
            throw std::runtime_error(where + "\"read\" is \"" + read +
                                     "\", not sample, call or event");
    } else if (d.direction == DR_IN) {
        throw std::runtime_error(where + "an input needs \"read\"");
    }
    p.has_range = false;
    if (j.contains("range")) {
        const json &r = j["range"];
        if (!r.is_array() || r.size() != 2 || !r[0].is_number() || !r[1].is_number() ||
            r[0].get<double>() > r[1].get<double>())
            throw std::runtime_error(where + "\"range\" must be [low, high]");
        p.has_range = true;
        p.low = r[0].get<double>(), p.high = r[1].get<double>();
    }
    return p;
}

// One entry of "pins", checked against the module's declarations.
void ParseEntry(const json &e, const ModuleInfo &info, std::vector<bool> &given,
                std::vector<PinMetadata> &pins) {
    if (!e.is_object() || !e.contains("index") || !e["index"].is_number_integer())
        throw std::runtime_error("every pin needs an \"index\"");
    const auto index = e["index"].get<int64_t>();
    const std::string where = "pin " + std::to_string(index) + ": ";
    if (index < 0 || static_cast<uint64_t>(index) >= info.pins.size())
        throw std::runtime_error(where + "the module has no such pin");
    const PinDecl &d = info.pins[static_cast<size_t>(index)];
    const std::string &name = String(e, "name", where);
    if (name != d.name)
        throw std::runtime_error(where + "named \"" + name + "\", but the module's is \"" + d.name +
                                 "\"");
    if (given[static_cast<size_t>(index)]) throw std::runtime_error(where + "given twice");
    given[static_cast<size_t>(index)] = true;
    pins[static_cast<size_t>(index)] = ParsePin(e, d, where);
}

// The file's text into m; throws what is wrong with it.
void Parse(const std::string &text, const ModuleInfo &info, ModuleMetadata &m) {
    const json j = json::parse(text);
    if (!j.is_object()) throw std::runtime_error("not a JSON object");
    m.category = String(j, "category", "");
    m.description = String(j, "description", "");
    if (!j.contains("pins") || !j["pins"].is_array())
        throw std::runtime_error("\"pins\" must be an array");
    std::vector<bool> given(info.pins.size(), false);
    std::vector<PinMetadata> pins(info.pins.size());
    for (const json &e : j["pins"]) ParseEntry(e, info, given, pins);
    // Pins the file leaves out get defaults, and the note names them.
    std::string missing;
    for (size_t i = 0; i < info.pins.size(); ++i) {
        if (given[i]) continue;
        pins[i] = Default(info.pins[i]);
        missing += (missing.empty() ? "" : ", ") + std::string("\"") + info.pins[i].name + "\"";
    }
    if (!missing.empty()) m.note = m.file + " has no entry for " + missing + ": defaults there";
    m.pins = std::move(pins);
}

} // namespace

const char *ReadName(Read read) {
    switch (read) {
    case Read::Sample: return "sample";
    case Read::Call: return "call";
    case Read::Event: return "event";
    }
    return "?";
}

std::vector<std::string> ModuleMetadata::HeldInputs(const ModuleInfo &info) const {
    std::vector<std::string> held;
    for (const auto &p : pins) {
        if (p.read == Read::Sample || p.index < 0 ||
            static_cast<size_t>(p.index) >= info.pins.size())
            continue;
        const PinDecl &d = info.pins[static_cast<size_t>(p.index)];
        if (d.direction == DR_IN && d.datatype == DT_FSAMPLE) held.push_back(d.name);
    }
    return held;
}

std::string MetadataPath(const std::string &library_path) {
    const size_t slash = library_path.find_last_of("/\\");
    const size_t dot = library_path.rfind('.');
    const bool has_suffix = dot != std::string::npos && (slash == std::string::npos || dot > slash);
    return (has_suffix ? library_path.substr(0, dot) : library_path) + ".json";
}

ModuleMetadata LoadMetadata(const std::string &library_path, const ModuleInfo &info) {
    const std::string path = MetadataPath(library_path);
    // Paths are UTF-8, as the library's own (Windows takes them as UTF-16).
    std::ifstream in(std::filesystem::path(std::u8string(path.begin(), path.end())),
                     std::ios::binary);
    if (!in)
        return Defaults(info, "no " + path +
                                  ": defaults (every sample input read at every "
                                  "sample)");
    std::ostringstream text;
    text << in.rdbuf();
    ModuleMetadata m;
    m.file = path;
    try {
        Parse(text.str(), info, m);
    } catch (const std::exception &e) {
        ModuleMetadata d = Defaults(info, path + ": " + e.what() +
                                              "; defaults (every sample input read at every "
                                              "sample)");
        d.file = path;
        return d;
    }
    return m;
}

} // namespace wb::host
