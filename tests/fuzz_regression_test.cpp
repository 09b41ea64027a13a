// Every input the interface fuzzer once crashed on, replayed through the
// same harness on the plug-in its name starts with.
#include "support.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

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
#else
        setenv("WB_FUZZ_PLUGIN", wb::test::PluginPath(plugin).c_str(), 1);
#endif
        std::ifstream f(dir + "/" + name, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
        ++replayed;
    }
    closedir(d);
    EXPECT_GE(replayed, 2);
}
