// wbhost info: what a host learns about a plug-in through the ABI alone.
#include "commands.h"
#include "common/describe.h"
#include "patch/patch_file.h"
#include "common/plugin_info.h"
#include "library.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace wb::cli {

namespace {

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
    add(IO_HOST_HINT, "0x200");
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

std::string Number(double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return buf;
}

// The metadata file's part: the module's category and description, where
// it came from (or why defaults stand in), and each pin's read, unit,
// range and description.
void PrintMetadata(const nlohmann::ordered_json &md) {
    std::putchar('\n');
    const auto line = [](const char *label, const std::string &text) {
        std::printf("%-12s%s\n", label, text.c_str());
    };
    line("metadata", md["file"].is_null() ? "-" : md["file"].get<std::string>());
    if (!md["note"].is_null()) line("note", md["note"].get<std::string>());
    line("category", md["category"].get<std::string>());
    line("description", md["description"].get<std::string>());
    std::printf("\n  %-3s %-22s %-6s %-6s %-18s %s\n", "#", "name", "read", "unit", "range",
                "description");
    for (const auto &p : md["pins"]) {
        const std::string read = p.contains("read") ? p["read"].get<std::string>() : "-";
        const std::string range = p["range"].is_null()
                                      ? "-"
                                      : Number(p["range"][0].get<double>()) + " to " +
                                            Number(p["range"][1].get<double>());
        std::printf("  %-3d %-22s %-6s %-6s %-18s %s\n", p["index"].get<int>(),
                    p["name"].get<std::string>().c_str(), read.c_str(),
                    p["unit"].get<std::string>().c_str(), range.c_str(),
                    p["description"].get<std::string>().c_str());
    }
}

} // namespace

int Info(const std::vector<std::string> &plugins, bool json) {
    int status = kOk;
    bool first = true;
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const std::string &path : plugins) {
        std::string error = VetLibrary(path);
        nlohmann::ordered_json m;
        if (!error.empty() || !PluginJson(path, &m, &error)) {
            std::fprintf(stderr, "wbhost info: %s\n", error.c_str());
            status = kInputError;
            continue;
        }
        if (json) {
            all.push_back(m);
            continue;
        }
        if (!first) std::putchar('\n');
        first = false;
        std::printf("%s\n", path.c_str());
        PrintText("name", m["name"]);
        PrintText("id", m["id"]);
        std::printf("%-8s%s\n", "kind", m["kind"].get<std::string>().c_str());
        PrintText("about", m["about"]);
        std::printf("\n  %-3s %-22s %-4s %-7s %-8s %-28s %s\n", "#", "name", "dir", "type",
                    "default", "list/range", "flags");
        for (const auto &p : m["pins"]) {
            const std::string def = p["default"].is_null() ? "-" : p["default"].get<std::string>();
            const std::string list = p["list"].is_null() ? "-" : p["list"].get<std::string>();
            std::printf("  %-3d %-22s %-4s %-7s %-8s %-28s %s\n", p["index"].get<int>(),
                        p["name"].get<std::string>().c_str(),
                        p["direction"].get<std::string>().c_str(),
                        p["type"].get<std::string>().c_str(), def.c_str(), list.c_str(),
                        FlagText(p["flags"].get<uint32_t>()).c_str());
        }
        PrintMetadata(m["metadata"]);
    }
    if (json) std::printf("%s\n", all.dump(2).c_str());
    return status;
}

std::vector<std::string> ResolvePlugins(const std::vector<std::string> &args,
                                        const std::vector<std::string> &plugin_dirs,
                                        const char *command) {
    std::vector<std::string> files;
    for (const auto &a : args) {
        const std::string f = ResolvePluginArgument(a, plugin_dirs);
        if (f.empty()) {
            std::fprintf(
                stderr,
                "wbhost %s: no plug-in \"%s\" (a deliverable name on the plug-in path, or a file; "
                "see wbhost list)\n",
                command, a.c_str());
            return {};
        }
        files.push_back(f);
    }
    return files;
}

int List(const std::vector<std::string> &plugin_dirs, bool json) {
    const nlohmann::ordered_json all = ListJson(plugin_dirs, VetLibrary);
    if (json) {
        std::printf("%s\n", all.dump(2).c_str());
        return kOk;
    }
    for (const auto &p : all)
        std::printf("%-18s %-11s %-22s %s\n", p["name"].get<std::string>().c_str(),
                    p["kind"].get<std::string>().c_str(), p["module"].get<std::string>().c_str(),
                    p["path"].get<std::string>().c_str());
    return kOk;
}

} // namespace wb::cli
