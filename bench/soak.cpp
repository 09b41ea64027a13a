// Soak: each plug-in runs a long script (10^9 samples by default) of random
// inputs and events through the project's host.  Reported per plug-in: the
// cost per block in the first and the last tenth of the run and their
// ratio, the non-finite output samples, and the process's resident memory
// after the first tenth and at the end.  A measurement, not a test.
//   soak [samples per plug-in] [plug-in ...]
#include "script.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "../tests/wav_fixture.h"

namespace {

long ResidentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

} // namespace

int main(int argc, char **argv) {
    const double samples = argc > 1 ? std::atof(argv[1]) : 1e9;
    std::vector<std::string> names;
    for (int i = 2; i < argc; ++i) names.push_back(argv[i]);
    if (names.empty())
        names = {"unit_delay",      "panner",      "pulse_counter", "host_position",
                 "envelope_hahdsr", "file_player", "seeded_random", "clock"};
    wb::test::wav::TempFile wav(
        wb::test::wav::Ramp16(200000, 2, 44100, [](int i) { return (i * 37) % 20000 - 10000; }));
    std::printf("%-16s %12s %12s %12s %8s %10s %10s\n", "plug-in", "samples", "first ns/blk",
                "last ns/blk", "ratio", "non-finite", "RSS KiB +");
    for (const auto &name : names) {
        std::string error;
        auto lib = wb::host::Library::Load(std::string(WB_PLUGIN_DIR) + "/" + name + ".so", &error);
        if (!lib) {
            std::fprintf(stderr, "soak: %s\n", error.c_str());
            return 2;
        }
        wb::host::ScriptOptions o;
        o.block = 1024;
        o.blocks = static_cast<int32_t>(samples / o.block);
        o.seed = 12345;
        o.wav = wav.path();
        o.record = false;
        o.hash = false;
        const int32_t tenth = std::max(1, o.blocks / 10);
        double first = 0, last = 0;
        long rss_first = 0;
        o.on_block = [&](int32_t b, double seconds) {
            if (b < tenth) first += seconds;
            if (b >= o.blocks - tenth) last += seconds;
            if (b == tenth) rss_first = ResidentKiB();
        };
        const auto r = wb::host::RunScript(*lib, o);
        const long rss_end = ResidentKiB();
        std::printf("%-16s %12.3g %12.0f %12.0f %8.3f %10lld %10ld\n", name.c_str(),
                    static_cast<double>(o.blocks) * o.block, first / tenth * 1e9,
                    last / tenth * 1e9, first > 0 ? last / first : 0.0,
                    static_cast<long long>(r.non_finite), rss_end - rss_first);
        std::fflush(stdout);
    }
    return 0;
}
