// Many threads, one process: every plug-in driven from several threads at
// once through the project's host, instances opened and closed while
// others process, each thread at its own rates and block sizes, events at
// random clocks.  Every run must give, bit for bit, what the same script
// gave when it ran alone on one thread before the threads started.
//   thread_stress [seconds] [threads]
// Exits 1 on any difference; under ThreadSanitizer a race report fails it too.
#include "script.h"
#include "wav_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

const char *const kPlugins[] = {"unit_delay",      "panner",      "pulse_counter", "host_position",
                                "envelope_hahdsr", "file_player", "seeded_random", "clock"};

struct Job {
    size_t plugin;
    wb::host::ScriptOptions options;
    wb::host::ScriptResult expected;
};

} // namespace

int main(int argc, char **argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
    const int threads = argc > 2 ? std::atoi(argv[2]) : 8;
    wb::test::wav::TempFile wav(
        wb::test::wav::Ramp16(30000, 2, 44100, [](int i) { return (i * 37) % 20000 - 10000; }));

    std::vector<std::unique_ptr<wb::host::Library>> libs;
    for (const char *name : kPlugins) {
        std::string error;
#ifdef _WIN32
        const char *suffix = ".dll";
#else
        const char *suffix = ".so";
#endif
        libs.push_back(
            wb::host::Library::Load(std::string(WB_PLUGIN_DIR) + "/" + name + suffix, &error));
        if (!libs.back()) {
            std::fprintf(stderr, "thread_stress: %s\n", error.c_str());
            return 2;
        }
    }
    // The references, each run alone.
    const float rates[] = {8000, 22050, 44100, 48000, 96000, 192000};
    const int32_t blocks[] = {1, 7, 64, 256, 1000, 4096};
    std::vector<Job> jobs;
    std::mt19937 pick(20261223);
    for (size_t p = 0; p < libs.size(); ++p) {
        for (int v = 0; v < 6; ++v) {
            Job j{p, {}, {}};
            j.options.rate = rates[v];
            j.options.block = blocks[pick() % 6];
            j.options.blocks = std::max(4, 16384 / j.options.block);
            j.options.seed = static_cast<uint32_t>(pick());
            j.options.wav = wav.path();
            j.expected = wb::host::RunScript(*libs[p], j.options);
            if (!j.expected.ok) {
                std::fprintf(stderr, "thread_stress: %s: %s\n", kPlugins[p],
                             j.expected.error.c_str());
                return 2;
            }
            jobs.push_back(j);
        }
    }

    std::atomic<long> runs{0}, differences{0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            std::mt19937 rng(static_cast<uint32_t>(t) * 7919u + 1u);
            do {
                const Job &j = jobs[rng() % jobs.size()];
                const wb::host::ScriptResult got = wb::host::RunScript(*libs[j.plugin], j.options);
                if (!(got == j.expected)) {
                    if (differences.fetch_add(1) < 10)
                        std::fprintf(stderr,
                                     "thread_stress: %s at %.0f Hz, block %d, seed %u differs from "
                                     "its lone run\n",
                                     kPlugins[j.plugin], static_cast<double>(j.options.rate),
                                     j.options.block, j.options.seed);
                }
                runs.fetch_add(1);
            } while (std::chrono::steady_clock::now() < until);
        });
    }
    for (auto &th : pool) th.join();
    std::printf("thread_stress: %ld runs on %d threads, %ld differing from their lone runs\n",
                runs.load(), threads, differences.load());
    return differences.load() ? 1 : 0;
}
