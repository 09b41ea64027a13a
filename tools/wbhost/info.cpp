// wbhost info: what a host learns about a plug-in through the ABI alone.
#include "commands.h"
#include "patch_file.h"
#include "wbhost.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace wbcli {

namespace {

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

std::string FlagText(uint32_t f) {
    std::string s;
    auto add = [&](uint32_t bit, const char *name) {
        if (!(f & bit)) return;
        if (!s.empty()) s += '|';
        s += name;
        f &= ~bit;
    };
    add(IO_AUTODUPLICATE, "autoduplicate");
    add(IO_FILE_PIN, "file");
    add(IO_PRIVATE, "private");
    add(IO_HOST_HINT_200, "0x200");
    add(IO_UI_COMMUNICATION, "ui");
    add(IO_UI_PIN_COUNTED, "ui-counted");
    add(IO_PATCH_STORE, "patch-store");
    if (f) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "0x%x", f);
        if (!s.empty()) s += '|';
        s += buf;
    }
    return s.empty() ? "-" : s;
}

void PrintText(const char *label, const std::string &text) {
    std::printf("%-8s", label);
    for (char c : text) {
        std::putchar(c);
        if (c == '\n') std::printf("%-8s", "");
    }
    std::putchar('\n');
}

} // namespace

int Info(const std::vector<std::string> &plugins, bool json) {
    int status = kOk;
    bool first = true;
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const std::string &path : plugins) {
        std::string error;
        auto lib = wbhost::Library::Load(path, &error);
        wbhost::ModuleInfo info;
        if (!lib || !lib->Describe(&info, &error)) {
            std::fprintf(stderr, "wbhost info: %s\n", error.c_str());
            status = kInputError;
            continue;
        }
        const char *kind = lib->kind() == wbhost::Interface::TwoEntry ? "two-entry" : "main-entry";
        if (json) {
            nlohmann::ordered_json m;
            m["path"] = path;
            m["name"] = info.name;
            m["id"] = info.id;
            m["kind"] = kind;
            m["about"] = info.about;
            m["pins"] = nlohmann::ordered_json::array();
            for (const auto &p : info.pins) {
                nlohmann::ordered_json pin;
                pin["index"] = p.index;
                pin["name"] = p.name;
                pin["direction"] = DirectionName(p.direction);
                pin["type"] = TypeName(p.datatype);
                pin["default"] = p.has_default ? nlohmann::ordered_json(p.default_value) : nlohmann::ordered_json();
                pin["list"] = p.has_list ? nlohmann::ordered_json(p.list_text) : nlohmann::ordered_json();
                pin["flags"] = p.flags;
                if (p.datatype == DT_ENUM && p.has_list) {
                    nlohmann::ordered_json items = nlohmann::ordered_json::array();
                    for (const auto &[value, text] : wbhost::EnumItems(p.list_text))
                        items.push_back({{"value", value}, {"text", text}});
                    pin["items"] = items;
                }
                m["pins"].push_back(pin);
            }
            all.push_back(m);
            continue;
        }
        if (!first) std::putchar('\n');
        first = false;
        std::printf("%s\n", path.c_str());
        PrintText("name", info.name);
        PrintText("id", info.id);
        std::printf("%-8s%s\n", "kind", kind);
        PrintText("about", info.about);
        std::printf("\n  %-3s %-22s %-4s %-7s %-8s %-28s %s\n", "#", "name", "dir", "type",
                    "default", "list/range", "flags");
        for (const auto &p : info.pins) {
            std::printf("  %-3d %-22s %-4s %-7s %-8s %-28s %s\n", p.index, p.name.c_str(),
                        DirectionName(p.direction), TypeName(p.datatype),
                        p.has_default ? p.default_value.c_str() : "-",
                        p.has_list ? p.list_text.c_str() : "-", FlagText(p.flags).c_str());
        }
    }
    if (json) std::printf("%s\n", all.dump(2).c_str());
    return status;
}

std::vector<std::string> ResolvePlugins(const std::vector<std::string> &args,
                                        const std::vector<std::string> &plugin_dirs, const char *command) {
    std::vector<std::string> files;
    for (const auto &a : args) {
        const std::string f = ResolvePluginArgument(a, plugin_dirs);
        if (f.empty()) {
            std::fprintf(stderr, "wbhost %s: no plug-in \"%s\" (a deliverable name on the plug-in path, or a file; "
                                 "see wbhost list)\n", command, a.c_str());
            return {};
        }
        files.push_back(f);
    }
    return files;
}

int List(const std::vector<std::string> &plugin_dirs, bool json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto &path : ListPlugins(plugin_dirs)) {
        std::string error;
        auto lib = wbhost::Library::Load(path, &error);
        wbhost::ModuleInfo info;
        const size_t slash = path.rfind('/');
        const std::string name = path.substr(slash + 1, path.size() - slash - 4);
        const bool ok = lib && lib->Describe(&info, &error);
        const char *kind = !ok ? "unloadable" : lib->kind() == wbhost::Interface::TwoEntry ? "two-entry" : "main-entry";
        if (json) {
            all.push_back({{"name", name}, {"kind", kind}, {"module", ok ? info.name : error}, {"path", path}});
        } else {
            std::printf("%-18s %-11s %-22s %s\n", name.c_str(), kind, ok ? info.name.c_str() : error.c_str(), path.c_str());
        }
    }
    if (json) std::printf("%s\n", all.dump(2).c_str());
    return kOk;
}

} // namespace wbcli

