// The patch language and the render command end to end through the built
// wbhost: summed and scaled wires, timed events, value outputs as signals,
// feedback, MIDI, output formats and streams, and every patch mistake with
// its exit code, its message and the proof that no output was touched.
#include "cli_support.h"
#include "wav_fixture.h"

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>
#include <numbers>
#include <tuple>
#include <set>

using namespace wb::test;

namespace {

enum class WavKind { Pcm16, Float, PcmU8 };

// Half-scale sine frames at 44.1 kHz.
void WriteWavFile(const std::string &path, WavKind kind, int channels, int frames) {
    using namespace wb::test::wav;
    const int bits = kind == WavKind::Pcm16 ? 16 : kind == WavKind::Float ? 32 : 8;
    Bytes data;
    for (int k = 0; k < frames * channels; ++k) {
        const float v = 0.5f * static_cast<float>(std::sin(0.01 * k));
        if (kind == WavKind::Pcm16) {
            Put16(data, static_cast<uint16_t>(static_cast<int16_t>(std::lrint(v * 32767.0f))));
        } else if (kind == WavKind::Float) {
            uint32_t u;
            std::memcpy(&u, &v, 4);
            Put32(data, u);
        } else {
            data.push_back(static_cast<uint8_t>(128 + std::lrint(v * 127.0f)));
        }
    }
    const Bytes b =
        Riff({{"fmt ", Fmt(kind == WavKind::Float ? 3 : 1, static_cast<uint16_t>(channels), 44100,
                           static_cast<uint16_t>(bits))},
              {"data", data}});
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Names in the folder other than `keep`.
std::vector<std::string> Leftovers(const std::string &dir, const std::set<std::string> &keep) {
    std::vector<std::string> out;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        const std::string n = e.path().filename().string();
        if (!keep.count(n)) out.push_back(n);
    }
    return out;
}

// A format 0 file at 96 pulses a quarter and the default 120 BPM: notes
// (seconds, status, key), each a multiple of 1/192 s.
void WriteMidiFile(const std::string &path,
                   const std::vector<std::tuple<double, int, int>> &notes) {
    std::string track;
    long last = 0;
    for (const auto &[at, status, key] : notes) {
        const long pulses = std::lround(at * 192.0);
        long delta = pulses - last;
        last = pulses;
        std::string vlq(1, static_cast<char>(delta & 0x7F));
        while (delta >>= 7) vlq.insert(vlq.begin(), static_cast<char>(0x80 | (delta & 0x7F)));
        track += vlq;
        track += {static_cast<char>(status), static_cast<char>(key),
                  static_cast<char>(status == 0x90 ? 100 : 0)};
    }
    track += std::string("\x00\xFF\x2F\x00", 4);
    auto be32 = [](size_t v) {
        return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                           static_cast<char>(v >> 8), static_cast<char>(v)};
    };
    const std::string file = std::string("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60", 14) +
                             "MTrk" + be32(track.size()) + track;
    std::ofstream(path, std::ios::binary) << file;
}

} // namespace

// Summed wires with gain and offset, a timed change of a held sample input,
// a timed enum change, an enum output recorded and wired to a sample input,
// and a self-feedback wire delayed by one block: every sample as worked out
// here.
TEST(PatchLanguage, MixesEventsValueOutputsAndFeedbackSampleExactly) {
    TempDir dir;
    const std::string patch = dir.Write("p.json", R"({
      "rate": 48000, "block": 64, "seconds": 0.01,
      "instances": {
        "m": { "plugin": "unit_delay", "pins": { "Active": "ON" } },
        "a": { "plugin": "unit_delay", "pins": { "Active": "ON" } },
        "b": { "plugin": "unit_delay", "pins": { "Active": "ON", "Signal In": 3 } },
        "fb": { "plugin": "unit_delay", "pins": { "Active": "ON" } },
        "pc": { "plugin": "pulse_counter", "pins": { "Active": "ON" } },
        "d": { "plugin": "unit_delay", "pins": { "Active": "ON" } }
      },
      "sources": [
        { "to": "a.Signal In", "type": "constant", "value": 2 },
        { "to": "fb.Signal In", "type": "constant", "value": 1 },
        { "to": "pc.Pulse/Osc In", "type": "gate", "period": 0.001, "duty": 0.5 }
      ],
      "wires": [
        { "from": "a.Out", "to": "m.Signal In", "gain": 0.5, "offset": 1 },
        [ "b.Out", "m.Signal In" ],
        [ "fb.Out", "fb.Signal In" ],
        [ "pc.Index:Count", "d.Signal In" ]
      ],
      "events": [
        { "at": 0.0020833333333333333, "set": "b.Signal In", "to": 5 },
        { "at": 0.00625, "set": "a.Active", "to": "OFF" }
      ],
      "outputs": [ "m.Out", "fb.Out", "pc.Index:Count", "d.Out", "a.Out" ]
    })");
    const CliRun r = Wbhost("render " + patch + " -o " + (dir / "out.wav"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("delayed by one block (closes a cycle): fb.Out -> fb.Signal In"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.out.find("-> m.Signal In"), std::string::npos)
        << "only the cycle's wire is delayed:\n"
        << r.out;
    SF_INFO info{};
    const auto f = ReadWav(dir / "out.wav", &info);
    ASSERT_EQ(info.frames, 480);
    ASSERT_EQ(info.channels, 5);
    const auto m = Channel(f, 5, 0), fb = Channel(f, 5, 1), pc = Channel(f, 5, 2),
               d = Channel(f, 5, 3), a = Channel(f, 5, 4);

    for (size_t k = 0; k < 480; ++k) {
        const float want_a = k == 0 || k >= 300 ? 0.0f : 0.2f; // Active OFF at clock 300
        ASSERT_EQ(a[k], want_a) << "a.Out at " << k;
    }
    auto b_out = [](size_t k) {
        return k == 0 ? 0.0f : k <= 100 ? 0.3f : 0.5f;
    }; // 5 V from clock 100
    auto a_out = [](size_t k) { return k == 0 || k >= 300 ? 0.0f : 0.2f; };
    for (size_t k = 1; k < 480; ++k) {
        const size_t j = k - 1;
        const float in = (0.0f + (a_out(j) * 0.5f + 0.1f)) + (b_out(j) * 1.0f + 0.0f);
        ASSERT_EQ(m[k], in) << "m.Out at " << k;
    }
    // fb.In[t] = fb.Out[t - 64] + 1 V (the wire delayed by one block), fb.Out[t] = fb.In[t - 1].
    std::vector<float> out(480, 0.0f), in(480, 0.0f);
    for (size_t t = 0; t < 480; ++t) {
        in[t] = (0.0f + ((t >= 64 ? out[t - 64] : 0.0f) * 1.0f + 0.0f)) + 0.1f;
        out[t] = t == 0 ? 0.0f : in[t - 1];
        ASSERT_EQ(fb[t], out[t]) << "fb.Out at " << t;
    }
    std::set<float> counts;
    for (size_t k = 0; k < 480; ++k) {
        const float v = pc[k] * 10.0f;
        ASSERT_TRUE(v == std::round(v) && v >= 0 && v <= 8)
            << "the index in volts at " << k << ": " << pc[k];
        counts.insert(pc[k]);
        if (k > 0) {
            ASSERT_EQ(d[k], pc[k - 1]) << "the index wired into a unit delay, at " << k;
        }
    }
    EXPECT_GE(counts.size(), 4u) << "the count moves";
}

TEST(PatchLanguage, MidiFileDrivesGateAndPitch) {
    TempDir dir;
    WriteMidiFile(dir / "tune.mid",
                  {{0.25, 0x90, 64}, {0.5, 0x80, 64}, {0.75, 0x90, 48}, {1.0, 0x80, 48}});
    const std::string patch = dir.Write("p.json", R"J({
      "rate": 44100, "seconds": 1.2,
      "instances": {
        "env": { "plugin": "envelope_hahdsr", "pins": { "Attack (s)": 0.01, "Release (s)": 0.01 } },
        "pitch": { "plugin": "unit_delay", "pins": { "Active": "ON" } }
      },
      "sources": [ { "type": "midi", "file": "tune.mid", "gate": "env.Gate/Trigger", "pitch": "pitch.Signal In", "root": 60 } ],
      "outputs": [ "env.Out", "pitch.Out" ]
    })J");
    const CliRun r = Wbhost("render " + patch + " -o " + (dir / "out.wav"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    SF_INFO info{};
    const auto f = ReadWav(dir / "out.wav", &info);
    const auto env = Channel(f, 2, 0), pitch = Channel(f, 2, 1);
    for (size_t on : {size_t{11025}, size_t{33075}}) {
        EXPECT_EQ(env[on - 1], 0.0f) << "silent before the note-on at " << on;
        EXPECT_GT(env[on + 1], 0.0f) << "rising right after the note-on at " << on;
    }
    EXPECT_GT(env[22000], 0.5f) << "held";
    EXPECT_EQ(env[30000], 0.0f) << "released";
    EXPECT_EQ(pitch[11026], static_cast<float>((5.0 + 4.0 / 12.0) / 10.0))
        << "E above the root: 5 1/3 V";
    EXPECT_EQ(pitch[33076], static_cast<float>((5.0 - 12.0 / 12.0) / 10.0))
        << "an octave below: 4 V";
    EXPECT_EQ(pitch[30000], pitch[11026]) << "the pitch holds after the release";
}

TEST(PatchLanguage, TransportTempoChangesAndLoops) {
    TempDir dir;
    const std::string patch = dir.Write("p.json", R"({
      "rate": 48000, "block": 480, "seconds": 3,
      "transport": { "tempo": [[0, 120], [1, 60]], "loop": [0, 3] },
      "instances": { "pos": { "plugin": "host_position" } },
      "events": [ { "beat": 3, "set": "pos.Beat Output Mode", "to": "Bar" } ],
      "outputs": [ "pos.Tempo/BPM", "pos.Beat: Fraction" ]
    })");
    const CliRun r = Wbhost("render " + patch + " -o " + (dir / "out.wav"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    SF_INFO info{};
    const auto f = ReadWav(dir / "out.wav", &info);
    const auto tempo = Channel(f, 2, 0), frac = Channel(f, 2, 1);
    EXPECT_EQ(tempo[47999], tempo[0]);
    EXPECT_NE(tempo[48000], tempo[0]) << "the tempo changes at 1 s, a block boundary";
    EXPECT_NEAR(tempo[0] / tempo[48000], 2.0, 1e-6);
    // Beats: 2 in the first second at 120, then 1 a second: the loop end
    // (beat 3) comes at 2 s, where the position jumps back to 0.
    EXPECT_GT(frac[95999], frac[96000] + 0.05f) << "the loop wraps the position at 2 s";
}

#ifndef _WIN32 // other formats need libsndfile; FIFOs, size limits and the shell are POSIX's
TEST(PatchLanguage, OutputFormatsAndStreams) {
    TempDir dir;
    const std::string patch = dir.Write("p.json", R"({
      "rate": 44100, "seconds": 0.5,
      "instances": { "a": { "plugin": "unit_delay", "pins": { "Active": "ON" } } },
      "sources": [ { "to": "a.Signal In", "type": "saw", "freq": 110, "amp": 5 } ],
      "outputs": [ "a.Out" ]
    })");
    SF_INFO ref_info{};
    ASSERT_EQ(Wbhost("render " + patch + " -o " + (dir / "ref.wav")).exit_code, 0);
    const auto ref = ReadWav(dir / "ref.wav", &ref_info);

    // A WAV stream on standard output, read back through a pipe.
    FILE *p = ::popen(
        (std::string(WB_WBHOST_EXE) + " render " + patch + " -o - 2>/dev/null").c_str(), "r");
    ASSERT_TRUE(p);
    SF_INFO pipe_info{};
    SNDFILE *sf = sf_open_fd(::fileno(p), SFM_READ, &pipe_info, SF_FALSE);
    ASSERT_TRUE(sf) << sf_strerror(nullptr);
    std::vector<float> piped(ref.size());
    EXPECT_EQ(sf_readf_float(sf, piped.data(), ref_info.frames), ref_info.frames);
    sf_close(sf);
    EXPECT_EQ(::pclose(p), 0);
    EXPECT_EQ(piped, ref) << "the stream carries the same samples";

    // A patch on standard input.
    EXPECT_EQ(Wbhost("render - -o " + (dir / "stdin.wav") + " < " + patch).exit_code, 0);

    struct Case {
        const char *file;
        const char *flags;
        int major, sub;
        double tolerance;
    };
    for (const Case &c :
         {Case{"o.flac", "", SF_FORMAT_FLAC, SF_FORMAT_PCM_24, 1.0 / 8388607},
          Case{"o16.wav", "--bits 16", SF_FORMAT_WAV, SF_FORMAT_PCM_16, 2.0 / 32767},
          Case{"o.aiff", "--bits 24", SF_FORMAT_AIFF, SF_FORMAT_PCM_24, 1.0 / 8388607},
          Case{"o.w64", "", SF_FORMAT_W64, SF_FORMAT_FLOAT, 0.0},
          Case{"o.data", "--format flac --bits 16", SF_FORMAT_FLAC, SF_FORMAT_PCM_16,
               2.0 / 32767}}) {
        const CliRun run = Wbhost("render " + patch + " -o " + (dir / c.file) + " " + c.flags);
        ASSERT_EQ(run.exit_code, 0) << c.file << ": " << run.out;
        SF_INFO info{};
        const auto got = ReadWav(dir / c.file, &info);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, c.major) << c.file;
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, c.sub) << c.file;
        ASSERT_EQ(got.size(), ref.size()) << c.file;
        double worst = 0;
        for (size_t k = 0; k < ref.size(); ++k)
            worst = std::max(worst, std::fabs(static_cast<double>(got[k] - ref[k])));
        EXPECT_LE(worst, c.tolerance + 1e-9) << c.file;
    }

    // The summary as JSON.
    const CliRun j = Wbhost("render --json " + patch + " -o " + (dir / "j.wav"), false);
    ASSERT_EQ(j.exit_code, 0);
    const auto summary = nlohmann::json::parse(j.out);
    EXPECT_EQ(summary["frames"], 22050);
    EXPECT_GT(summary["realtime_factor"].get<double>(), 0.0);
    EXPECT_TRUE(summary.contains("slowest_block_ms"));
    EXPECT_EQ(summary["instances"][0]["outputs"][0]["pin"], "a.Out");
}

// A band-limited saw: the partials that a naive saw folds back below
// 20 kHz are far weaker.
#endif

TEST(PatchLanguage, SawIsBandLimited) {
    TempDir dir;
    const std::string patch = dir.Write("p.json", R"({
      "rate": 44100, "seconds": 1,
      "instances": { "a": { "plugin": "unit_delay", "pins": { "Active": "ON" } } },
      "sources": [ { "to": "a.Signal In", "type": "saw", "freq": 1234.5, "amp": 10 } ],
      "outputs": [ "a.Out" ]
    })");
    ASSERT_EQ(Wbhost("render " + patch + " -o " + (dir / "saw.wav")).exit_code, 0);
    SF_INFO info{};
    const auto x = ReadWav(dir / "saw.wav", &info);
    auto level = [&](const std::vector<float> &v, double hz) {
        double re = 0, im = 0;
        for (size_t k = 0; k < v.size(); ++k) {
            const double w = 2 * std::numbers::pi * hz * static_cast<double>(k) / 44100.0;
            re += v[k] * std::cos(w);
            im += v[k] * std::sin(w);
        }
        return std::hypot(re, im) / static_cast<double>(v.size());
    };
    std::vector<float> naive(x.size());
    for (size_t k = 0; k < naive.size(); ++k) {
        const double t = static_cast<double>(k) * 1234.5 / 44100.0;
        naive[k] = static_cast<float>(2 * (t - std::floor(t)) - 1);
    }
    // Harmonics past the Nyquist frequency fold back into the audible band:
    // 25 to 13237.5 Hz, 30 to 7065 Hz, 40 to 5280 Hz.
    for (int h : {25, 30, 40}) {
        const double hz = std::fabs(h * 1234.5 - 44100.0 * std::round(h * 1234.5 / 44100.0));
        EXPECT_LT(level(x, hz), 0.25 * level(naive, hz)) << hz << " Hz";
    }
    EXPECT_NEAR(level(x, 1234.5), level(naive, 1234.5), 0.01) << "the fundamental stays";
}

// A ramp holds its first value up to its first point, runs straight
// between points and holds its last value after them (through a unit
// delay: every sample one later). The summary times the sources and the
// output file apart from the instances.
TEST(PatchLanguage, RampHoldsBeforeAndAfterItsPoints) {
    TempDir dir;
    const std::string patch = dir.Write("p.json", R"({
      "rate": 1000, "block": 64, "seconds": 1, "format": "float",
      "instances": { "a": { "plugin": "unit_delay", "pins": { "Active": "ON" } } },
      "sources": [ { "to": "a.Signal In", "type": "ramp", "points": [[0.25, 5], [0.75, -5]] } ],
      "outputs": [ "a.Out" ]
    })");
    const CliRun r = Wbhost("render --json " + patch + " -o " + (dir / "ramp.wav"), false);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    const auto summary = nlohmann::json::parse(r.out);
    EXPECT_GE(summary["sources_ms"].get<double>(), 0.0);
    EXPECT_GT(summary["output_ms"].get<double>(), 0.0);
    SF_INFO info{};
    const auto x = ReadWav(dir / "ramp.wav", &info);
    ASSERT_EQ(x.size(), 1000u);
    for (int k = 0; k < 999; ++k) {
        const double t = k / 1000.0;
        const double volts = t < 0.25 ? 5.0 : t < 0.75 ? 5.0 - 10.0 * (t - 0.25) / 0.5 : -5.0;
        EXPECT_NEAR(x[static_cast<size_t>(k) + 1], volts / 10.0, 1e-6) << "sample " << k;
    }
}

TEST(PatchLanguage, MistakesExitNonZeroAndTouchNoOutput) {
    TempDir dir;
    WriteWavFile(dir / "good.wav", WavKind::Pcm16, 2, 2000);
    WriteWavFile(dir / "float.wav", WavKind::Float, 1, 2000);
    WriteWavFile(dir / "eight.wav", WavKind::PcmU8, 1, 2000);
    WriteWavFile(dir / "three.wav", WavKind::Pcm16, 3, 2000);
#ifndef _WIN32
    ::mkfifo((dir / "fifo.wav").c_str(), 0644);
#endif
    dir.Write("deep.json", std::string(200000, '['));
    // A WAV cut off right after its format chunk's header (20 bytes).
    dir.Write("cut.wav", std::string("RIFF\x0c\x00\x00\x00WAVEfmt \x10\x00\x00\x00", 20));
    // A MIDI file whose tempo is 0 microseconds a quarter, then a note.
    dir.Write("still.mid", std::string("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60"
                                       "MTrk\x00\x00\x00\x0f"
                                       "\x00\xff\x51\x03\x00\x00\x00"
                                       "\x00\x90\x3c\x64"
                                       "\x00\xff\x2f\x00",
                                       37));
    {
        std::string big = R"({"description": ")";
        big += std::string(17u << 20, 'x');
        dir.Write("big.json", big + "\"}");
    }
    const std::string long_name(300, 'n');
    auto player = [](const std::string &file, const std::string &extra = "") {
        return R"({"instances": {"t": {"plugin": "file_player", "pins": {"Gate": 10, "Wave File in": ")" +
               file + R"("}}}, "outputs": ["t.Output L"])" + extra + "}";
    };
    auto delay = [](const std::string &top, const std::string &pins = "") {
        return R"({"instances": {"a": {"plugin": "unit_delay", "pins": {"Active": "ON")" + pins +
               R"(}}}, "outputs": ["a.Out"])" + top + "}";
    };
    std::string many_outputs = R"({"instances": {"a": {"plugin": "unit_delay"}}, "outputs": [)";
    for (int i = 0; i < 1025; ++i) many_outputs += std::string(i ? "," : "") + "\"a.Out\"";
    many_outputs += "]}";

    struct Case {
        const char *what;
        std::string patch;
        std::string args;
        int exit_code;
        std::vector<std::string> words;
    };
    std::vector<Case> cases =
    { {"missing wave file",
       player("nope.wav"),
       "",
       3,
       {"p.json", "instances.t.pins.Wave File in", "does not exist"}},
      {"32-bit float wave",
       player("float.wav"),
       "",
       3,
       {"Wave File in", "32-bit float; the file player plays 16- and 24-bit PCM"}},
      {"8-bit wave",
       player("eight.wav"),
       "",
       3,
       {"8-bit PCM; the file player plays 16- and 24-bit PCM"}},
      {"three channels",
       player("three.wav"),
       "",
       3,
       {"3 channels; the file player plays mono and stereo"}},
      {"a folder as wave file", player("."), "", 3, {"is not a regular file"}},
      {"a 300-byte name", player(long_name), "", 3, {"a file pin holds at most 299"}},
      {"unknown key",
       R"({"instances": {"a": {"plugin": "unit_delay", "pinz": {}}}, "outputs": ["a.Out"]})",
       "",
       3,
       {"instances.a: unknown key \"pinz\" (did you mean \"pins\"?)"}},
      {"unknown top key",
       delay(R"(, "sconds": 1)"),
       "",
       3,
       {"unknown key \"sconds\" (did you mean \"seconds\"?)"}},
      {"enum number no item",
       R"({"instances": {"c": {"plugin": "pulse_counter", "pins": {"Mode": 77}}}, "outputs": ["c.Index:Count"]})",
       "",
       3,
       {"instances.c.pins.Mode: 77 is no item of \"Mode\" (Forward, Back, Fwd+Back, Back+Fwd, "
        "Random)"}},
      {"enum text near", delay("", R"(, "Active": "On")"), "", 3, {"(did you mean \"ON\"?)"}},
      {"number too large",
       delay(R"(, "seconds": 1e400)"),
       "",
       3,
       {"p.json: not valid JSON", "1e400"}},
      {"format a number",
       delay(R"(, "format": 5)"),
       "",
       3,
       {"format: must be a string, not the number 5"}},
      {"transport a number", delay(R"(, "transport": 5)"), "", 3, {"transport: must be an object"}},
      {"playing yes",
       delay(R"(, "transport": {"playing": "yes"})"),
       "",
       3,
       {"transport.playing: must be true or false"}},
      {"source type a number",
       delay(R"(, "sources": [{"to": "a.Signal In", "type": 3}])"),
       "",
       3,
       {"sources[0].type: must be a string"}},
      {"deep nesting", "", "deep.json", 3, {"nested deeper than 64 levels"}},
      {"patch over 16 MiB", "", "big.json", 3, {"over 16 MiB"}},
      {"plug-in path",
       R"({"instances": {"a": {"plugin": "../../evil.so"}}, "outputs": ["a.Out"]})",
       "",
       3,
       {"instances.a.plugin", "is a path", "--allow-plugin-paths"}},
      {"absolute plug-in path",
       R"({"instances": {"a": {"plugin": "/tmp/evil"}}, "outputs": ["a.Out"]})",
       "",
       3,
       {"is a path"}},
      {"more than 1024 outputs",
       many_outputs,
       "",
       3,
       {"outputs: 1025 outputs; a file holds at most 1024 channels"}},
      {"two drivers of an enum",
       R"({"instances": {"c": {"plugin": "pulse_counter"}, "p": {"plugin": "panner", "pins": {"Pan_Mode": 1}}},
          "wires": [["c.Index:Count", "p.Pan_Mode"]], "outputs": ["p.Left"]})",
       "",
       3,
       {"\"p.Pan_Mode\" is driven twice", "instances.p.pins.Pan_Mode", "wires[0]"}},
      {"fixed value and a wire",
       R"({"instances": {"a": {"plugin": "unit_delay", "pins": {"Signal In": 1}}, "b": {"plugin": "unit_delay"}},
          "wires": [["b.Out", "a.Signal In"]], "outputs": ["a.Out"]})",
       "",
       3,
       {"\"a.Signal In\" is driven twice"}},
      {"output as input",
       R"({"instances": {"a": {"plugin": "unit_delay"}}, "wires": [["a.Signal In", "a.Signal In"]], "outputs": ["a.Out"]})",
       "",
       3,
       {"wires[0][0]: \"a.Signal In\" is an input, not an output"}},
      {"event after the end",
       delay(R"(, "seconds": 1, "events": [{"at": 2, "set": "a.Active", "to": 0}])"),
       "",
       3,
       {"events[0]", "after the render's end"}},
      {"unknown extension", delay(""), "-o OUT.mp3", 2, {"\".mp3\" names no format"}},
#if WB_HAVE_SNDFILE
      {"too big for AIFF",
       delay(R"(, "rate": 768000, "seconds": 3600)"),
       "-o OUT.aiff",
       4,
       {"over 4 GiB"}},
#else
      {"AIFF without libsndfile", delay(""), "-o OUT.aiff", 2, {"writes WAV only"}},
      {"too big for its WAV",
       delay(R"(, "rate": 768000, "seconds": 3600)"),
       "-o OUT.wav",
       4,
       {"over 4 GiB"}},
#endif
      {"too big for a stream",
       delay(R"(, "rate": 768000, "seconds": 3600)"),
       "-o -",
       4,
       {"over 4 GiB"}},
      {"output is the played file",
       player("good.wav"),
       "-o good.wav",
       4,
       {"is an input of the patch"}},
      {"output is the patch", delay(""), "-o p.json --format wav", 4, {"is an input of the patch"}},
      {"description a number",
       delay(R"(, "description": 5)"),
       "",
       3,
       {"p.json: description: must be a string, not the number 5"}},
      {"an instance's description a number",
       R"({"instances": {"a": {"plugin": "unit_delay", "description": [1]}}, "outputs": ["a.Out"]})",
       "",
       3,
       {"instances.a.description: must be a string, not an array"}},
      {"denominator 0",
       delay(R"(, "transport": {"denominator": 0})"),
       "",
       3,
       {"transport.denominator: must be a whole number from 1 to 64"}},
      {"denominator 3",
       delay(R"(, "transport": {"denominator": 3})"),
       "",
       3,
       {"transport.denominator: 3 is no note value"}},
      {"numerator -1",
       delay(R"(, "transport": {"numerator": -1})"),
       "",
       3,
       {"transport.numerator: must be a whole number from 1 to 99"}},
      {"tempo map without 0",
       delay(R"(, "transport": {"tempo": [[0.5, 90], [1, 120]]})"),
       "",
       3,
       {"transport.tempo[0][0]: the tempo map starts at 0 s"}},
      {"MIDI tempo 0",
       R"({"instances": {"a": {"plugin": "unit_delay"}}, "outputs": ["a.Out"],
          "sources": [{"type": "midi", "file": "still.mid", "gate": "a.Signal In"}]})",
       "",
       3,
       {"sources[0].file", "a tempo of 0 microseconds per quarter note in track 1 at pulse 0"}},
      {"truncated wave", player("cut.wav"), "", 3, {"its format chunk is cut short (0 of the 16"}},
      {"escape sequences in a name",
       R"({"instances": {"\u001b]0;owned\u0007\u001b[2J": {"plugin": "unit_delay", "pinz": 1}}, "outputs": ["a.Out"]})",
       "",
       3,
       {"instances.\\x1B]0;owned\\x07\\x1B[2J: unknown key \"pinz\""}},
      {"seconds nan", delay(""), "--seconds nan", 2, {"--seconds: Value nan not in range"}},
      {"rate nan", delay(""), "--rate nan", 2, {"--rate: Value nan not in range"}},
      {"two sample formats",
       delay(""),
       "--bits 16 --pcm24",
       2,
       {"--pcm24 and --bits 16 ask for two sample formats"}},
      {"format against extension",
       delay(""),
       "--format flac -o OUT.wav",
       2,
       {"--format flac would write FLAC under the name out.wav, which says WAV"}},
    };
#ifndef _WIN32
    cases.push_back({"a FIFO as wave file", player("fifo.wav"), "", 3, {"is not a regular file"}});
#endif
    const std::string good_before = ReadFile(dir / "good.wav");
    for (const Case &c : cases) {
        const std::string patch = c.patch.empty() ? dir / c.args : dir.Write("p.json", c.patch);
        dir.Write("out.wav", "keep");
        std::string args = c.patch.empty() ? "" : c.args;
        if (args.find("-o") == std::string::npos) args += " -o out.wav";
        const size_t at = args.find("OUT");
        if (at != std::string::npos) args.replace(at, 3, "out");
        // From the patch's folder, so that relative outputs land there.
        const CliRun r = WbhostIn(dir.path(), "render " + patch + " " + args + kNoInput);
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.out;
        EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos)
            << c.what << ": a control character reaches the terminal";
        for (const auto &w : c.words)
            EXPECT_NE(r.out.find(w), std::string::npos)
                << c.what << ": wants \"" << w << "\" in " << r.out;
        EXPECT_EQ(ReadFile(dir / "out.wav"), "keep") << c.what;
        const auto left = Leftovers(dir.path(), {"good.wav", "float.wav", "eight.wav", "three.wav",
                                                 "fifo.wav", "deep.json", "big.json", "p.json",
                                                 "out.wav", "cut.wav", "still.mid"});
        EXPECT_TRUE(left.empty()) << c.what << ": left " << left.front();
    }
    EXPECT_EQ(ReadFile(dir / "good.wav"), good_before) << "the played file is untouched";

    // With the user's consent a path loads.
    const std::string by_path =
        dir.Write("p.json", "{\"instances\": {\"a\": {\"plugin\": \"" + PluginPath("unit_delay") +
                                "\"}}, \"outputs\": [\"a.Out\"]}");
    EXPECT_EQ(
        Wbhost("render " + by_path + " -o " + (dir / "x.wav") + " --allow-plugin-paths").exit_code,
        0);
}

#ifndef _WIN32 // a file size limit of the shell's, and POSIX signals
TEST(PatchLanguage, FullDiskLeavesTheOldFile) {
    TempDir dir;
    const std::string patch = dir.Write("p.json", R"({"seconds": 10,
      "instances": {"a": {"plugin": "unit_delay", "pins": {"Active": "ON"}}},
      "sources": [{"to": "a.Signal In", "type": "noise"}], "outputs": ["a.Out"]})");
    // A file size limit stands in for a full disk: writes past it fail,
    // whether SIGXFSZ is ignored (the write says EFBIG) or not (the signal
    // comes), into a file or into standard output.
    for (const char *trap : {"trap \"\" XFSZ;", ""}) {
        for (const char *to : {"-o out2.wav", "-o - > stream.wav"}) {
            const std::string limited = "cd '" + dir.path() + "' && sh -c 'ulimit -f 200; " + trap +
                                        " exec " + WB_WBHOST_EXE + " render " + patch + " " + to +
                                        "' 2>&1";
            dir.Write("out2.wav", "old");
            FILE *p = ::popen(limited.c_str(), "r");
            ASSERT_TRUE(p);
            std::string out;
            char buf[512];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            const int status = ::pclose(p);
            const std::string what = std::string(trap) + " " + to;
            EXPECT_TRUE(WIFEXITED(status)) << what << ": " << out;
            EXPECT_EQ(WEXITSTATUS(status), 4) << what << ": " << out;
            EXPECT_NE(out.find("failed: file too large"), std::string::npos) << what << ": " << out;
            EXPECT_EQ(ReadFile(dir / "out2.wav"), "old") << what;
            const auto left = Leftovers(dir.path(), {"p.json", "out2.wav", "stream.wav"});
            EXPECT_TRUE(left.empty()) << what << ": left " << left.front();
        }
    }
}

// Every signal that would end a render and can be caught removes its
// temporary file and says which signal it was; the process then ends as
// that signal ends it, and the old file stays.
TEST(PatchLanguage, SignalsLeaveNoTemporaryFile) {
    TempDir dir;
    const std::string patch = dir.Write("p.json", R"({"seconds": 3600, "rate": 8000,
      "instances": {"a": {"plugin": "unit_delay", "pins": {"Active": "ON"}}},
      "sources": [{"to": "a.Signal In", "type": "noise"}], "outputs": ["a.Out"]})");
    struct Case {
        int sig;
        std::string name;
    };
    const std::vector<Case> cases = {
        {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},           {SIGQUIT, "SIGQUIT"},
        {SIGTERM, "SIGTERM"},     {SIGUSR1, "SIGUSR1"},         {SIGUSR2, "SIGUSR2"},
        {SIGALRM, "SIGALRM"},     {SIGPIPE, "SIGPIPE"},         {SIGXCPU, "SIGXCPU"},
        {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"},         {SIGABRT, "SIGABRT"},
        {SIGSEGV, "SIGSEGV"},     {SIGRTMIN + 3, "SIGRTMIN+3"}, {SIGXFSZ, ""}};
    for (const Case &c : cases) {
        dir.Write("out.wav", "old");
        const std::string log = dir / "log.txt";
        const pid_t pid = ::fork();
        if (pid == 0) {
            const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ::dup2(fd, 1);
            ::dup2(fd, 2);
            for (int sig = 1; sig < NSIG; ++sig) ::signal(sig, SIG_DFL); // none ignored
            const rlimit no_core{0, 0};
            ::setrlimit(RLIMIT_CORE, &no_core);
            ::execl(WB_WBHOST_EXE, WB_WBHOST_EXE, "render", "-q", patch.c_str(), "-o",
                    (dir / "out.wav").c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ASSERT_GT(pid, 0);
        // Signalled once its temporary file exists.
        bool writing = false;
        for (int i = 0; i < 1000 && !writing; ++i) {
            for (const auto &name : Leftovers(dir.path(), {"p.json", "out.wav", "log.txt"}))
                writing |= name.rfind(".out.wav.wbhost-", 0) == 0;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(writing) << c.name << ": no temporary file";
        ::kill(pid, c.sig);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        const std::string said = ReadFile(log);
        if (c.sig == SIGXFSZ) {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << said;
            EXPECT_NE(said.find("out.wav failed: file too large"), std::string::npos) << said;
        } else {
            // A sanitizer's own handler may report a fault and exit instead.
            EXPECT_TRUE(WIFSIGNALED(status) ? WTERMSIG(status) == c.sig : WEXITSTATUS(status) != 0)
                << c.name << ": " << said;
            EXPECT_NE(said.find("wbhost render: stopped by " + c.name + "; "), std::string::npos)
                << said;
        }
        EXPECT_EQ(ReadFile(dir / "out.wav"), "old") << c.name;
        const auto left = Leftovers(dir.path(), {"p.json", "out.wav", "log.txt"});
        EXPECT_TRUE(left.empty()) << c.name << ": left " << left.front();
    }
}

#endif

TEST(PatchLanguage, SelfWiresFinishAndSilenceWarns) {
    TempDir dir;
    for (const char *wire : {R"(["p.Left", "p.Audio_In"])", R"(["t.Output L", "t.Pitch"])"}) {
        const std::string patch = dir.Write("p.json", std::string(R"({"seconds": 2,
          "instances": {"p": {"plugin": "panner"}, "t": {"plugin": "file_player",
            "pins": {"Gate": 10, "Wave File in": ")") + WB_SOURCE_DIR +
                                                          R"(/examples/loop.wav"}}},
          "sources": [{"to": "p.Audio_In", "type": "sine", "freq": 220, "amp": 2}],
          "wires": [)" + wire + R"(], "outputs": ["p.Left", "t.Output L"]})");
        const CliRun r = Wbhost("render " + patch + " -o " + (dir / "x.wav"));
        EXPECT_EQ(r.exit_code, 0) << wire << ": " << r.out;
        EXPECT_NE(r.out.find("delayed by one block"), std::string::npos) << r.out;
    }
    // An output and an input of one name: each place takes its direction.
    const std::string pos = dir.Write(
        "pos.json",
        std::string(R"({"seconds": 0.5,
      "instances": {"t": {"plugin": "file_player", "pins": {"Gate": 10, "Wave File in": ")") +
            WB_SOURCE_DIR +
            R"(/examples/loop.wav"}}, "d": {"plugin": "unit_delay", "pins": {"Active": "ON"}}},
      "wires": [["t.File Pos", "d.Signal In"]], "outputs": ["t.File Pos", "t.out:File Pos", "d.Out"]})");
    const CliRun rp = Wbhost("render " + pos + " -o " + (dir / "pos.wav"));
    ASSERT_EQ(rp.exit_code, 0) << rp.out;
    SF_INFO pinfo{};
    const auto pf = ReadWav(dir / "pos.wav", &pinfo);
    const auto p0 = Channel(pf, 3, 0), p1 = Channel(pf, 3, 1), p2 = Channel(pf, 3, 2);
    EXPECT_GT(p0[5000], p0[100]) << "the position output moves";
    EXPECT_EQ(p0, p1);
    EXPECT_EQ(p2[5001], p0[5000]);
    EXPECT_EQ(Wbhost("render " +
                     dir.Write("bad.json", R"({"instances": {"t": {"plugin": "file_player"}},
      "outputs": ["t.in:File Pos"]})") +
                     " -o " + (dir / "x.wav"))
                  .exit_code,
              3)
        << "an input is not recorded";

    const std::string quiet = dir.Write("q.json", R"({"seconds": 0.1,
      "instances": {"t": {"plugin": "file_player", "pins": {"Wave File in": "quiet_in.wav"}}}, "outputs": ["t.Output L"]})");
    WriteWavFile(dir / "quiet_in.wav", WavKind::Pcm16, 1, 100);
    const CliRun r = Wbhost("render " + quiet + " -o " + (dir / "q.wav"));
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("warning: every recorded output is silent"), std::string::npos) << r.out;
}

// Names reach the terminal with their control characters escaped (a name
// could otherwise retitle the window or clear the screen); the JSON summary
// keeps them as they are, in JSON's own escapes.
TEST(PatchLanguage, NamesReachTheTerminalEscaped) {
    TempDir dir;
    const std::string patch = dir.Write("p.json", R"({"seconds": 0.1,
      "instances": {"\u001b]0;owned\u0007\u009b2J": {"plugin": "unit_delay", "pins": {"Active": "ON", "Signal In": 1}}},
      "outputs": ["\u001b]0;owned\u0007\u009b2J.Out"]})");
    const CliRun r = Wbhost("render " + patch + " -o " + (dir / "x.wav"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find_first_of("\x1b\x07"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("\xc2\x9b"), std::string::npos) << "a C1 control: " << r.out;
    EXPECT_NE(r.out.find("\\x1B]0;owned\\x07\\xC2\\x9B2J "), std::string::npos) << r.out;
    const CliRun j = Wbhost("render --json " + patch + " -o " + (dir / "x.wav"), false);
    ASSERT_EQ(j.exit_code, 0);
    EXPECT_EQ(nlohmann::json::parse(j.out)["instances"][0]["name"], "\x1b]0;owned\x07\xc2\x9b"
                                                                    "2J");
}

// Output that is not finite is said as such in the summary (a NaN, which
// a peak drops, as much as an infinity), and it is not silence.
TEST(PatchLanguage, NonFiniteOutputIsSaidInTheSummary) {
    TempDir dir;
    const std::string patch = dir.Write("p.json", R"({"seconds": 0.01,
      "instances": {"bad": {"plugin": "bad_plugin_1", "pins": {"In": 1}},
                    "loud": {"plugin": "panner", "pins": {"Audio_In": 1e30, "Volume": 1e30}}},
      "outputs": ["bad.Out", "loud.Left"]})");
    const std::string args = "render --plugins " + std::string(WB_TEST_PLUGIN_DIR) + " " + patch +
                             " -o " + (dir / "x.wav");
    const CliRun r = Wbhost(args);
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("Out NaN / NaN"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Left inf / inf"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("silent"), std::string::npos) << r.out;
    const CliRun j = Wbhost(args + " --json", false);
    ASSERT_EQ(j.exit_code, 0);
    const auto summary = nlohmann::json::parse(j.out);
    EXPECT_EQ(summary["instances"][0]["outputs"][0]["peak"], "NaN") << j.out;
    EXPECT_EQ(summary["instances"][0]["outputs"][0]["rms"], "NaN") << j.out;
    EXPECT_EQ(summary["instances"][1]["outputs"][0]["peak"], "inf") << j.out;
    EXPECT_EQ(summary["silent"], false);
}

TEST(PatchLanguage, CommandLineConventions) {
    const CliRun version = Wbhost("--version");
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_NE(version.out.find("wbhost 1."), std::string::npos) << version.out;
    const CliRun list = Wbhost("list --plugins " + std::string(WB_TEST_PLUGIN_DIR));
    EXPECT_EQ(list.exit_code, 0);
    for (const char *name : {"unit_delay ", "clock ", "file_player ", "sdk_probe "})
        EXPECT_NE(list.out.find(name), std::string::npos) << name << " in " << list.out;
    EXPECT_NE(list.out.find("main-entry"), std::string::npos);
    EXPECT_EQ(Wbhost("info --json envelope_hahdsr").exit_code, 0);
    EXPECT_EQ(Wbhost("info no_such_module").exit_code, 2);
    const CliRun checks = Wbhost("validate --list");
    EXPECT_NE(checks.out.find("hostile-input"), std::string::npos) << checks.out;
    const CliRun only = Wbhost("validate --json --only describe unit_delay clock", false);
    ASSERT_EQ(only.exit_code, 0) << only.out;
    const auto j = nlohmann::json::parse(only.out);
    EXPECT_EQ(j["passed"], 2);
    EXPECT_EQ(j["plugins"][1]["checks"].size(), 1u);
    EXPECT_EQ(Wbhost("validate --only nonsense unit_delay").exit_code, 2);
}

// The README's example patch plays audibly on every output it lists.
TEST(PatchLanguage, TheReadmeExamplePlaysOnEveryOutput) {
    const std::string readme = ReadFile(std::string(WB_SOURCE_DIR) + "/README.md");
    const size_t section = readme.find("## Patch files");
    ASSERT_NE(section, std::string::npos);
    const size_t open = readme.find("```json\n", section), close = readme.find("```\n", open + 8);
    ASSERT_NE(open, std::string::npos);
    TempDir dir;
    const std::string patch = dir.Write("readme.json", readme.substr(open + 8, close - open - 8));
    dir.Write("loop.wav", ReadFile(std::string(WB_SOURCE_DIR) + "/examples/loop.wav"));
    const CliRun r = Wbhost("render " + patch + " -o " + (dir / "out.wav"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out.find("warning"), std::string::npos) << r.out;
    SF_INFO info{};
    const auto f = ReadWav(dir / "out.wav", &info);
    ASSERT_GT(info.channels, 0);
    for (int c = 0; c < info.channels; ++c) {
        double sum = 0;
        for (float v : Channel(f, info.channels, c)) sum += static_cast<double>(v) * v;
        EXPECT_GT(std::sqrt(sum / static_cast<double>(info.frames)), 0.01)
            << "channel " << c << " is audible";
    }
}

// A wav source plays a file's channel as stream values, sample for sample
// (a unit delay records it one sample late), 0 after the file's end; a file
// it cannot play is refused with what is wrong.
TEST(PatchLanguage, WavSourcePlaysAFilesChannelAsItIs) {
    using namespace wb::test::wav;
    TempDir dir;
    const std::vector<float> left = {0.5f, -0.25f, 1.5f, 0.125f},
                             right = {-1.0f, 0.75f, 0.0f, 3e-8f};
    Bytes f32, f64;
    for (size_t k = 0; k < left.size(); ++k)
        for (float v : {left[k], right[k]}) {
            uint32_t u;
            std::memcpy(&u, &v, 4);
            Put32(f32, u);
            uint64_t w;
            const double d = v;
            std::memcpy(&w, &d, 8);
            Put32(f64, static_cast<uint32_t>(w));
            Put32(f64, static_cast<uint32_t>(w >> 32));
        }
    auto write = [&](const std::string &name, const Bytes &b) {
        std::ofstream(dir / name, std::ios::binary)
            .write(reinterpret_cast<const char *>(b.data()),
                   static_cast<std::streamsize>(b.size()));
    };
    write("f32.wav", Riff({{"fmt ", Fmt(3, 2, 48000, 32)}, {"fact", Bytes(4, 0)}, {"data", f32}}));
    write("f64.wav", Riff({{"fmt ", Fmt(3, 2, 48000, 64, 0, true, 64, false)}, {"data", f64}}));
    write("p16.wav", Riff({{"fmt ", Fmt(1, 1, 48000, 16)}, {"data", Pcm16({16384, -32768, 1})}}));
    write("p24.wav", Riff({{"fmt ", Fmt(1, 1, 48000, 24)}, {"data", Pcm24({-4194304, 8388607})}}));
    struct Case {
        std::string file;
        int channel;
        std::vector<float> want;
    };
    for (const Case &c : std::vector<Case>{
             {"f32.wav", 1, left},
             {"f32.wav", 2, right},
             {"f64.wav", 2, right},
             {"p16.wav", 1, {0.5f, -1.0f, 1.0f / 32768}},
             {"p24.wav", 1, {-0.5f, static_cast<float>(8388607.0 / 8388608.0)}},
         }) {
        const std::string patch = dir.Write("w.json", R"({
          "rate": 48000, "block": 3, "seconds": 0.0002,
          "instances": { "d": { "plugin": "unit_delay", "pins": { "Active": "ON" } } },
          "sources": [ { "to": "d.Signal In", "type": "wav", "file": ")" +
                                                          c.file + R"(", "channel": )" +
                                                          std::to_string(c.channel) + R"( } ],
          "outputs": [ "d.Out" ]
        })");
        const CliRun r = Wbhost("render -q --bits 32f " + patch + " -o " + (dir / "out.wav"));
        ASSERT_EQ(r.exit_code, 0) << r.out;
        SF_INFO info{};
        const auto out = ReadWav(dir / "out.wav", &info);
        ASSERT_EQ(info.frames, 10);
        for (size_t k = 0; k < 10; ++k) {
            const float want = k >= 1 && k - 1 < c.want.size() ? c.want[k - 1] : 0.0f;
            EXPECT_EQ(out[k], want) << c.file << " channel " << c.channel << " at " << k;
        }
    }

    Bytes nan;
    Put32(nan, 0x7FC00000u);
    write("nan.wav", Riff({{"fmt ", Fmt(3, 1, 48000, 32)}, {"data", nan}}));
    write("u8.wav", Riff({{"fmt ", Fmt(1, 1, 48000, 8)}, {"data", Bytes(4, 128)}}));
    write("rate.wav", Riff({{"fmt ", Fmt(1, 1, 44100, 16)}, {"data", Pcm16({1, 2})}}));
    write("nodata.wav", Riff({{"fmt ", Fmt(1, 1, 48000, 16)}}));
    write("align.wav", Riff({{"fmt ", Fmt(1, 2, 48000, 24, 8)}, {"data", Bytes(16, 0)}}));
    write("text.wav", Bytes(64, 'x'));
    for (const auto &[file, channel, words] :
         std::vector<std::tuple<std::string, int, std::string>>{
             {"nan.wav", 1, "holds a sample that is not a finite number (frame 0)"},
             {"u8.wav", 1, "8-bit PCM; a wav source reads 16-, 24- and 32-bit PCM"},
             {"rate.wav", 1, "is at 44100 Hz; the patch renders at 48000 Hz"},
             {"nodata.wav", 1, "has no data chunk after its format chunk"},
             {"align.wav", 1, "has frames of 8 bytes for 2 x 24-bit samples"},
             {"text.wav", 1, "is not a RIFF WAVE file"},
             {"f32.wav", 3, "has 2 channels, no channel 3"},
             {"missing.wav", 1, "does not exist"},
         }) {
        const std::string patch = dir.Write("bad.json", R"({
          "rate": 48000, "seconds": 0.001,
          "instances": { "d": { "plugin": "unit_delay" } },
          "sources": [ { "to": "d.Signal In", "type": "wav", "file": ")" +
                                                            file + R"(", "channel": )" +
                                                            std::to_string(channel) + R"( } ],
          "outputs": [ "d.Out" ]
        })");
        const CliRun r = Wbhost("render -q " + patch + " -o " + (dir / "bad.wav"));
        EXPECT_EQ(r.exit_code, 3) << file;
        EXPECT_NE(r.out.find("sources[0].file: \"" + (dir / file) + "\" " + words),
                  std::string::npos)
            << r.out;
    }
}

// A notes source drives gate and pitch as the MIDI file source does: the
// gate up for each note, down for one sample where a note starts under a
// held one, the pitch 1 V per octave from the root, held after the release.
TEST(PatchLanguage, NotesSourcePlaysListedNotes) {
    TempDir dir;
    const std::string patch = dir.Write("n.json", R"({
      "rate": 48000, "block": 7, "seconds": 0.01,
      "instances": {
        "g": { "plugin": "unit_delay", "pins": { "Active": "ON" } },
        "p": { "plugin": "unit_delay", "pins": { "Active": "ON" } }
      },
      "sources": [ { "type": "notes", "gate": "g.Signal In", "pitch": "p.Signal In", "root": 60,
                     "level": 8, "notes": [ [0.004, 72, 90, 0.002], [0.001, 60, 100, 0.002],
                                            [0.002, 67, 1, 0.004] ] } ],
      "outputs": [ "g.Out", "p.Out" ]
    })");
    const CliRun r = Wbhost("render -q --bits 32f " + patch + " -o " + (dir / "out.wav"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    SF_INFO info{};
    const auto f = ReadWav(dir / "out.wav", &info);
    ASSERT_EQ(info.frames, 480);
    const auto gate = Channel(f, 2, 0), pitch = Channel(f, 2, 1);
    // Notes at samples 48 (60), 96 (67, under 60), 192 (72, under 67); 60 ends at 144,
    // 72 and then 67 at 288 (releases at one time in the list's order), so the
    // pitch steps back to 67 there.  The delay records each one sample late.
    for (size_t k = 1; k < 480; ++k) {
        const size_t t = k - 1;
        const bool up = t >= 48 && t < 288 && t != 96 && t != 192;
        ASSERT_EQ(gate[k], up ? 0.8f : 0.0f) << "gate at " << t;
        const float want = t < 48                ? 0.0f
                           : t < 96              ? 0.5f
                           : t < 192 || t >= 288 ? static_cast<float>((5.0 + 7 / 12.0) / 10.0)
                                                 : static_cast<float>((5.0 + 1.0) / 10.0);
        ASSERT_EQ(pitch[k], want) << "pitch at " << t;
    }
    for (const auto &[notes, words] : std::vector<std::pair<std::string, std::string>>{
             {"[[0, 60, 100]]", "notes[0]: a note is [seconds, note, velocity, duration]"},
             {"[[0, 128, 100, 1]]", "notes[0][1]: must be a whole number from 0 to 127"},
             {"[[0, 60, 0, 1]]", "notes[0][2]: must be a whole number from 1 to 127"},
             {"[[0, 60, 1, 0]]", "notes[0][3]: a note's duration must be above 0 seconds"},
         }) {
        const std::string bad = dir.Write("bad.json", R"({ "seconds": 0.01,
          "instances": { "g": { "plugin": "unit_delay" } },
          "sources": [ { "type": "notes", "gate": "g.Signal In", "notes": )" +
                                                          notes + R"( } ],
          "outputs": [ "g.Out" ] })");
        const CliRun b = Wbhost("render -q " + bad + " -o " + (dir / "bad.wav"));
        EXPECT_EQ(b.exit_code, 3);
        EXPECT_NE(b.out.find("sources[0]." + words), std::string::npos) << b.out;
    }
}
