// Long runs: the host's 32-bit sample clock wraps after about 27 hours at
// 44.1 kHz, which is normal operation.  Every plug-in runs the same script
// from clock 0 and from a few blocks before the wrap, with events and
// statuses on both sides of it: outputs, statuses and sleeps must agree.
#include "script.h"
#include "support.h"
#include "wav_fixture.h"

using namespace wb::test;

namespace {

// Where two runs part, in words.
std::string FirstDifference(const wb::host::ScriptResult &a, const wb::host::ScriptResult &b) {
    const size_t n = std::min(a.statuses.size(), b.statuses.size());
    for (size_t i = 0; i < n; ++i) {
        const auto &x = a.statuses[i], &y = b.statuses[i];
        if (x == y) continue;
        return "status " + std::to_string(i) + ": clock " + std::to_string(x.clock) + " pin " +
               std::to_string(x.pin) + " status " + std::to_string(x.status) + " vs clock " +
               std::to_string(y.clock) + " pin " + std::to_string(y.pin) + " status " +
               std::to_string(y.status);
    }
    if (a.statuses.size() != b.statuses.size())
        return std::to_string(a.statuses.size()) + " vs " + std::to_string(b.statuses.size()) +
               " statuses";
    for (size_t i = 0; i < std::min(a.sleeps.size(), b.sleeps.size()); ++i)
        if (a.sleeps[i] != b.sleeps[i])
            return "sleep " + std::to_string(i) + ": " + std::to_string(a.sleeps[i]) + " vs " +
                   std::to_string(b.sleeps[i]);
    if (a.sleeps.size() != b.sleeps.size()) return "sleep counts differ";
    return a.output_hash != b.output_hash ? "outputs differ" : "";
}

const char *const kPlugins[] = {"unit_delay",      "panner",      "pulse_counter", "host_position",
                                "envelope_hahdsr", "file_player", "seeded_random", "clock"};
} // namespace

TEST(LongRun, EveryPluginRunsAcrossTheClockWrap) {
    wb::test::wav::TempFile wav(
        wb::test::wav::Ramp16(30000, 2, 44100, [](int i) { return (i * 37) % 20000 - 10000; }));
    for (const char *name : kPlugins) {
        auto lib = Load(PluginPath(name));
        for (int32_t block : {1, 64, 1000}) {
            for (uint32_t seed : {1u, 2u, 3u}) {
                wb::host::ScriptOptions o;
                o.block = block;
                o.blocks = std::max(8, 8192 / block);
                o.seed = seed;
                o.wav = wav.path();
                const auto from_zero = wb::host::RunScript(*lib, o);
                ASSERT_TRUE(from_zero.ok) << name << ": " << from_zero.error;
                o.start_clock =
                    0u - static_cast<uint32_t>(o.blocks / 2) * static_cast<uint32_t>(block) - 3u;
                const auto across = wb::host::RunScript(*lib, o);
                EXPECT_EQ(FirstDifference(across, from_zero), "")
                    << name << " block " << block << " seed " << seed;
                EXPECT_EQ(across.non_finite, 0) << name;
            }
        }
    }
}

TEST(LongRun, AScriptRepeatsExactly) {
    wb::test::wav::TempFile wav(
        wb::test::wav::Ramp16(30000, 2, 44100, [](int i) { return i % 3000; }));
    for (const char *name : kPlugins) {
        auto lib = Load(PluginPath(name));
        wb::host::ScriptOptions o;
        o.block = 128;
        o.blocks = 64;
        o.wav = wav.path();
        const auto a = wb::host::RunScript(*lib, o), b = wb::host::RunScript(*lib, o);
        EXPECT_TRUE(a == b) << name;
        EXPECT_FALSE(a.statuses.empty()) << name << " reports";
    }
}
