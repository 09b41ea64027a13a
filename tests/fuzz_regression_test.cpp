// Every input the interface fuzzer once crashed on, replayed through the
// same harness (built as a plain replayer, a program of its own) on the
// plug-in its name starts with.
#include "support.h"

#include <dirent.h>

#include <cstdlib>

TEST(FuzzRegressions, ReplayCleanly) {
    const std::string dir = std::string(WB_SOURCE_DIR) + "/tests/regressions";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr);
    int replayed = 0;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name.size() < 5 || name.substr(name.size() - 4) != ".bin") continue;
        const std::string plugin = name.substr(0, name.find('-'));
#ifdef _WIN32
        _putenv_s("WB_FUZZ_PLUGIN", wb::test::PluginPath(plugin).c_str());
        const std::string quiet = " >NUL";
#else
        setenv("WB_FUZZ_PLUGIN", wb::test::PluginPath(plugin).c_str(), 1);
        const std::string quiet = " >/dev/null";
#endif
        const std::string cmd =
            std::string(WB_PLUGIN_FUZZ_REPLAY) + " \"" + dir + "/" + name + "\"" + quiet;
        EXPECT_EQ(std::system(cmd.c_str()), 0) << name;
        ++replayed;
    }
    closedir(d);
    EXPECT_GE(replayed, 2);
}
