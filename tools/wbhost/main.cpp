// wbhost: command-line host for the pack's plug-ins.
#include "commands.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

const char kUsageText[] =
    "usage: wbhost <command> [options]\n"
    "\n"
    "commands:\n"
    "  info PLUGIN...   print each plug-in's description and pin table\n"
    "\n"
    "Run 'wbhost <command> --help' for a command's options.\n";

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fputs(kUsageText, stderr);
        return wbcli::kUsage;
    }
    const std::string command = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    if (command == "--help" || command == "-h" || command == "help") {
        std::fputs(kUsageText, stdout);
        return wbcli::kOk;
    }
    if (command == "info") return wbcli::Info(args);
    std::fprintf(stderr, "wbhost: unknown command '%s'\n\n%s", command.c_str(), kUsageText);
    return wbcli::kUsage;
}
