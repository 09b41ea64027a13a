// The validator's promise checks against plug-ins built to break exactly
// one promise each: every fixture fails its own check and no other, the
// failing script is shrunk and written where wbhost render replays it, and
// the JSON and JUnit reports carry the same verdicts.
#include "cli_support.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>
#include <vector>

using namespace wb::test;

namespace {

// Check name to outcome, from validate --json.
std::map<std::string, std::string> Outcomes(const CliRun &r) {
    std::map<std::string, std::string> out;
    const auto j = nlohmann::json::parse(r.out.substr(r.out.find('{')));
    for (const auto &c : j["plugins"][0]["checks"]) out[c["check"]] = c["outcome"];
    return out;
}

std::string Read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define WB_UNDER_RTSAN 1 // the realtime sanitizer brings its own malloc
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32) ||            \
    defined(WB_UNDER_RTSAN)
constexpr bool kCountsCalls =
    false; // the validator's call counting needs its own malloc (and glibc)
#else
constexpr bool kCountsCalls = true;
#endif

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true; // the host's buffer slack is poisoned
#else
constexpr bool kAddressSanitizer = false;
#endif

#ifdef _WIN32
constexpr bool kLibraryStaysLoaded = true; // load-unload's rounds share one real load
#else
constexpr bool kLibraryStaysLoaded = false;
#endif

constexpr size_t kChecks = 20; // validate --list

// Check name to message, from validate --json.
std::map<std::string, std::string> Messages(const CliRun &r) {
    std::map<std::string, std::string> out;
    const auto j = nlohmann::json::parse(r.out.substr(r.out.find('{')));
    for (const auto &c : j["plugins"][0]["checks"]) out[c["check"]] = c["message"];
    return out;
}

} // namespace

TEST(Validate, EachBrokenPromiseFailsItsOwnCheckOnly) {
    const char *const own[] = {"status-truthfulness", "sleep-lossless", "block-size", "determinism",
                               "real-time",           "threads",        "clock-wrap", "real-time"};
    // The heap is measured in every build; calls are counted only where
    // kCountsCalls says.
    const int grows = 8;
    TempDir dir;
    for (int kind = 1; kind <= 8; ++kind) {
        const std::string plugin = TestPluginPath("broken_promise_" + std::to_string(kind));
        const CliRun r =
            Wbhost("validate --json --level 2 --repro-dir " + dir.path() + " " + plugin, false);
        const auto outcomes = Outcomes(r);
        ASSERT_EQ(outcomes.size(), kChecks) << r.out;
        const bool counted =
            kCountsCalls || kind == grows || std::string(own[kind - 1]) != "real-time";
        EXPECT_EQ(r.exit_code, counted ? 1 : 0) << r.out;
        if (kind == grows) {
            EXPECT_NE(Messages(r)["real-time"].find("the heap in use grew by "), std::string::npos)
                << r.out;
        }
        for (const auto &[check, outcome] : outcomes) {
            // On Windows load-unload keeps the library loaded underneath, so
            // the state this one carries from a destroyed instance to the
            // next is still there at the next "load": it fails there too.
            const bool mine = check == own[kind - 1] ||
                              (kLibraryStaysLoaded && kind == 4 && check == "load-unload");
            const char *want = mine && kind == grows                   ? "Failed"
                               : check == "real-time" && !kCountsCalls ? "Skipped"
                               : mine                                  ? "Failed"
                                                                       : "Passed";
            EXPECT_EQ(outcome, want) << "broken_promise_" << kind << ", " << check << ":\n"
                                     << r.out;
        }
    }
}

TEST(Validate, EachBrokenInterfaceFailsItsOwnCheckOnly) {
    struct Case {
        int kind;
        const char *check;
        const char *outcome;
        std::vector<std::string> says; // in the check's message
    };
    const Case cases[] = {
        {1,
         "inputs-untouched",
         "Failed",
         {"input \"Side\" was written, first at sample ", "became 0"}},
        {2,
         "buffer-bounds",
         "Failed",
         {"output \"Out\" written after its buffer, at offset ", "(1 past its "}},
        {3, "stable-description", "Failed", {"asked twice: the pin table had 3 pins, then 2"}},
        {4, "load-unload", "Failed", {"bytes more of the heap in use after "}},
        {5, "gui-record", "Failed", {"closing does not destroy the object"}},
        // A library that does not start fails startup, and nothing else runs.
        {6, "startup", "Crashed", {"while reading its description"}},
        {7,
         "startup",
         "Failed",
         {"no answer within the time limit of ", "while opening an instance"}},
        {8, "startup", "Crashed", {"ended without a verdict (exit status 0) while opening"}},
        {9, "startup", "Crashed", {"ended without a verdict (exit status 0) while loading"}},
    };
    TempDir dir;
    for (const Case &c : cases) {
        const std::string name = "broken_interface_" + std::to_string(c.kind);
        const bool starts = std::string(c.check) != "startup";
        const std::string folder = starts && c.kind != 4 ? "" : "unruly/"; // see CMakeLists.txt
        const CliRun r =
            Wbhost("validate --json --level " + std::string(starts ? "2" : "1") + " --repro-dir " +
                       dir.path() + " " + TestPluginPath(folder + name),
                   false);
        EXPECT_EQ(r.exit_code, 1) << name << ":\n" << r.out;
        const auto outcomes = Outcomes(r);
        const auto messages = Messages(r);
        ASSERT_EQ(outcomes.size(), kChecks) << r.out;
        for (const auto &[check, outcome] : outcomes) {
            const std::string &message = messages.at(check);
            if (check == c.check) {
                EXPECT_EQ(outcome, c.outcome) << name << ": " << message;
                for (const auto &part : c.says)
                    EXPECT_NE(message.find(part), std::string::npos) << name << ": " << message;
                continue;
            }
            if (!starts) {
                EXPECT_EQ(outcome, "Skipped") << name << ", " << check;
                continue;
            }
            // Under AddressSanitizer a write into the slack of the host's own
            // buffers is reported where it happens, by any check that runs
            // the module to a buffer's end.
            if (c.kind == 2 && kAddressSanitizer) continue;
            EXPECT_EQ(outcome, check == "real-time" && !kCountsCalls ? "Skipped" : "Passed")
                << name << ", " << check << ": " << message;
        }
    }
}

TEST(Validate, FailingScriptIsShrunkAndReplays) {
    TempDir dir;
    const std::string plugin = TestPluginPath("broken_promise_2");
    const CliRun r = Wbhost("validate --level 2 --only sleep-lossless --repro-dir " + dir.path() +
                            " --junit " + dir.path() + "/report.xml " + plugin);
    EXPECT_EQ(r.exit_code, 1) << r.out;
    const std::string script = dir.path() + "/broken_promise_2.sleep-lossless.json";
    EXPECT_NE(r.out.find("script: " + script), std::string::npos) << r.out;
    const auto patch = nlohmann::json::parse(Read(script));
    // Shrunk: the fixture glides from its first held input, so one short
    // stretch shows it.
    EXPECT_LE(std::llround(patch["seconds"].get<double>() * patch["rate"].get<double>()), 2048)
        << patch.dump(2);
    EXPECT_NE(patch["description"].get<std::string>().find("sleep honoured against ignored"),
              std::string::npos);
    // The written script is a patch: rendered with and without sleep, the
    // two files differ where the validator said.
    const CliRun a =
        Wbhost("render -q --allow-plugin-paths " + script + " -o " + dir.path() + "/a.wav");
    const CliRun b = Wbhost("render -q --allow-plugin-paths --no-sleep " + script + " -o " +
                            dir.path() + "/b.wav");
    ASSERT_EQ(a.exit_code, 0) << a.out;
    ASSERT_EQ(b.exit_code, 0) << b.out;
    SF_INFO ia{}, ib{};
    EXPECT_NE(ReadWav(dir.path() + "/a.wav", &ia), ReadWav(dir.path() + "/b.wav", &ib));
    const std::string xml = Read(dir.path() + "/report.xml");
    EXPECT_NE(xml.find("<testcase classname=\"" + plugin + "\" name=\"sleep-lossless\""),
              std::string::npos)
        << xml;
    EXPECT_NE(xml.find("failures=\"1\""), std::string::npos) << xml;
    EXPECT_NE(xml.find("<failure type=\"Failed\""), std::string::npos) << xml;
}

TEST(Validate, SeedRepeatsAndCostReports) {
    const std::string plugin = PluginPath("panner");
    const CliRun a =
        Wbhost("validate --json --level 1 --seed 5 --only block-size --only cost " + plugin, false);
    const CliRun b = Wbhost(
        "validate --json --level 1 --seed 5 --only block-size --only cost --max-ns 0.000001 " +
            plugin,
        false);
    EXPECT_EQ(a.exit_code, 0) << a.out;
    EXPECT_EQ(b.exit_code, 1) << b.out; // no module runs in a femtosecond a sample
    EXPECT_EQ(Outcomes(a)["cost"], "Passed");
    EXPECT_EQ(Outcomes(b)["cost"], "Failed");
    EXPECT_NE(a.out.find("ns per sample running"), std::string::npos) << a.out;
}
