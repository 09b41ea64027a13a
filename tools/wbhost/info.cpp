// wbhost info: what a host learns about a plug-in through the ABI alone.
#include "commands.h"
#include "wbhost.h"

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

int Info(const std::vector<std::string> &args) {
    if (args.empty() || args[0] == "--help" || args[0] == "-h") {
        std::fputs("usage: wbhost info PLUGIN...\n"
                   "Loads each plug-in as a host does and prints its name, id, about text\n"
                   "and pin table.\n",
                   args.empty() ? stderr : stdout);
        return args.empty() ? kUsage : kOk;
    }
    int status = kOk;
    bool first = true;
    for (const std::string &path : args) {
        std::string error;
        auto lib = wbhost::Library::Load(path, &error);
        wbhost::ModuleInfo info;
        if (!lib || !lib->Describe(&info, &error)) {
            std::fprintf(stderr, "wbhost info: %s\n", error.c_str());
            status = kLoadError;
            continue;
        }
        if (!first) std::putchar('\n');
        first = false;
        std::printf("%s\n", path.c_str());
        PrintText("name", info.name);
        PrintText("id", info.id);
        std::printf("%-8s%s\n", "kind",
                    lib->kind() == wbhost::Interface::TwoEntry ? "two-entry" : "main-entry");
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
    return status;
}

} // namespace wbcli
