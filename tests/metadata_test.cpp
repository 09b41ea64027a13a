// Module metadata: every plug-in of the pack describes every pin it has and
// no other; a library without usable metadata gets safe defaults and a note
// saying why; wbhost info shows it; the validator holds the inputs it names
// as read once per call, and writes nothing into the current folder.
#include "cli_support.h"
#include "metadata.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <map>

using namespace wb::test;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> PackPlugins() {
    std::vector<std::string> out;
    for (const auto &e : fs::directory_iterator(WB_PLUGIN_DIR))
        if (e.path().extension() == kPluginSuffix) out.push_back(e.path().generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

wb::host::ModuleInfo Describe(const std::string &path) {
    auto lib = Load(path);
    wb::host::ModuleInfo info;
    std::string error;
    EXPECT_TRUE(lib && wb::host::Describe(*lib, &info, &error)) << error;
    return info;
}

// A copy of a test plug-in in `dir`, with no metadata beside it.
std::string CopyWithoutMetadata(const TempDir &dir, const std::string &name) {
    const std::string to = dir / (name + kPluginSuffix);
    fs::copy_file(TestPluginPath(name), to);
    return to;
}

std::map<std::string, std::string> Outcomes(const nlohmann::json &report) {
    std::map<std::string, std::string> out;
    for (const auto &c : report["plugins"][0]["checks"]) out[c["check"]] = c["outcome"];
    return out;
}

nlohmann::json JsonOf(const CliRun &r) {
    const size_t at = r.out.find('{');
    return at == std::string::npos ? nlohmann::json() : nlohmann::json::parse(r.out.substr(at));
}

} // namespace

TEST(Metadata, EveryPinOfEveryPluginIsDescribedAndNoOther) {
    const auto plugins = PackPlugins();
    ASSERT_EQ(plugins.size(), 8u);
    for (const auto &path : plugins) {
        SCOPED_TRACE(path);
        const auto info = Describe(path);
        // The file beside the library, entry by entry against the pin table.
        const auto j = nlohmann::json::parse(ReadFile(wb::host::MetadataPath(path)));
        EXPECT_FALSE(j["category"].get<std::string>().empty());
        EXPECT_FALSE(j["description"].get<std::string>().empty());
        ASSERT_EQ(j["pins"].size(), info.pins.size());
        for (size_t i = 0; i < info.pins.size(); ++i) {
            const auto &e = j["pins"][i];
            const auto &d = info.pins[i];
            EXPECT_EQ(e["index"].get<size_t>(), i);
            EXPECT_EQ(e["name"].get<std::string>(), d.name) << "pin " << i;
            EXPECT_FALSE(e["description"].get<std::string>().empty()) << d.name;
            EXPECT_EQ(e.contains("read"), d.direction == DR_IN) << d.name;
            EXPECT_EQ(e.contains("range"), d.datatype != DT_TEXT) << d.name;
        }
        // As the host reads it: nothing defaulted.
        const auto md = wb::host::LoadMetadata(path, info);
        EXPECT_EQ(md.note, "");
        EXPECT_EQ(md.file, wb::host::MetadataPath(path));
        ASSERT_EQ(md.pins.size(), info.pins.size());
    }
}

TEST(Metadata, WithoutAUsableFileEverySampleInputIsReadEverySample) {
    const auto info = Describe(TestPluginPath("per_call_reader"));
    const std::string out_pin =
        R"({"index": 1, "name": "Out", "description": "d", "unit": "V", "range": [-5, 5]})";
    const auto file = [&](const std::string &in_pin, const std::string &more = "") {
        return R"({"category": "Utility", "description": "d", "pins": [)" + in_pin + more + "]}";
    };
    const std::string good_in =
        R"({"index": 0, "name": "In", "description": "d", "read": "call", "unit": "V"})";
    struct Case {
        const char *what;
        const char *text; // null: no file
        wb::host::Read in_read;
        const char *note; // a part of the note, "" for none
    };
    const std::string cases_text[] = {
        file(good_in, "," + out_pin),
        "{\"pins\": [",
        file(good_in, "," + out_pin + R"(, {"index": 2, "name": "X", "description": "d",
                                           "unit": "V"})"),
        file(R"({"index": 0, "name": "Input", "description": "d", "read": "call", "unit": "V"})",
             "," + out_pin),
        file(R"({"index": 0, "name": "In", "description": "d", "read": "often", "unit": "V"})",
             "," + out_pin),
        file(R"({"index": 0, "name": "In", "description": "d", "read": "call", "unit": "mV"})",
             "," + out_pin),
        file(good_in, "," + out_pin + "," + good_in),
        file(good_in),
    };
    const Case cases[] = {
        {"a good file", cases_text[0].c_str(), wb::host::Read::Call, ""},
        {"no file", nullptr, wb::host::Read::Sample, "defaults (every sample input"},
        {"not JSON", cases_text[1].c_str(), wb::host::Read::Sample, "defaults (every sample"},
        {"a pin the module lacks", cases_text[2].c_str(), wb::host::Read::Sample,
         "pin 2: the module has no such pin"},
        {"a name not the module's", cases_text[3].c_str(), wb::host::Read::Sample,
         "named \"Input\", but the module's is \"In\""},
        {"an unknown way of reading", cases_text[4].c_str(), wb::host::Read::Sample,
         "\"read\" is \"often\""},
        {"an unknown unit", cases_text[5].c_str(), wb::host::Read::Sample, "unknown unit \"mV\""},
        {"a pin given twice", cases_text[6].c_str(), wb::host::Read::Sample, "pin 0: given twice"},
        {"a pin left out", cases_text[7].c_str(), wb::host::Read::Call, "no entry for \"Out\""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.text) dir.Write("reader.json", c.text);
        const auto md = wb::host::LoadMetadata(dir / ("reader" + std::string(kPluginSuffix)), info);
        ASSERT_EQ(md.pins.size(), 2u);
        EXPECT_EQ(md.pins[0].name, "In");
        EXPECT_EQ(md.pins[0].read, c.in_read);
        EXPECT_EQ(md.pins[1].name, "Out");
        EXPECT_EQ(md.pins[1].unit, "V");
        if (*c.note)
            EXPECT_NE(md.note.find(c.note), std::string::npos) << md.note;
        else
            EXPECT_EQ(md.note, "");
        EXPECT_EQ(md.HeldInputs(info), c.in_read == wb::host::Read::Call
                                           ? std::vector<std::string>{"In"}
                                           : std::vector<std::string>{});
    }
}

TEST(Metadata, InfoShowsItAndSaysWhenItIsDefaulted) {
    const CliRun j = Wbhost("info --json clock", false);
    ASSERT_EQ(j.exit_code, 0) << j.out;
    const auto md = nlohmann::json::parse(j.out)[0]["metadata"];
    EXPECT_TRUE(md["note"].is_null());
    EXPECT_EQ(md["category"], "Sequencing");
    EXPECT_EQ(md["pins"][0]["name"], "Freq");
    EXPECT_EQ(md["pins"][0]["read"], "call");
    EXPECT_EQ(md["pins"][0]["unit"], "Hz");
    EXPECT_EQ(md["pins"][1]["read"], "event");
    EXPECT_FALSE(md["pins"][3].contains("read")); // an output
    EXPECT_EQ(md["pins"][3]["range"], nlohmann::json::array({-5.0, 5.0}));

    const CliRun text = Wbhost("info clock");
    EXPECT_NE(text.out.find("category    Sequencing"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("  0   Freq                   call   Hz     0 to 1000"),
              std::string::npos)
        << text.out;

    TempDir dir;
    const std::string copy = CopyWithoutMetadata(dir, "per_call_reader");
    const CliRun bare = Wbhost("info " + copy);
    EXPECT_EQ(bare.exit_code, 0) << bare.out;
    EXPECT_NE(bare.out.find("note        no " + dir / "per_call_reader.json" +
                            ": defaults (every sample input read at every sample)"),
              std::string::npos)
        << bare.out;
    EXPECT_NE(bare.out.find("  0   In                     sample V      -10 to 10"),
              std::string::npos)
        << bare.out;
}

TEST(Validate, MetadataHoldsTheInputsAModuleReadsOncePerCall) {
    // With its metadata the module passes every check, unaided.
    const CliRun with =
        Wbhost("validate --json --level 2 " + TestPluginPath("per_call_reader"), false);
    EXPECT_EQ(with.exit_code, 0) << with.out;
    const auto report = JsonOf(with);
    EXPECT_EQ(report["plugins"][0]["held"], nlohmann::json::array({"In"}));
    EXPECT_FALSE(report["plugins"][0].contains("metadata_note"));
    for (const auto &[check, outcome] : Outcomes(report))
        EXPECT_TRUE(outcome == "Passed" || outcome == "Skipped") << check << ": " << outcome;

    // Without, the validator streams In and the cut calls show; the report
    // says why, and --control does by hand what the metadata did.
    TempDir dir;
    const std::string copy = CopyWithoutMetadata(dir, "per_call_reader");
    const CliRun bare =
        Wbhost("validate --json --level 2 --only block-size --repro-dir " + dir.path() + " " + copy,
               false);
    EXPECT_EQ(bare.exit_code, 1) << bare.out;
    const auto bare_report = JsonOf(bare);
    EXPECT_EQ(Outcomes(bare_report)["block-size"], "Failed") << bare.out;
    EXPECT_NE(bare_report["plugins"][0]["metadata_note"].get<std::string>().find("defaults"),
              std::string::npos)
        << bare.out;
    const CliRun by_hand = Wbhost("validate --level 2 --only block-size --control In --repro-dir " +
                                  dir.path() + " " + copy);
    EXPECT_EQ(by_hand.exit_code, 0) << by_hand.out;
}

TEST(Validate, LeavesNothingInTheCurrentFolder) {
    TempDir here, libs;
    const std::string copy = CopyWithoutMetadata(libs, "per_call_reader");
    const CliRun failing = WbhostIn(here.path(), "validate --level 1 --only block-size " + copy);
    EXPECT_EQ(failing.exit_code, 1) << failing.out;
    EXPECT_TRUE(fs::is_empty(here.path())) << failing.out;
    // The shrunk script went to a fresh folder of its own, named in the report.
    const std::string mark = "failing scripts in ";
    const size_t at = failing.out.find(mark);
    ASSERT_NE(at, std::string::npos) << failing.out;
    const size_t end = failing.out.find('\n', at);
    const std::string scripts = failing.out.substr(at + mark.size(), end - at - mark.size());
    EXPECT_TRUE(fs::exists(scripts + "/per_call_reader.block-size.json")) << failing.out;
    EXPECT_NE(failing.out.find("script: " + scripts + "/per_call_reader.block-size.json"),
              std::string::npos)
        << failing.out;
    EXPECT_NE(scripts.find("wbhost-validate-"), std::string::npos) << scripts;
    std::error_code ec;
    fs::remove_all(scripts, ec);

    const CliRun passing = WbhostIn(here.path(), "validate --level 1 --only block-size " +
                                                     TestPluginPath("per_call_reader"));
    EXPECT_EQ(passing.exit_code, 0) << passing.out;
    EXPECT_EQ(passing.out.find(mark), std::string::npos) << passing.out;
    EXPECT_TRUE(fs::is_empty(here.path())) << passing.out;
}
