// wbhost without live play of its own: `play` runs wbhost-play, the same
// program built with JACK and liblo, which sits beside wbhost when it is
// there (a build with both libraries, or the wbpack-play package).  Rendering
// and everything else then needs neither library.
#include "commands.h"
#include "common/os.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace wb::cli {

int Play(const LiveOptions &) {
    const std::string self = os::ExecutablePath();
    const std::string dir = self.substr(0, self.find_last_of('/') + 1);
    const std::string player = dir + "wbhost-play";
    // The command line as given, so that wbhost-play parses exactly it.
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t at = 0; at < all.size();) {
        const size_t end = all.find('\0', at);
        args.push_back(all.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    if (::access(player.c_str(), X_OK) == 0 && !args.empty()) {
        std::vector<char *> argv;
        for (auto &a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(player.c_str(), argv.data());
        std::fprintf(stderr, "wbhost play: cannot run %s: %s\n", player.c_str(),
                     std::strerror(errno));
        return kUsage;
    }
    std::fprintf(stderr,
                 "wbhost play: live play is in wbhost-play, which is not installed beside %s.\n"
                 "  From a source tree: scripts/setup.sh default (it installs JACK and liblo) and\n"
                 "  run build/default/wbhost; from the packages: install wbpack-play.\n",
                 self.c_str());
    return kUsage;
}

} // namespace wb::cli
