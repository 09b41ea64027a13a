// The example patches render as music: stereo, audible on both channels,
// finite, unclipped, with no warning; the ones that promise a behaviour
// keep it.
#include "cli_support.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <cmath>
#include <set>

using namespace wb::test;

namespace {

const std::string kExamples = std::string(WB_SOURCE_DIR) + "/examples/patches";

std::vector<std::string> Examples() {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(kExamples)) {
        const std::string n = e.path().filename().string();
        if (n.size() > 5 && n.compare(n.size() - 5, 5, ".json") == 0) out.push_back(n);
    }
    std::sort(out.begin(), out.end());
    return out;
}

double Rms(const std::vector<float> &v) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    return std::sqrt(s / static_cast<double>(std::max<size_t>(v.size(), 1)));
}

} // namespace

TEST(Examples, EveryPatchPlaysInStereo) {
    const auto names = Examples();
    ASSERT_GE(names.size(), 6u);
    std::set<std::string> plugins;
    TempDir dir;
    for (const auto &name : names) {
        const auto patch = nlohmann::json::parse(ReadFile(kExamples + "/" + name));
        EXPECT_TRUE(patch.contains("description")) << name;
        for (const auto &[key, inst] : patch["instances"].items())
            plugins.insert(inst["plugin"].get<std::string>());
        const CliRun r = Wbhost("render " + kExamples + "/" + name + " -o " + (dir / "out.wav"));
        ASSERT_EQ(r.exit_code, 0) << name << ": " << r.out;
        EXPECT_EQ(r.out.find("warning"), std::string::npos) << name << ": " << r.out;
        SF_INFO info{};
        const auto f = ReadWav(dir / "out.wav", &info);
        ASSERT_EQ(info.channels, 2) << name;
        EXPECT_GE(info.frames, 8 * 44100) << name << " plays for several seconds";
        // Level-matched: about -18 dBFS RMS over both channels (the spoken
        // and echoed ones a little lower, held below full scale by their
        // peaks).
        const double level = 20 * std::log10(Rms(f));
        EXPECT_GT(level, -22.0) << name;
        EXPECT_LT(level, -17.0) << name;
        for (int c = 0; c < 2; ++c) {
            const auto ch = Channel(f, 2, c);
            EXPECT_GT(Rms(ch), 0.01) << name << " channel " << c;
            // Audible through the whole patch, not only at its start.
            const size_t tail = ch.size() / 4;
            EXPECT_GT(
                Rms(std::vector<float>(ch.end() - static_cast<std::ptrdiff_t>(tail), ch.end())),
                0.003)
                << name << " channel " << c << " in its last quarter";
            for (float v : ch) {
                ASSERT_TRUE(std::isfinite(v)) << name;
                ASSERT_LE(std::fabs(v), 1.0f) << name << " clips";
            }
        }
    }
    for (const char *p : {"unit_delay", "panner", "pulse_counter", "host_position",
                          "envelope_hahdsr", "file_player", "seeded_random", "clock"})
        EXPECT_TRUE(plugins.count(p)) << "the examples together use " << p;
}

// The seeded random melody: each Plant (every 2 s) restarts the sequence,
// so the random pitch repeats, value for value.
TEST(Examples, SeededMelodyRepeatsAfterEachPlant) {
    TempDir dir;
    auto patch = nlohmann::json::parse(ReadFile(kExamples + "/03_random_melody.json"));
    patch["outputs"] = {"rnd.Output"};
    for (const char *f : {"voice.wav"}) dir.Write(f, ReadFile(kExamples + "/" + f));
    const CliRun r =
        Wbhost("render " + dir.Write("p.json", patch.dump()) + " -o " + (dir / "out.wav"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    SF_INFO info{};
    const auto f = ReadWav(dir / "out.wav", &info);
    const size_t period = 2 * 44100;
    ASSERT_GE(f.size(), 3 * period);
    std::set<float> values(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(period));
    EXPECT_GE(values.size(), 4u) << "a melody, not one note";
    for (size_t k = 0; k < period; ++k) ASSERT_EQ(f[k + 10], f[k + period + 10]) << "at " << k;
}

// Where a patch changes a note's pitch or pan, the note is just starting:
// its envelope is silent at that sample, so no change clicks.
TEST(Examples, PitchAndPanChangeOnlyWhereANoteStarts) {
    struct Case {
        const char *patch, *changes, *envelope;
    };
    const Case cases[] = {
        {"02_counter_sequence.json", "count.Index:Count", "env.Out"},
        {"05_tempo_sync.json", "pos.BEAT", "env.Out"},
    };
    TempDir dir;
    dir.Write("voice.wav", ReadFile(kExamples + "/voice.wav"));
    for (const Case &c : cases) {
        auto patch = nlohmann::json::parse(ReadFile(kExamples + "/" + c.patch));
        patch["outputs"] = {c.changes, c.envelope};
        const CliRun r =
            Wbhost("render " + dir.Write("p.json", patch.dump()) + " -o " + (dir / "out.wav"));
        ASSERT_EQ(r.exit_code, 0) << r.out;
        SF_INFO info{};
        const auto f = ReadWav(dir / "out.wav", &info);
        const auto steps = Channel(f, 2, 0), env = Channel(f, 2, 1);
        int changes = 0;
        for (size_t k = 1; k < steps.size(); ++k) {
            if (steps[k] == steps[k - 1]) continue;
            ++changes;
            EXPECT_LT(std::fabs(env[k]), 1e-3f) << c.patch << " at sample " << k;
        }
        EXPECT_GT(changes, 8) << c.patch;
    }
}

// The echo example is in stereo as it says: the dry note on the left, the
// echoes on the right.
TEST(Examples, EchoRingsOnTheRight) {
    TempDir dir;
    dir.Write("voice.wav", ReadFile(kExamples + "/voice.wav"));
    const CliRun r =
        Wbhost("render " + kExamples + "/06_feedback_echo.json -o " + (dir / "out.wav"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    SF_INFO info{};
    const auto f = ReadWav(dir / "out.wav", &info);
    const auto l = Channel(f, 2, 0), rt = Channel(f, 2, 1);
    // 186 ms after each note the left is quiet and the right rings.
    double lr = 0, ll = 0, rr = 0;
    for (size_t k = 0; k < l.size(); ++k) {
        lr += static_cast<double>(l[k]) * rt[k];
        ll += static_cast<double>(l[k]) * l[k];
        rr += static_cast<double>(rt[k]) * rt[k];
    }
    EXPECT_LT(lr / std::sqrt(ll * rr), 0.9) << "not mono";
    const size_t onset = 0, echo = 8192; // the first note starts the patch
    auto window = [](const std::vector<float> &v, size_t from) {
        return Rms(std::vector<float>(v.begin() + static_cast<std::ptrdiff_t>(from),
                                      v.begin() + static_cast<std::ptrdiff_t>(from + 2048)));
    };
    EXPECT_GT(window(l, onset), 10 * window(rt, onset)) << "the dry note sits left";
    EXPECT_GT(window(rt, echo), 0.01) << "the first echo rings on the right";
}
