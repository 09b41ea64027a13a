#include "common/plugin_path.h"
#include "common/os.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace wb::cli {

namespace {

bool IsRegular(const std::string &p) { return os::IsRegularFile(p); }

std::string ExecutableDir() {
    const std::string exe = os::ExecutablePath();
    return exe.empty() ? "." : os::FolderOf(exe);
}

} // namespace

namespace {

bool IsDeliverableName(const std::string &name) {
    if (name.empty() || name.size() > 64) return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
    });
}

} // namespace

using os::kPluginSuffix;

bool HasPluginSuffix(const std::string &s) {
    const size_t n = std::strlen(kPluginSuffix);
    return s.size() > n && s.compare(s.size() - n, n, kPluginSuffix) == 0;
}

std::vector<std::string> PluginSearchPath(const std::vector<std::string> &extra) {
    std::vector<std::string> dirs = extra;
    if (const char *env = std::getenv("WBHOST_PLUGIN_PATH")) {
        std::stringstream ss(env);
        std::string d;
        while (std::getline(ss, d, os::kPathListSeparator))
            if (!d.empty()) dirs.push_back(d);
    }
    const std::string exe = ExecutableDir();
    dirs.push_back(exe + "/plugins");
#ifdef _WIN32
    // A Windows zip unpacks to one folder: the DLLs beside wbhost.exe.
    dirs.push_back(exe);
#else
    dirs.push_back(exe + "/../lib/wbpack/plugins");
#endif
    return dirs;
}

std::string FindPlugin(const std::string &name, const std::vector<std::string> &dirs) {
    if (!IsDeliverableName(name)) return "";
    for (const auto &d : dirs)
        if (IsRegular(d + "/" + name + kPluginSuffix)) return d + "/" + name + kPluginSuffix;
    return "";
}

std::string ResolvePluginArgument(const std::string &arg, const std::vector<std::string> &dirs) {
    if (os::HasSeparator(arg) || HasPluginSuffix(arg)) return IsRegular(arg) ? arg : "";
    return FindPlugin(arg, dirs);
}

std::vector<std::string> ListPlugins(const std::vector<std::string> &dirs) {
    std::vector<std::string> found, names;
    for (const auto &d : dirs) {
        std::vector<std::string> here;
        for (const std::string &f : os::ListFolder(d)) {
            if (!HasPluginSuffix(f)) continue;
            const std::string name = f.substr(0, f.size() - std::strlen(kPluginSuffix));
            if (!IsDeliverableName(name) ||
                std::find(names.begin(), names.end(), name) != names.end())
                continue;
            if (!IsRegular(d + "/" + f)) continue;
            here.push_back(name);
        }
        std::sort(here.begin(), here.end());
        for (const auto &n : here) {
            names.push_back(n);
            found.push_back(d + "/" + n + kPluginSuffix);
        }
    }
    return found;
}

} // namespace wb::cli
