#include "common/plugin_info.h"

#include "instance.h"
#include "metadata.h"
#include "common/os.h"
#include "common/plugin_path.h"

#include <cstring>

namespace wb::cli {

const char *DirectionName(int32_t d) { return d == DR_IN ? "in" : d == DR_OUT ? "out" : "?"; }

const char *TypeName(int32_t t) {
    switch (t) {
    case DT_ENUM: return "enum";
    case DT_TEXT: return "text";
    case DT_BOOL: return "bool";
    case DT_FSAMPLE: return "sample";
    case DT_INT: return "int";
    default: return "?";
    }
}

const char *KindName(wb::host::Interface kind) {
    return kind == wb::host::Interface::TwoEntry ? "two-entry" : "main-entry";
}

bool PluginJson(const std::string &path, nlohmann::ordered_json *out, std::string *error) {
    auto lib = wb::host::Library::Load(path, error);
    wb::host::ModuleInfo info;
    if (!lib || !Describe(*lib, &info, error)) return false;
    nlohmann::ordered_json &m = *out;
    m = nlohmann::ordered_json::object();
    m["path"] = path;
    m["name"] = info.name;
    m["id"] = info.id;
    m["kind"] = KindName(lib->kind());
    m["about"] = info.about;
    m["pins"] = nlohmann::ordered_json::array();
    for (const auto &p : info.pins) {
        nlohmann::ordered_json pin;
        pin["index"] = p.index;
        pin["name"] = p.name;
        pin["direction"] = DirectionName(p.direction);
        pin["type"] = TypeName(p.datatype);
        pin["default"] =
            p.has_default ? nlohmann::ordered_json(p.default_value) : nlohmann::ordered_json();
        pin["list"] = p.has_list ? nlohmann::ordered_json(p.list_text) : nlohmann::ordered_json();
        pin["flags"] = p.flags;
        if (p.datatype == DT_ENUM && p.has_list) {
            nlohmann::ordered_json items = nlohmann::ordered_json::array();
            for (const auto &[value, text] : wb::host::EnumItems(p.list_text))
                items.push_back({{"value", value}, {"text", text}});
            pin["items"] = items;
        }
        m["pins"].push_back(pin);
    }
    m["metadata"] = MetadataJson(wb::host::LoadMetadata(path, info));
    return true;
}

nlohmann::ordered_json MetadataJson(const wb::host::ModuleMetadata &md) {
    nlohmann::ordered_json j;
    j["file"] = md.file.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(md.file);
    j["note"] = md.note.empty() ? nlohmann::ordered_json() : nlohmann::ordered_json(md.note);
    j["category"] = md.category;
    j["description"] = md.description;
    j["pins"] = nlohmann::ordered_json::array();
    for (const auto &p : md.pins) {
        nlohmann::ordered_json pin = {
            {"index", p.index}, {"name", p.name}, {"description", p.description}};
        if (p.input) pin["read"] = wb::host::ReadName(p.read);
        pin["unit"] = p.unit;
        pin["range"] =
            p.has_range ? nlohmann::ordered_json::array({p.low, p.high}) : nlohmann::ordered_json();
        j["pins"].push_back(pin);
    }
    return j;
}

nlohmann::ordered_json ListJson(const std::vector<std::string> &dirs,
                                const std::function<std::string(const std::string &)> &vet) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto &path : ListPlugins(dirs)) {
        const size_t slash = os::LastSeparator(path);
        const std::string name =
            path.substr(slash + 1, path.size() - slash - 1 -
                                       std::strlen(os::kPluginSuffix)); // without the suffix
        std::string error = vet ? vet(path) : "";
        if (!error.empty()) {
            all.push_back({{"name", name}, {"kind", "broken"}, {"module", error}, {"path", path}});
            continue;
        }
        auto lib = wb::host::Library::Load(path, &error);
        wb::host::ModuleInfo info;
        const bool ok = lib && Describe(*lib, &info, &error);
        all.push_back({{"name", name},
                       {"kind", ok ? KindName(lib->kind()) : "unloadable"},
                       {"module", ok ? info.name : error},
                       {"path", path}});
    }
    return all;
}

} // namespace wb::cli
