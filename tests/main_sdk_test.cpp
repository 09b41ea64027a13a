// The main-entry framework through the real `main` export of a probe
// module built in both revisions.
#include "probe_codes.h"
#include "support.h"

using namespace wb::test;
using wb::host::Instance;
using wb::host::InstanceOptions;

namespace {

enum { kIn, kOut, kEnum, kBool, kInt, kExtra };

std::unique_ptr<wb::host::Library> Probe(int rev) {
    return Load(TestPluginPath("main_probe_r" + std::to_string(rev)));
}

void AddEvent(Instance &inst, uint32_t time, int32_t pin, int32_t status, intptr_t value = 0,
              int32_t type = ET_PIN_STATUS) {
    WBHostEventV1 e{static_cast<WBWord>(time), type, status, value,
                    reinterpret_cast<void *>(static_cast<intptr_t>(pin))};
    inst.Dispatch(MD_ADD_EVENT, 0, 0, &e);
}

// (pin, clock) of every PinStatusChanged, in order; the clock comes from
// the process reports around it.
std::vector<int32_t> PinsSeen(const Instance &inst) {
    std::vector<int32_t> v;
    for (const auto &c : CallsOf(inst, wb::test::probe::kStatusSeen)) v.push_back(c.index);
    return v;
}

std::vector<std::pair<int32_t, intptr_t>> Pieces(const Instance &inst) {
    std::vector<std::pair<int32_t, intptr_t>> v;
    for (const auto &c : CallsOf(inst, wb::test::probe::kProcessA))
        v.emplace_back(c.index, c.value);
    return v;
}

class MainSdkTest : public testing::TestWithParam<int> {
protected:
    void SetUp() override {
        lib = Probe(GetParam());
        inst = Make(*lib);
        inst->Open();
        inst->ClearLog();
    }
    std::unique_ptr<wb::host::Library> lib;
    std::unique_ptr<Instance> inst;
};

} // namespace

TEST_P(MainSdkTest, RecordAndDispatcherAnswers) {
    auto *rec = static_cast<WBModuleStructV1 *>(inst->record());
    EXPECT_EQ(static_cast<uint32_t>(rec->magic), 0x50524D00u + static_cast<uint32_t>(GetParam()));
    EXPECT_EQ(rec->one, 1);
    EXPECT_NE(rec->object, nullptr);
    for (WBWord w : rec->reserved2) EXPECT_EQ(w, 0);
    EXPECT_EQ(rec->reserved9, 0);
    for (WBWord w : rec->reserved12) EXPECT_EQ(w, 0);

    EXPECT_EQ(inst->Dispatch(MD_GET_VERSION), GetParam() == 2 ? 1001 : 0);
    EXPECT_EQ(inst->Dispatch(MD_EVENTS_EMPTY), 1);
    AddEvent(*inst, 5000, kIn, PS_CHANGED);
    EXPECT_EQ(inst->Dispatch(MD_EVENTS_EMPTY), 0);
    WBPinProperties p{};
    EXPECT_EQ(inst->Dispatch(MD_GET_PIN_PROPERTIES, kExtra, 0, &p), 1);
    EXPECT_EQ(inst->Dispatch(MD_GET_PIN_PROPERTIES, kExtra + 1, 0, &p), 0);
    for (int32_t op : {4, 5, 12, 13, 99, -1}) EXPECT_EQ(inst->Dispatch(op, 1, 1, &p), 0) << op;
    WBModuleProperties props;
    std::memset(&props, 0x5A, sizeof props);
    EXPECT_EQ(inst->Dispatch(MD_GET_MODULE_PROPERTIES, 0, 0, &props), 1);
    EXPECT_STREQ(props.name, "MainProbe");
    WBWord pattern;
    std::memset(&pattern, 0x5A, sizeof pattern);
    EXPECT_EQ(props.sdk_version, pattern) << "a main-entry module writes only name, id and about";
    // Closing with an event still queued frees it (the sanitizer build
    // checks for leaks).
    EXPECT_EQ(inst->Dispatch(MD_CLOSE), 1);
}

TEST_P(MainSdkTest, FreshInstanceDefaults) {
    auto fresh = Make(*lib);
    fresh->SetClock(77);
    fresh->ClearLog();
    fresh->Dispatch(MD_OPEN);
    auto r = CallsOf(*fresh, wb::test::probe::kRates);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].index, 1024);
    EXPECT_EQ(r[0].value, 77) << "Open takes the host's clock";
}

TEST_P(MainSdkTest, EqualTimeStampsKeepTheirOrder) {
    AddEvent(*inst, 10, kEnum, PS_CHANGED, 1);
    AddEvent(*inst, 5, kBool, PS_CHANGED, 1);
    AddEvent(*inst, 10, kInt, PS_CHANGED, 1);
    AddEvent(*inst, 10, kOut, PS_CHANGED);
    inst->ProcessPiece(0, 64);
    EXPECT_EQ(PinsSeen(*inst), (std::vector<int32_t>{kBool, kEnum, kInt, kOut}));
    EXPECT_EQ(Pieces(*inst), (std::vector<std::pair<int32_t, intptr_t>>{{0, 5}, {5, 5}, {10, 54}}));
}

TEST_P(MainSdkTest, EventsAtBlockEdges) {
    // At the first sample: handled before any sample, one call for the block.
    AddEvent(*inst, 0, kOut, PS_CHANGED);
    // At clock + count: waits for the next block.
    AddEvent(*inst, 64, kOut, PS_CHANGED);
    inst->ProcessPiece(0, 64);
    EXPECT_EQ(Pieces(*inst), (std::vector<std::pair<int32_t, intptr_t>>{{0, 64}}));
    EXPECT_EQ(Values(*inst, wb::test::probe::kValue), std::vector<intptr_t>{0});
    EXPECT_EQ(inst->Dispatch(MD_EVENTS_EMPTY), 0);
    inst->ClearLog();
    inst->ProcessPiece(0, 64);
    EXPECT_EQ(Pieces(*inst), (std::vector<std::pair<int32_t, intptr_t>>{{0, 64}}));
    EXPECT_EQ(Values(*inst, wb::test::probe::kValue), std::vector<intptr_t>{64});
    // A late event is handled at once, at the instance's clock.
    inst->ClearLog();
    AddEvent(*inst, 3, kOut, PS_CHANGED);
    inst->ProcessPiece(0, 64);
    EXPECT_EQ(Values(*inst, wb::test::probe::kValue), std::vector<intptr_t>{128});
    EXPECT_EQ(Pieces(*inst), (std::vector<std::pair<int32_t, intptr_t>>{{0, 64}}));
}

TEST_P(MainSdkTest, ResyncMovesOnlyEarlierEvents) {
    AddEvent(*inst, 50, kOut, PS_CHANGED);
    AddEvent(*inst, 150, kOut, PS_CHANGED);
    inst->SetClock(100);
    inst->Dispatch(MD_RESYNC_EVENTS);
    inst->ProcessPiece(0, 100);
    EXPECT_EQ(Values(*inst, wb::test::probe::kValue), (std::vector<intptr_t>{100, 150}));
    EXPECT_EQ(Pieces(*inst), (std::vector<std::pair<int32_t, intptr_t>>{{0, 50}, {50, 50}}));
}

TEST_P(MainSdkTest, StatusUpdateStoresByType) {
    struct Case {
        int32_t pin;
        intptr_t value;
        intptr_t stored;
    };
    for (const Case &c : {Case{kBool, 5, 1}, Case{kBool, 0, 0}, Case{kEnum, 0x10001, 1},
                          Case{kEnum, 0xFFFF, -1}, Case{kInt, -7, -7}, Case{kIn, 123, 0}}) {
        inst->ClearLog();
        AddEvent(*inst, inst->clock(), c.pin, PS_CHANGED, c.value);
        inst->ProcessPiece(0, 1);
        inst->SetClock(inst->clock() + 1);
        auto stored = CallsOf(*inst, wb::test::probe::kPinEnumValue);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_EQ(stored[0].value, c.stored) << "pin " << c.pin << " value " << c.value;
    }
    // PS_CHANGED is seen once; the sub-process afterwards reads PS_STATIC.
    inst->ClearLog();
    AddEvent(*inst, inst->clock(), kIn, PS_CHANGED);
    AddEvent(*inst, inst->clock() + 2, kIn, PS_STREAMING);
    inst->ProcessPiece(0, 4);
    EXPECT_EQ(Values(*inst, wb::test::probe::kStatusSeen),
              (std::vector<intptr_t>{PS_CHANGED, PS_STREAMING}));
    EXPECT_EQ(Values(*inst, wb::test::probe::kPinStatus),
              (std::vector<intptr_t>{PS_STATIC, PS_STREAMING}));
}

TEST_P(MainSdkTest, EventForAPinOutsideTheArrayIsIgnored) {
    for (intptr_t pin : {6, 1000, -1}) AddEvent(*inst, 0, static_cast<int32_t>(pin), PS_CHANGED);
    AddEvent(*inst, 0, kOut, PS_CHANGED, 0, 77);
    AddEvent(*inst, 0, kOut, PS_CHANGED, 0, ET_DATA);
    // A delayed call the host made up must not run code at its address.
    WBHostEventV1 e{0, ET_DELAYED_CALL, 0, 0, reinterpret_cast<void *>(intptr_t{0x1234})};
    inst->Dispatch(MD_ADD_EVENT, 0, 0, &e);
    inst->ProcessPiece(0, 8);
    EXPECT_TRUE(PinsSeen(*inst).empty());
    EXPECT_EQ(inst->Dispatch(MD_EVENTS_EMPTY), 1);
}

TEST_P(MainSdkTest, SleepAfterOneBlockOfSamples) {
    // 600 + 424 samples after a static status: sleep at the second call.
    AddEvent(*inst, 0, kIn, PS_CHANGED);
    inst->ProcessPiece(0, 600);
    EXPECT_EQ(inst->CountCalls(HC_SLEEP), 0);
    inst->ProcessPiece(600, 424);
    EXPECT_EQ(inst->CountCalls(HC_SLEEP), 1);
    EXPECT_EQ(Pieces(*inst), (std::vector<std::pair<int32_t, intptr_t>>{{0, 600}, {600, 424}}));
    // Used up, every call repeats the request, unless an event waits.
    inst->ProcessPiece(0, 10);
    EXPECT_EQ(inst->CountCalls(HC_SLEEP), 2);
    AddEvent(*inst, 5000, kEnum, PS_CHANGED);
    inst->ProcessPiece(0, 10);
    EXPECT_EQ(inst->CountCalls(HC_SLEEP), 2);
    // Streaming: plain sub-process, no sleep.
    AddEvent(*inst, 1044, kIn, PS_STREAMING);
    inst->ProcessPiece(0, 2000);
    EXPECT_EQ(inst->CountCalls(HC_SLEEP), 2);
}

INSTANTIATE_TEST_SUITE_P(Revisions, MainSdkTest, testing::Values(1, 2));

TEST(MainSdkPins, SetUpByRevisionAndHostCount) {
    struct Case {
        int rev;
        int32_t host;
        std::vector<intptr_t> types;
        std::vector<intptr_t> own; // pins on their own storage
    };
    const intptr_t S = DT_FSAMPLE;
    const Case cases[] = {
        // Revision 1 always sets up every declaration and re-makes the
        // auto-duplicated last one on a host buffer.
        {1, 6, {S, S, DT_ENUM, DT_BOOL, DT_INT, S}, {0, 0, 0, 0, 0, 1}},
        {1, 8, {S, S, DT_ENUM, DT_BOOL, DT_INT, S, S, S}, {0, 0, 0, 0, 0, 1, 1, 1}},
        {1, 3, {S, S, DT_ENUM, DT_BOOL, DT_INT, S}, {0, 0, 0, 0, 0, 0}},
        // Revision 2 makes exactly the host's count.
        {2, 6, {S, S, DT_ENUM, DT_BOOL, DT_INT, S}, {0, 0, 0, 0, 0, 0}},
        {2, 8, {S, S, DT_ENUM, DT_BOOL, DT_INT, S, S, S}, {0, 0, 0, 0, 0, 0, 1, 1}},
        {2, 3, {S, S, DT_ENUM}, {0, 0, 0}},
    };
    for (const Case &c : cases) {
        auto lib = Probe(c.rev);
        InstanceOptions o;
        o.pin_count = c.host;
        auto inst = Make(*lib, o);
        inst->ClearLog();
        inst->Open();
        EXPECT_EQ(Values(*inst, wb::test::probe::kPinType), c.types)
            << "rev " << c.rev << " host " << c.host;
        EXPECT_EQ(Values(*inst, wb::test::probe::kPinOwnStorage), c.own)
            << "rev " << c.rev << " host " << c.host;
        for (const auto &b : CallsOf(*inst, wb::test::probe::kPinBuffer))
            EXPECT_EQ(b.value, reinterpret_cast<intptr_t>(inst->buffer(b.index)))
                << "pin " << b.index;
    }
}
