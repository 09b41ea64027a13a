// The two-entry framework, seen through the real exports of built plug-ins:
// the unit delay and a probe module that reports what the framework does.
#include "probe_codes.h"
#include "support.h"

#include <dirent.h>

#include <fstream>
#include <iterator>
#include <regex>
#include <set>

using namespace wb::test;
using wb::host::HostCall;
using wb::host::Instance;
using wb::host::InstanceOptions;
using wb::host::Library;

namespace {

intptr_t NullHost(void *, int32_t, int32_t, intptr_t, void *, float) { return 0; }

std::vector<std::string> BuiltPlugins() {
    std::vector<std::string> out;
    if (DIR *d = opendir(WB_PLUGIN_DIR)) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            const std::string suffix = kPluginSuffix;
            if (n.size() > suffix.size() && n.substr(n.size() - suffix.size()) == suffix)
                out.push_back(std::string(WB_PLUGIN_DIR) + "/" + n);
        }
        closedir(d);
    }
    return out;
}

bool ReportMatches(const std::string &err, const std::string &expr, const std::string &source) {
    const std::string head = "Assertion failed: " + expr + ", file " + source + ", line ";
    if (err.rfind(head, 0) != 0) return false;
    return std::regex_match(err.substr(head.size()), std::regex("[0-9]+\n"));
}

class ProbeTest : public testing::Test {
protected:
    void SetUp() override { lib = Load(TestPluginPath("sdk_probe")); }
    std::unique_ptr<Instance> Opened(InstanceOptions o = {}) {
        auto inst = Make(*lib, o);
        inst->ClearLog();
        inst->Open();
        return inst;
    }
    std::unique_ptr<Library> lib;
};

} // namespace

// ------------------------------------------------------------ entry points

TEST(WbSdk2Exports, ModulePropertiesAndBadIndexes) {
    auto lib = Load(PluginPath("unit_delay"));
    WBModuleProperties p;
    std::memset(&p, 0x5A, sizeof p);
    EXPECT_EQ(lib->get_module_properties(1, &p), 0);
    EXPECT_EQ(lib->get_module_properties(-1, &p), 0);
    WBModuleProperties untouched;
    std::memset(&untouched, 0x5A, sizeof untouched);
    EXPECT_EQ(std::memcmp(&p, &untouched, sizeof p), 0) << "a bad index writes nothing";

    ASSERT_EQ(lib->get_module_properties(0, &p), 1);
    EXPECT_STREQ(p.name, "QZ_Unit_Delay");
    EXPECT_STREQ(p.id, "Unit_Delay_Z-1_QZ2003");
    EXPECT_NE(std::string(p.about).find("2.0"), std::string::npos);
    EXPECT_EQ(p.sdk_version, 2230);
    EXPECT_EQ(p.unused3, untouched.unused3);
    EXPECT_EQ(p.unused4, untouched.unused4);

    EXPECT_EQ(lib->make_module(0, 3, &NullHost, nullptr), nullptr);
    EXPECT_EQ(lib->make_module(1, 1, &NullHost, nullptr), nullptr);
    EXPECT_EQ(lib->make_module(0, 0, &NullHost, nullptr), nullptr);
}

TEST(WbSdk2Exports, FreshRecordContents) {
    auto lib = Load(PluginPath("unit_delay"));
    int host_data = 0;
    auto *rec = static_cast<WBModuleStruct *>(lib->make_module(0, 1, &NullHost, &host_data));
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->version, 1);
    EXPECT_EQ(rec->host_data, &host_data);
    EXPECT_NE(rec->object, nullptr);
    EXPECT_EQ(rec->reserved4, 0);
    for (WBWord w : rec->reserved8) EXPECT_EQ(w, 0);
    EXPECT_NE(rec->dispatcher, nullptr);
    EXPECT_NE(rec->process_function, nullptr);
    EXPECT_NE(rec->event_function, nullptr);
    // The empty process function is harmless before Open.
    rec->process_function(rec->object, 0, 16);
    EXPECT_EQ(rec->dispatcher(rec, MD_CLOSE, 0, 0, nullptr, 0.0f), 1);
}

TEST(WbSdk2Exports, GuiRecordIsInert) {
    auto lib = Load(PluginPath("unit_delay"));
    int host_data = 0;
    auto *gui = static_cast<WBGuiStruct *>(lib->make_module(0, 2, &NullHost, &host_data));
    ASSERT_NE(gui, nullptr);
    EXPECT_EQ(static_cast<uint32_t>(gui->magic), 0x5742504Du);
    EXPECT_EQ(gui->version, 1);
    EXPECT_EQ(gui->host_data, &host_data);
    EXPECT_NE(gui->object, nullptr);
    for (WBWord w : gui->reserved5) EXPECT_EQ(w, 0);
    for (int32_t op : {0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 99, -4})
        EXPECT_EQ(gui->dispatcher(gui, op, 1, 2, nullptr, 0.5f), 0) << "GUI opcode " << op;
    EXPECT_EQ(gui->dispatcher(gui, 1, 0, 0, nullptr, 0.0f), 1);
}

TEST(WbSdk2Exports, EveryPluginHasItsOwnStamp) {
    std::set<uint32_t> stamps;
    const auto plugins = BuiltPlugins();
    ASSERT_FALSE(plugins.empty());
    for (const auto &path : plugins) {
        auto lib = Load(path);
        if (lib->kind() == wb::host::Interface::TwoEntry) {
            auto *rec = static_cast<WBModuleStruct *>(lib->make_module(0, 1, &NullHost, nullptr));
            ASSERT_NE(rec, nullptr) << path;
            EXPECT_TRUE(stamps.insert(static_cast<uint32_t>(rec->magic)).second) << path;
            rec->dispatcher(rec, MD_CLOSE, 0, 0, nullptr, 0.0f);
        } else {
            auto *rec = static_cast<WBModuleStructV1 *>(lib->main_entry(&NullHost));
            ASSERT_NE(rec, nullptr) << path;
            EXPECT_TRUE(stamps.insert(static_cast<uint32_t>(rec->magic)).second) << path;
            rec->dispatcher(rec, MD_CLOSE, 0, 0, nullptr, 0.0f);
        }
        std::ifstream f(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(f)),
                                std::istreambuf_iterator<char>());
        const bool stamped = bytes.find(std::string("WB_MODULE\0", 10)) != std::string::npos;
        const bool two_entry = lib->kind() == wb::host::Interface::TwoEntry;
        EXPECT_EQ(stamped, two_entry && path.find("file_player") == std::string::npos) << path;
    }
}

// -------------------------------------------------------------- dispatcher

TEST_F(ProbeTest, UnusedOpcodesAnswerZeroAndDoNothing) {
    auto inst = Opened();
    inst->ClearLog();
    for (int32_t op : {4, 5, 9, 11, 14, 15, 100, 0x7FFFFFFF, -1, -100}) {
        const std::string err =
            CaptureStderr([&] { EXPECT_EQ(inst->Dispatch(op, 1, 2, nullptr, 1.0f), 0) << op; });
        EXPECT_EQ(err, "") << op;
    }
    EXPECT_TRUE(inst->calls.empty());
}

TEST_F(ProbeTest, OpcodesSevenAndTenAreContractViolations) {
    auto inst = Opened();
    for (int32_t op : {7, 10}) {
        intptr_t answer = -1;
        const std::string err = CaptureStderr([&] { answer = inst->Dispatch(op); });
        EXPECT_EQ(answer, 0);
        EXPECT_TRUE(ReportMatches(err, "false", "wb_sdk2\\WBModule_base")) << err;
    }
}

TEST_F(ProbeTest, ResumePassDataRatesAndBlockSize) {
    auto inst = Opened();
    struct Case {
        int32_t index;
        std::vector<intptr_t> resume_values;
    };
    for (const Case &c : {Case{0, {}}, Case{-3, {}}, Case{5, {5}}}) {
        inst->ClearLog();
        inst->Dispatch(MD_RESUME, c.index);
        EXPECT_EQ(inst->CountCalls(wb::test::probe::kResume), 1) << c.index;
        EXPECT_EQ(Values(*inst, wb::test::probe::kResumeValue), c.resume_values) << c.index;
    }
    inst->ClearLog();
    inst->Dispatch(MD_SET_SAMPLE_RATE, 77, 99, nullptr, 48000.5f);
    inst->Dispatch(MD_SET_BLOCK_SIZE, 0, 333);
    inst->Dispatch(MD_PASS_DATA, 7, 1234);
    ASSERT_EQ(Values(*inst, wb::test::probe::kPassData), std::vector<intptr_t>{1234});
    EXPECT_EQ(Indexes(*inst, wb::test::probe::kPassData), std::vector<int32_t>{7});
    auto rates = CallsOf(*inst, wb::test::probe::kRates);
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates[0].index, 333);
    EXPECT_EQ(Bits(FromBits(rates[0].value)), Bits(48000.5f));
}

TEST_F(ProbeTest, FreshInstanceHasDefaultRateAndBlockSize) {
    auto inst = Make(*lib);
    inst->ClearLog();
    inst->Dispatch(MD_PASS_DATA);
    auto rates = CallsOf(*inst, wb::test::probe::kRates);
    ASSERT_EQ(rates.size(), 1u);
    EXPECT_EQ(rates[0].index, 1024);
    EXPECT_EQ(FromBits(rates[0].value), 44100.0f);
}

// Each instance answers a descriptor of its own (a host may ask from
// several threads), with the same layout and contents.
TEST_F(ProbeTest, ProcessFunctionDescriptorIsEachInstancesOwn) {
    auto a = Opened();
    auto b = Opened();
    auto *da = reinterpret_cast<ProcessFunctionDescriptor *>(a->Dispatch(MD_GET_PROCESS_FUNCTION));
    ASSERT_NE(da, nullptr);
    const void *ref_a = da->reference;
    auto *db = reinterpret_cast<ProcessFunctionDescriptor *>(b->Dispatch(MD_GET_PROCESS_FUNCTION));
    EXPECT_NE(da, db);
    EXPECT_EQ(da->reference, ref_a) << "b's answer leaves a's descriptor as it was";
    EXPECT_EQ(db->one, 1);
    EXPECT_EQ(db->reference_size, static_cast<WBWord>(3 * sizeof(void *)));
    EXPECT_EQ(db->zero, 0);
    EXPECT_NE(db->reference, ref_a);
    const auto *words = static_cast<const WBWord *>(db->reference);
    EXPECT_EQ(words[0], reinterpret_cast<WBWord>(
                            static_cast<WBModuleStruct *>(b->record())->process_function));
    EXPECT_EQ(words[1], 0);
    EXPECT_EQ(words[2], 0);
}

TEST_F(ProbeTest, PatchStoreRuleIsChecked) {
    auto inst = Make(*lib);
    WBPinProperties p{};
    intptr_t answer = 0;
    std::string err = CaptureStderr([&] {
        answer = inst->Dispatch(MD_GET_PIN_PROPERTIES, wb::test::probe::kPatchStoreBad, 0, &p);
    });
    EXPECT_EQ(answer, 1);
    EXPECT_TRUE(ReportMatches(err,
                              "(((WBPinProperties*)ptr)->flags & IO_PATCH_STORE) == 0 || "
                              "(((WBPinProperties*)ptr)->flags & IO_PRIVATE) != 0 || "
                              "((WBPinProperties*)ptr)->direction == DR_OUT || "
                              "( ( (WBPinProperties*)ptr)->flags & IO_UI_COMMUNICATION) != 0",
                              "wb_sdk2\\WBModule_base"))
        << err;
    p = WBPinProperties{};
    err = CaptureStderr([&] {
        answer = inst->Dispatch(MD_GET_PIN_PROPERTIES, wb::test::probe::kPatchStoreOk, 0, &p);
    });
    EXPECT_EQ(answer, 1);
    EXPECT_EQ(err, "");
    err = CaptureStderr([&] { answer = inst->Dispatch(MD_GET_PIN_PROPERTIES, 9, 0, &p); });
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(inst->Dispatch(MD_GET_PIN_PROPERTIES, 0, 0, nullptr), 0) << "no record, no answer";
}

// -------------------------------------------------------------------- pins

TEST_F(ProbeTest, PinSetUpFollowsTheHostCount) {
    // Declarations: In, Out, Mode, a GUI-only pin, Extra (auto-duplicate).
    struct Case {
        int32_t count;
        std::vector<int32_t> asked; // declaration indexes asked during Open
        std::vector<intptr_t> types;
        std::vector<intptr_t> own_storage;
    };
    const Case cases[] = {
        {4, {0, 1, 2, 3, 4, 5, 4}, {DT_FSAMPLE, DT_FSAMPLE, DT_ENUM, DT_FSAMPLE}, {0, 0, 0, 0}},
        {7,
         {0, 1, 2, 3, 4, 5, 4},
         {DT_FSAMPLE, DT_FSAMPLE, DT_ENUM, DT_FSAMPLE, DT_FSAMPLE, DT_FSAMPLE, DT_FSAMPLE},
         {0, 0, 0, 0, 1, 1, 1}},
        {2, {0, 1, 2, 1}, {DT_FSAMPLE, DT_FSAMPLE}, {0, 0}},
    };
    for (const Case &c : cases) {
        InstanceOptions o;
        o.pin_count = c.count;
        auto inst = Opened(o);
        EXPECT_EQ(Indexes(*inst, wb::test::probe::kAsked), c.asked) << c.count;
        EXPECT_EQ(Values(*inst, wb::test::probe::kPinType), c.types) << c.count;
        EXPECT_EQ(Values(*inst, wb::test::probe::kPinOwnStorage), c.own_storage) << c.count;
        // Every sample pin reads through the host's buffer for its own index.
        for (const auto &call : CallsOf(*inst, wb::test::probe::kPinBuffer))
            EXPECT_EQ(call.value, reinterpret_cast<intptr_t>(inst->buffer(call.index)))
                << "pin " << call.index;
        EXPECT_EQ(CallsOf(*inst, wb::test::probe::kPinBuffer).size(),
                  c.count == 2 ? 2u : static_cast<unsigned>(c.count) - 1u);
    }
}

TEST_F(ProbeTest, EnumVariableHoldsTheHostsValue) {
    auto inst = Make(*lib);
    inst->SetValue(2, 2);
    inst->ClearLog();
    inst->Open();
    EXPECT_EQ(Values(*inst, wb::test::probe::kPinEnumValue), std::vector<intptr_t>{2});
}

TEST(WbSdk2Pins, PinAccessWithoutPinsIsReported) {
    auto lib = Load(PluginPath("unit_delay"));
    InstanceOptions o;
    o.pin_count = 0;
    auto inst = Make(*lib, o);
    const std::string err = CaptureStderr([&] { inst->Open(); });
    // Open reaches for the output pin and the input pin.
    const std::string one = "Assertion failed: m_pins != 0, file wb_sdk2\\WBModule_base, line ";
    EXPECT_EQ(err.rfind(one, 0), 0u) << err;
    EXPECT_NE(err.find(one, one.size()), std::string::npos) << err;
}

// ------------------------------------------------------------------ events

TEST_F(ProbeTest, ChangedStatusIsSeenOnceStreamingStays) {
    auto inst = Opened();
    inst->QueueStatus(0, PS_CHANGED, 0);
    inst->QueueStatus(1, PS_STREAMING, 0);
    inst->ClearLog();
    inst->Run(8);
    auto seen = CallsOf(*inst, wb::test::probe::kStatusSeen);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].value, PS_CHANGED);
    EXPECT_EQ(seen[1].value, PS_STREAMING);
    EXPECT_EQ(Values(*inst, wb::test::probe::kPinStatus),
              (std::vector<intptr_t>{PS_STATIC, PS_STREAMING, PS_STATIC}));
}

TEST_F(ProbeTest, EventTypesDataAndRunFunction) {
    auto inst = Opened();
    inst->ClearLog();
    for (int type : {1, 6, 22, 3, -1}) {
        WBEvent e{0, type, PS_CHANGED, 0, nullptr};
        inst->SendEvent(e);
    }
    EXPECT_EQ(inst->CountCalls(wb::test::probe::kStatusSeen), 0);
    EXPECT_EQ(inst->CountCalls(wb::test::probe::kEventData), 0);

    WBEvent data{0, ET_DATA, 0x7654321, 0x12345, nullptr};
    inst->SendEvent(data);
    auto d = CallsOf(*inst, wb::test::probe::kEventData);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].index, 0x2345) << "only the low 16 bits of value2 arrive";
    EXPECT_EQ(d[0].value, 0x7654321);

    static void *ran_with = nullptr;
    ran_with = nullptr;
    WBEvent run{0, ET_RUN_FUNCTION, 0, 0,
                reinterpret_cast<void *>(+[](void *object) { ran_with = object; })};
    inst->SendEvent(run);
    EXPECT_EQ(ran_with, inst->object());
}

TEST_F(ProbeTest, StatusEventForAPinTheHostNeverMadeIsIgnored) {
    auto inst = Opened();
    inst->ClearLog();
    for (intptr_t pin : {4, 5, 1000, -1}) {
        WBEvent e{0, ET_PIN_STATUS, PS_CHANGED, 0, reinterpret_cast<void *>(pin)};
        const std::string err = CaptureStderr([&] { inst->SendEvent(e); });
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(inst->CountCalls(wb::test::probe::kStatusSeen), 0);
}

TEST_F(ProbeTest, EventAtTheWrongClockIsReportedAndHandled) {
    auto inst = Opened();
    inst->ClearLog();
    inst->SetClock(100);
    WBEvent e{99, ET_PIN_STATUS, PS_CHANGED, 0, reinterpret_cast<void *>(intptr_t{0})};
    auto *rec = static_cast<WBModuleStruct *>(inst->record());
    const std::string err = CaptureStderr([&] { rec->event_function(rec->object, &e); });
    EXPECT_TRUE(ReportMatches(err, "e->time_stamp == SampleClock()", "wb_sdk2\\WBModule_base"))
        << err;
    EXPECT_EQ(inst->CountCalls(wb::test::probe::kStatusSeen), 1);
}

TEST_F(ProbeTest, SetProcessFunctionTellsTheHostOnlyOnChange) {
    auto inst = Opened();
    auto *rec = static_cast<WBModuleStruct *>(inst->record());
    const WBProcessFunction a = rec->process_function;
    EXPECT_EQ(inst->current_process_function(), a);
    inst->ClearLog();
    inst->QueueValue(2, 0, 0); // A again: nothing to tell
    inst->QueueValue(2, 1, 4); // B
    inst->QueueValue(2, 1, 6); // B again
    inst->Run(8);
    EXPECT_EQ(inst->CountCalls(HC_PROCESS_FUNCTION_CHANGED), 1);
    EXPECT_NE(rec->process_function, a);
    EXPECT_EQ(inst->current_process_function(), rec->process_function)
        << "the record is updated before the host is told";
    // Pieces 0-3 in A, 4-5 and 6-7 in B.
    EXPECT_EQ(Indexes(*inst, wb::test::probe::kProcessA), std::vector<int32_t>{0});
    EXPECT_EQ(Values(*inst, wb::test::probe::kProcessA), std::vector<intptr_t>{4});
    EXPECT_EQ(Indexes(*inst, wb::test::probe::kProcessB), (std::vector<int32_t>{4, 6}));
}

TEST_F(ProbeTest, GetValueReadsTheSampleAtTheCurrentClock) {
    auto inst = Opened();
    float *in = inst->buffer(0);
    for (int k = 0; k < 16; ++k) in[k] = static_cast<float>(k) + 0.5f;
    inst->SetClock(1000);
    inst->QueueStatus(0, PS_STREAMING, 1005);
    inst->ClearLog();
    inst->Run(16);
    // One process call at the block start, one at the event's clock.
    const auto values = CallsOf(*inst, wb::test::probe::kValue);
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(FromBits(values[0].value), 0.5f);
    EXPECT_EQ(FromBits(values[1].value), 5.5f);
    EXPECT_EQ(inst->buffer(1)[15], 15.5f);

    inst->ClearLog();
    inst->QueueValue(2, 2, inst->clock());
    std::string err = CaptureStderr([&] { inst->Run(4); });
    EXPECT_TRUE(ReportMatches(err, "m_datatype == DT_FSAMPLE", "wb_sdk2\\WBPin")) << err;
    EXPECT_EQ(FromBits(CallsOf(*inst, wb::test::probe::kValue).at(0).value), 0.0f);
}
