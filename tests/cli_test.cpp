// The command-line host end to end: renders checked sample by sample,
// every user error's message and exit code, info --json, and the validator
// catching plug-ins built to be broken.
#include "cli_support.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>

using namespace wb::test;

TEST(Cli, RendersAPatchSampleExactly) {
    TempDir dir;
    // A 1 kHz sine of 5 V through a unit delay, and a constant into a second
    // delay: the file holds the sine one sample late and the constant.
    const std::string patch = dir.Write("p.json", R"({
      "rate": 48000, "block": 100, "seconds": 0.05,
      "instances": {
        "a": { "plugin": "unit_delay", "pins": { "Active": "ON" } },
        "b": { "plugin": "unit_delay", "pins": { "Active": 1, "Signal In": 2.5 } }
      },
      "sources": [ { "to": "a.Signal In", "type": "sine", "freq": 1000, "amp": 5 } ],
      "outputs": [ "a.Out", "b.Out" ]
    })");
    const CliRun r = Wbhost("render " + patch + " -o " + (dir / "out.wav"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    EXPECT_NE(r.out.find("a "), std::string::npos) << "a summary line per instance";
    SF_INFO info{};
    const auto f = ReadWav(dir / "out.wav", &info);
    ASSERT_EQ(info.frames, 2400);
    ASSERT_EQ(info.channels, 2);
    EXPECT_EQ(info.samplerate, 48000);
    EXPECT_EQ((info.format & SF_FORMAT_SUBMASK), SF_FORMAT_FLOAT);
    EXPECT_EQ(f[0], 0.0f);
    for (int k : {1, 13, 100, 101, 1234, 2399}) {
        const double t = (k - 1) / 48000.0;
        const double ph = t * 1000 - std::floor(t * 1000);
        EXPECT_EQ(f[2 * static_cast<size_t>(k)],
                  static_cast<float>((0.0 + 5.0 * std::sin(2 * std::numbers::pi * ph)) / 10.0))
            << "sample " << k;
        EXPECT_EQ(f[2 * static_cast<size_t>(k) + 1], 0.25f) << "sample " << k;
    }
    // Overrides and 24-bit output.
    const CliRun pcm = Wbhost("render " + patch + " -o " + (dir / "out24.wav") +
                              " --rate 44100 --seconds 0.1 --pcm24");
    ASSERT_EQ(pcm.exit_code, 0) << pcm.out;
    SF_INFO info24{};
    ReadWav(dir / "out24.wav", &info24);
    EXPECT_EQ(info24.frames, 4410);
    EXPECT_EQ((info24.format & SF_FORMAT_SUBMASK), SF_FORMAT_PCM_24);
}

// Instances are timed only with --timing, which changes no sample; then the
// wall time splits into the modules' process calls and the host's share,
// which holds the sources and the output file.
TEST(Cli, InstancesAreTimedOnlyWhenAsked) {
    TempDir dir;
    const std::string patch = dir.Write("p.json", R"({
      "rate": 48000, "block": 64, "seconds": 0.5, "format": "float",
      "instances": {
        "a": { "plugin": "unit_delay", "pins": { "Active": "ON" } },
        "b": { "plugin": "unit_delay", "pins": { "Active": "ON" } }
      },
      "wires": [ [ "a.Out", "b.Signal In" ] ],
      "sources": [ { "to": "a.Signal In", "type": "sine", "freq": 440, "amp": 5 } ],
      "outputs": [ "b.Out" ]
    })");
    const CliRun off = Wbhost("render --json " + patch + " -o " + (dir / "off.wav"), false);
    const CliRun on = Wbhost("render --json --timing " + patch + " -o " + (dir / "on.wav"), false);
    ASSERT_EQ(off.exit_code, 0) << off.out;
    ASSERT_EQ(on.exit_code, 0) << on.out;
    SF_INFO a{}, b{};
    EXPECT_EQ(ReadWav(dir / "off.wav", &a), ReadWav(dir / "on.wav", &b));
    const auto untimed = nlohmann::json::parse(off.out), timed = nlohmann::json::parse(on.out);
    EXPECT_FALSE(untimed["instance_timing"].get<bool>());
    EXPECT_TRUE(untimed["modules_ms"].is_null());
    EXPECT_TRUE(untimed["host_ms"].is_null());
    for (const auto &i : untimed["instances"]) EXPECT_TRUE(i["cpu_ms"].is_null());
    EXPECT_TRUE(timed["instance_timing"].get<bool>());
    double modules = 0;
    for (const auto &i : timed["instances"]) {
        EXPECT_GT(i["cpu_ms"].get<double>(), 0.0);
        modules += i["cpu_ms"].get<double>();
    }
    const double wall = timed["wall_seconds"].get<double>() * 1000.0;
    EXPECT_NEAR(timed["modules_ms"].get<double>(), modules, 1e-9);
    EXPECT_NEAR(timed["host_ms"].get<double>(), wall - modules, 1e-9);
    EXPECT_GE(timed["host_ms"].get<double>() + 1e-6,
              timed["sources_ms"].get<double>() + timed["output_ms"].get<double>());
    // The text summary says which it is.
    const CliRun text = Wbhost("render --timing " + patch + " -o " + (dir / "t.wav"));
    EXPECT_NE(text.out.find("% of the wall time"), std::string::npos) << text.out;
    const CliRun plain = Wbhost("render " + patch + " -o " + (dir / "p.wav"));
    EXPECT_NE(plain.out.find("instances not timed"), std::string::npos) << plain.out;
}

TEST(Cli, RendersTheDemo) {
    TempDir dir;
    const CliRun r = Wbhost(std::string("render ") + WB_SOURCE_DIR + "/examples/demo.json -o " +
                            (dir / "demo.wav"));
    ASSERT_EQ(r.exit_code, 0) << r.out;
    SF_INFO info{};
    const auto f = ReadWav(dir / "demo.wav", &info);
    EXPECT_EQ(info.channels, 4);
    EXPECT_EQ(info.frames, 4 * 44100);
    double energy = 0;
    for (float v : f) {
        ASSERT_TRUE(std::isfinite(v));
        energy += static_cast<double>(v) * v;
    }
    EXPECT_GT(energy, 100.0) << "the demo makes sound";
}

TEST(Cli, UserErrorsSayWhatAndExitNonZero) {
    TempDir dir;
    struct Case {
        const char *what;
        std::string patch;
        int exit_code;
        std::string message;
    };
    const Case cases[] = {
        {"bad json", "{ \"instances\": ", 3, "not valid JSON"},
        {"no instances", R"({"outputs": ["a.Out"]})", 3, "\"instances\""},
        {"unknown plug-in", R"({"instances": {"a": {"plugin": "nope"}}, "outputs": ["a.Out"]})", 3,
         "plug-in \"nope\" not found"},
        {"unknown pin",
         R"({"instances": {"a": {"plugin": "unit_delay", "pins": {"Gain": 1}}}, "outputs": ["a.Out"]})",
         3, "has no pin \"Gain\""},
        {"bad enum item",
         R"({"instances": {"a": {"plugin": "unit_delay", "pins": {"Active": "MAYBE"}}}, "outputs": ["a.Out"]})",
         3, "not an item of \"Active\" (OFF, ON)"},
        {"wire to an output",
         R"({"instances": {"a": {"plugin": "unit_delay"}, "b": {"plugin": "unit_delay"}}, "wires": [["a.Out", "b.Out"]], "outputs": ["a.Out"]})",
         3, "not an input"},
        {"no outputs", R"({"instances": {"a": {"plugin": "unit_delay"}}})", 3, "\"outputs\""},
        {"huge block",
         R"({"block": 1e300, "instances": {"a": {"plugin": "unit_delay"}}, "outputs": ["a.Out"]})",
         3, "block: must be a whole number"},
        {"enum out of range",
         R"({"instances": {"a": {"plugin": "unit_delay", "pins": {"Active": 70000}}}, "outputs": ["a.Out"]})",
         3, "70000 is no item of \"Active\""},
        {"bad source",
         R"({"instances": {"a": {"plugin": "unit_delay"}}, "sources": [{"to": "a.Signal In", "type": "wobble"}], "outputs": ["a.Out"]})",
         3, "unknown source type"},
    };
    for (const Case &c : cases) {
        const std::string patch = dir.Write("bad.json", c.patch);
        const CliRun r = Wbhost("render " + patch + " -o " + (dir / "x.wav"));
        EXPECT_EQ(r.exit_code, c.exit_code) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find(c.message), std::string::npos) << c.what << ": " << r.out;
    }
    const std::string ok = dir.Write(
        "ok.json", R"({"instances": {"a": {"plugin": "unit_delay"}}, "outputs": ["a.Out"]})");
    EXPECT_EQ(Wbhost("render " + ok).exit_code, 2) << "no -o";
    EXPECT_EQ(Wbhost("render /nonexistent.json -o x.wav").exit_code, 3);
    EXPECT_EQ(Wbhost("frobnicate").exit_code, 2);
    EXPECT_EQ(Wbhost("").exit_code, 2);
    EXPECT_EQ(Wbhost("render " + ok + " -o /nonexistent/dir/x.wav").exit_code, 4);
    EXPECT_EQ(Wbhost("render --help").exit_code, 0);
    // A length, rate or block outside its range is refused before anything
    // runs; NaN too, which every range comparison lets through.
    for (const char *bad :
         {"--seconds nan", "--seconds 0", "--rate nan", "--rate -inf", "--block 0"}) {
        const std::string option(bad);
        const CliRun r = Wbhost("render " + option + " " + ok + " -o " + (dir / "x.wav"));
        EXPECT_EQ(r.exit_code, 2) << bad << ": " << r.out;
        EXPECT_NE(r.out.find(option.substr(0, option.find(' ')) + ": Value " +
                             option.substr(option.find(' ') + 1) + " not in range"),
                  std::string::npos)
            << bad << ": " << r.out;
    }
    // An OSC port outside 1 to 65535 is refused before anything is opened.
    for (const char *port : {"99999", "0", "-1", "7770.5"}) {
        const CliRun r = Wbhost("play --osc " + std::string(port) + " " + ok);
        EXPECT_EQ(r.exit_code, 2) << port << ": " << r.out;
        EXPECT_NE(r.out.find("--osc: Value " + std::string(port)), std::string::npos)
            << port << ": " << r.out;
    }
}

TEST(Cli, InfoJsonMatchesThePinTables) {
    for (const char *name : {"unit_delay", "pulse_counter", "clock"}) {
        const CliRun r = Wbhost("info --json " + PluginPath(name));
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const auto j = nlohmann::json::parse(r.out);
        auto lib = Load(PluginPath(name));
        wb::host::ModuleInfo info;
        std::string error;
        ASSERT_TRUE(Describe(*lib, &info, &error));
        ASSERT_EQ(j.size(), 1u);
        EXPECT_EQ(j[0]["name"], info.name);
        EXPECT_EQ(j[0]["id"], info.id);
        ASSERT_EQ(j[0]["pins"].size(), info.pins.size());
        for (size_t i = 0; i < info.pins.size(); ++i) {
            EXPECT_EQ(j[0]["pins"][i]["name"], info.pins[i].name);
            EXPECT_EQ(j[0]["pins"][i]["direction"], info.pins[i].direction == DR_IN ? "in" : "out");
        }
    }
    const CliRun counter = Wbhost("info --json " + PluginPath("pulse_counter"));
    const auto j = nlohmann::json::parse(counter.out);
    EXPECT_EQ(j[0]["pins"][1]["items"][0]["value"], 1) << "\"1=1,...\" numbers from 1";
    EXPECT_EQ(j[0]["pins"][1]["items"][63]["text"], "64");
    const CliRun text = Wbhost("info " + PluginPath("unit_delay"));
    EXPECT_NE(text.out.find("Signal In"), std::string::npos);
}

TEST(Cli, ValidatorCatchesBrokenPlugins) {
    struct Case {
        const char *plugin;
        const char *check;
        const char *outcome;
    };
    TempDir dir;
    for (const Case &c :
         {Case{"bad_plugin_1", "rates-and-blocks", "Failed   output \"Out\" is not finite"},
          Case{"bad_plugin_2", "instances", "Crashed  "},
          Case{"bad_plugin_3", "rates-and-blocks",
               "Failed   a process function made host call 14"}}) {
        const CliRun r =
            Wbhost("validate --level 1 --repro-dir " + dir.path() + " " + TestPluginPath(c.plugin));
        EXPECT_EQ(r.exit_code, 1) << r.out;
        EXPECT_NE(r.out.find(std::string(c.check) +
                             std::string(20 - std::strlen(c.check) + 1, ' ') + c.outcome),
                  std::string::npos)
            << c.plugin << ":\n"
            << r.out;
    }
    const CliRun good = Wbhost("validate --level 1 --seed 7 --repro-dir " + dir.path() + " " +
                               PluginPath("unit_delay"));
    EXPECT_EQ(good.exit_code, 0) << good.out;
    EXPECT_NE(good.out.find("20 passed, 0 failed"), std::string::npos) << good.out;
}

// Memory follows the patch, never the render's length: every example, a
// feedback wire among them, peaks alike over 20 s and 300 s (wbhost's own
// high-water mark, from its summary).
TEST(Cli, RenderMemoryDoesNotGrowWithLength) {
    TempDir dir;
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer keeps freed blocks in a quarantine that grows with
    // the run: without it the peak is the host's own again.
    const char *was = std::getenv("ASAN_OPTIONS");
    const std::string saved = was ? was : "";
    ::setenv("ASAN_OPTIONS", (saved + (saved.empty() ? "" : ":") + "quarantine_size_mb=0").c_str(),
             1);
    struct Restore {
        std::string value;
        bool had;
        ~Restore() {
            had ? ::setenv("ASAN_OPTIONS", value.c_str(), 1) : ::unsetenv("ASAN_OPTIONS");
        }
    } restore{saved, was != nullptr};
#endif
    const std::string examples = std::string(WB_SOURCE_DIR) + "/examples/patches";
    int patches = 0;
    for (const auto &e : std::filesystem::directory_iterator(examples)) {
        if (e.path().extension() != ".json") continue;
        ++patches;
        const std::string patch = e.path().generic_string();
        int64_t peak[2] = {};
        for (int i = 0; i < 2; ++i) {
            const CliRun r =
                Wbhost("render -q --json --seconds " + std::string(i == 0 ? "20" : "300") + " " +
                           patch + " -o " + (dir / "out.wav"),
                       false);
            ASSERT_EQ(r.exit_code, 0) << patch;
            peak[i] = nlohmann::json::parse(r.out)["peak_memory_kib"].get<int64_t>();
            ASSERT_GT(peak[i], 0) << patch;
        }
        EXPECT_LT(peak[1] - peak[0], 2048)
            << patch << ": " << peak[0] << " KiB over 20 s, " << peak[1] << " KiB over 300 s";
    }
    EXPECT_GE(patches, 6);
}

#ifndef _WIN32
namespace {

// wbhost with its description cache in `cache` (a POSIX shell's prefix).
CliRun WbhostCached(const std::string &cache, const std::string &args) {
    return Wbhost("--version >/dev/null && XDG_CACHE_HOME='" + cache + "' " + WB_WBHOST_EXE + " " +
                  args);
}

std::string Copy(const std::string &from, const std::string &to) {
    std::filesystem::copy_file(from, to, std::filesystem::copy_options::overwrite_existing);
    return to;
}

} // namespace

// A library that crashes, exits or hangs while it describes itself does so
// in a child: every command names it with what happened, list still shows
// every good plug-in, and nothing of it runs in wbhost itself.
TEST(Cli, LibrariesThatFailToDescribeThemselvesAreNamed) {
    TempDir dir;
    std::filesystem::create_directory(dir / "plugins");
    struct Case {
        const char *library;
        std::string what;
        bool hangs;
    };
    const Case cases[] = {
        {"bad_library_1", "crashed (SIGSEGV)", false},
        {"bad_library_2", "exited (status 0)", false},
        {"bad_library_3", "hung (no answer within 10 s)", true},
    };
    for (const Case &c : cases)
        Copy(TestPluginPath(std::string("unruly/") + c.library),
             dir / "plugins/" + c.library + ".so");
    const std::string plugins = " --plugins " + (dir / "plugins");

    const CliRun list = WbhostCached(dir / "cache", "list" + plugins);
    EXPECT_EQ(list.exit_code, 0) << list.out;
    for (const char *good : {"unit_delay", "panner", "pulse_counter", "host_position",
                             "envelope_hahdsr", "file_player", "seeded_random", "clock"})
        EXPECT_NE(list.out.find(good), std::string::npos) << good << " listed:\n" << list.out;
    for (const Case &c : cases) {
        const std::string message =
            std::string(c.library) + ".so: " + c.what + " while describing itself";
        EXPECT_NE(list.out.find(message), std::string::npos) << list.out;
        EXPECT_NE(list.out.find(std::string(c.library) + "      broken"), std::string::npos)
            << list.out;
        const CliRun info =
            WbhostCached(dir / "cache", "info " + (dir / "plugins/") + c.library + ".so");
        EXPECT_EQ(info.exit_code, 3) << info.out;
        EXPECT_NE(info.out.find("wbhost info: " + message), std::string::npos) << info.out;
        if (c.hangs) continue; // a hang is asked again each time: once is enough here
        const std::string patch = dir.Write(
            "p.json",
            std::string(R"({"instances": {"a": {"plugin": "unit_delay"}, "b": {"plugin": ")") +
                c.library + R"("}}, "outputs": ["a.Out"]})");
        const CliRun render =
            WbhostCached(dir / "cache", "render " + patch + " -o " + (dir / "out.wav") + plugins);
        EXPECT_EQ(render.exit_code, 3) << render.out;
        EXPECT_NE(render.out.find("instances.b.plugin: " + message), std::string::npos)
            << render.out;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
        const CliRun validate = WbhostCached(
            dir / "cache", "validate --level 1 " + (dir / "plugins/") + c.library + ".so");
        EXPECT_EQ(validate.exit_code, 1) << validate.out;
        EXPECT_NE(validate.out.find("startup              Crashed  "), std::string::npos)
            << validate.out;
    }
}

// The answers are kept by path, size and modification time: a kept one is
// taken as it is, a library changed since is asked again.
TEST(Cli, DescriptionsAreCachedByPathSizeAndTime) {
    namespace fs = std::filesystem;
    TempDir dir;
    const std::string lib = Copy(PluginPath("unit_delay"), dir / "unit_delay.so");
    ASSERT_EQ(WbhostCached(dir / "cache", "info " + lib).exit_code, 0);
    const std::string file = dir / "cache/wbhost/descriptions.json";
    auto cache = nlohmann::json::parse(ReadFile(file));
    const std::string key = fs::absolute(lib).lexically_normal().generic_string();
    ASSERT_TRUE(cache["libraries"].contains(key)) << cache.dump(1);
    auto &entry = cache["libraries"][key];
    EXPECT_EQ(entry["error"], "");
    EXPECT_EQ(entry["size"], fs::file_size(lib));
    entry["error"] = "unit_delay.so: kept answer";
    std::ofstream(file) << cache.dump();
    const CliRun kept = WbhostCached(dir / "cache", "info " + lib);
    EXPECT_EQ(kept.exit_code, 3) << kept.out;
    EXPECT_NE(kept.out.find("unit_delay.so: kept answer"), std::string::npos) << kept.out;
    fs::last_write_time(lib, fs::last_write_time(lib) + std::chrono::seconds(1));
    const CliRun asked = WbhostCached(dir / "cache", "info " + lib);
    EXPECT_EQ(asked.exit_code, 0) << asked.out;
    EXPECT_EQ(nlohmann::json::parse(ReadFile(file))["libraries"][key]["error"], "");
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true; // its fault handler reports, then exits 1
#else
constexpr bool kSanitized = false;
#endif

// A module that crashes while the render runs it ends the render with its
// instance named and no file left, neither the output nor a temporary one.
// To standard output alike: a file behind it loses what the run wrote (an
// appended one keeps what it had), a pipe is told it was cut short; the
// run ends by the crash's signal either way.
TEST(Cli, ACrashWhileRenderingNamesTheInstance) {
    TempDir dir;
    const std::string patch = dir.Write("p.json", R"({
      "seconds": 1,
      "instances": { "a": { "plugin": "unit_delay", "pins": { "Active": "ON" } },
                     "crasher": { "plugin": "bad_plugin_2" } },
      "wires": [ [ "a.Out", "crasher.In" ] ],
      "sources": [ { "to": "a.Signal In", "type": "sine", "freq": 100, "amp": 1 } ],
      "outputs": [ "a.Out", "crasher.Out" ] })");
    struct Case {
        const char *how;
        std::string output, after; // -o and its redirection; what follows the run
        std::string target;        // as the message names it
        const char *fate;          // the message's end
        const char *file;          // the file left in the output folder ("": none)
        std::string kept;          // its content then
    };
    const std::string out = dir / "out/";
    const Case cases[] = {
        {"to a file", "-o " + out + "out.wav", "", out + "out.wav", "is not written", "", ""},
        {"to standard output, a file", "-o - > " + out + "out.wav", "", "standard output",
         "is not written", "out.wav", ""},
        {"to standard output, appended to a file", "-o - >> " + out + "kept.txt", "",
         "standard output", "is not written", "kept.txt", "kept\n"},
        {"to standard output, a pipe", "-o -", " | cat > " + out + "piped.wav", "standard output",
         "is cut short", "piped.wav", "?"},
    };
    for (const Case &c : cases) {
        std::filesystem::remove_all(out);
        std::filesystem::create_directory(out);
        if (!c.kept.empty() && c.kept != "?") dir.Write("out/" + std::string(c.file), c.kept);
        // wbhost's own status and standard error, whatever the pipe.
        const CliRun r = Wbhost("--version >/dev/null && { XDG_CACHE_HOME='" + (dir / "cache") +
                                "' " + WB_WBHOST_EXE + " render " + patch + " --plugins " +
                                WB_TEST_PLUGIN_DIR + " " + c.output + " 2>" + (dir / "err") +
                                "; echo $? > " + (dir / "status") + "; }" + c.after);
        ASSERT_EQ(r.exit_code, 0) << c.how << ": " << r.out;
        // The crash's signal ends it (under AddressSanitizer, its report's exit status).
        const std::string status = ReadFile(dir / "status");
        EXPECT_TRUE(status == std::to_string(128 + SIGSEGV) + "\n" ||
                    (kSanitized && status != "0\n"))
            << c.how << ": " << status;
        const std::string err = ReadFile(dir / "err");
        EXPECT_NE(err.find("wbhost render: instance \"crasher\" (bad_plugin_2.so) crashed "
                           "(SIGSEGV) while processing; " +
                           c.target + " " + c.fate + "\n"),
                  std::string::npos)
            << c.how << ": " << err;
        std::vector<std::string> left;
        for (const auto &e : std::filesystem::directory_iterator(out))
            left.push_back(e.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>(*c.file ? 1 : 0, c.file)) << c.how;
        if (!*c.file) continue;
        const std::string content = ReadFile(out + c.file);
        if (c.kept == "?") { // a pipe keeps what it was given: never the whole render
            EXPECT_LT(content.size(), 44100u * 2 * 4) << c.how;
        } else {
            EXPECT_EQ(content, c.kept) << c.how;
        }
    }
}
#endif
