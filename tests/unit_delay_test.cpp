// The unit delay through the host, at exact sample clocks.
#include "support.h"
#include "unit_delay/pins.h"

using namespace wb::test;
using wb::host::Instance;
using wb::host::StatusReport;

namespace {

using namespace wb::unit_delay_pins;

class UnitDelayTest : public testing::Test {
protected:
    void SetUp() override {
        lib = Load(PluginPath("unit_delay"));
        inst = Make(*lib);
        inst->Open();
    }
    // Active on with the input in `input_status`, delivered at the current clock.
    void SwitchOn(int32_t input_status) {
        inst->QueueStatus(kSignalIn, input_status, inst->clock());
        inst->QueueValue(kActive, 1, inst->clock());
    }
    void Feed(std::initializer_list<float> values) {
        float *in = inst->buffer(kSignalIn);
        for (float v : values) *in++ = v;
    }
    std::vector<float> Out(int n) const {
        return std::vector<float>(inst->buffer(kOut), inst->buffer(kOut) + n);
    }
    std::unique_ptr<wb::host::Library> lib;
    std::unique_ptr<Instance> inst;
};

} // namespace

TEST_F(UnitDelayTest, DelaysByOneSampleAcrossCalls) {
    SwitchOn(PS_STREAMING);
    Feed({1, 2, 3, 4});
    inst->Run(4);
    EXPECT_EQ(Out(4), (std::vector<float>{0, 1, 2, 3}));
    Feed({5, 6});
    inst->Run(2);
    EXPECT_EQ(Out(2), (std::vector<float>{4, 5}));
    // A one-sample call outputs the carried sample and keeps its own input.
    Feed({7});
    inst->Run(1);
    EXPECT_EQ(Out(1), std::vector<float>{6});
    Feed({8});
    inst->Run(1);
    EXPECT_EQ(Out(1), std::vector<float>{7});
}

TEST_F(UnitDelayTest, CopiesBitForBit) {
    SwitchOn(PS_STREAMING);
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), -0.0f,
                         std::numeric_limits<float>::denorm_min(),
                         std::numeric_limits<float>::infinity()};
    for (int k = 0; k < 4; ++k) inst->buffer(kSignalIn)[k] = odd[k];
    inst->Run(5);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(Bits(inst->buffer(kOut)[k + 1]), Bits(odd[k])) << k;
}

TEST_F(UnitDelayTest, OutputStatusFollowsTheInputOneSampleLater) {
    SwitchOn(PS_STREAMING);
    inst->Run(100);
    inst->QueueStatus(kSignalIn, PS_CHANGED, 140);
    inst->QueueStatus(kSignalIn, PS_STREAMING, 170);
    inst->Run(100);
    EXPECT_EQ(inst->statuses, (std::vector<StatusReport>{
                                  {0, kOut, PS_STREAMING},
                                  {141, kOut, PS_CHANGED},
                                  {170, kOut, PS_STREAMING},
                              }));
}

TEST_F(UnitDelayTest, StaticInputStopsWritingAfterBlockPlusTwo) {
    SwitchOn(PS_CHANGED);
    // Calls of 1024 + 1 + 1: the third call reaches 1026 and still writes.
    std::fill(inst->buffer(kSignalIn), inst->buffer(kSignalIn) + 1024, 9.0f);
    inst->Run(1024);
    EXPECT_EQ(inst->statuses, (std::vector<StatusReport>{{1, kOut, PS_CHANGED}}));
    EXPECT_EQ(inst->buffer(kOut)[1023], 9.0f);
    for (int call = 0; call < 2; ++call) {
        inst->buffer(kOut)[0] = -1.0f;
        inst->Run(1);
        EXPECT_EQ(inst->buffer(kOut)[0], 9.0f) << "call " << call << " still writes";
    }
    inst->buffer(kOut)[0] = -1.0f;
    inst->Run(1);
    EXPECT_EQ(inst->buffer(kOut)[0], -1.0f) << "settled: nothing more is written";
    EXPECT_TRUE(inst->sleeps.empty()) << "the delay never asks to sleep";
    // A new input status wakes the copy up again.
    inst->QueueStatus(kSignalIn, PS_STREAMING, inst->clock());
    inst->buffer(kSignalIn)[0] = 3.0f;
    inst->Run(2);
    EXPECT_EQ(inst->buffer(kOut)[0], 9.0f);
    EXPECT_EQ(inst->buffer(kOut)[1], 3.0f);
}

TEST_F(UnitDelayTest, SwitchingOffGivesSilenceAndSleep) {
    SwitchOn(PS_STREAMING);
    Feed({1, 2, 3});
    inst->Run(3);
    inst->ClearLog();
    inst->QueueValue(kActive, 0, 10);
    std::fill(inst->buffer(kOut), inst->buffer(kOut) + 1024, 5.0f);
    inst->Run(20); // 3..10 delayed, 10..23 silent
    EXPECT_EQ(inst->statuses, (std::vector<StatusReport>{{10, kOut, PS_CHANGED}}));
    EXPECT_EQ(inst->buffer(kOut)[6], 0.0f) << "silence from the event's clock on";
    EXPECT_EQ(inst->buffer(kOut)[19], 0.0f);
    EXPECT_EQ(inst->CountCalls(HC_PROCESS_FUNCTION_CHANGED), 1);
    // 13 samples counted so far; 1026 are reached 1013 samples later.
    inst->Run(1012);
    EXPECT_TRUE(inst->sleeps.empty());
    inst->Run(1);
    ASSERT_EQ(inst->sleeps.size(), 1u);
    EXPECT_EQ(inst->sleeps[0], 10u + 1025u);
    const int64_t calls = inst->process_calls;
    inst->Run(500);
    EXPECT_EQ(inst->process_calls, calls) << "the host honours the sleep";
}

// Switched on again with a static input, the first sample carries the one
// kept from before the switch: the output's report is true from there.
TEST_F(UnitDelayTest, SwitchingOnAgainReportsFromTheKeptSample) {
    struct Case {
        float kept, input;
        std::vector<StatusReport> want;
    };
    for (const Case &c : {Case{4.0f, 4.0f, {{0, kOut, PS_CHANGED}}},
                          Case{4.0f, 9.0f, {{0, kOut, PS_STREAMING}, {1, kOut, PS_CHANGED}}}}) {
        SetUp();
        SwitchOn(PS_STREAMING);
        Feed({1, c.kept});
        inst->Run(2);
        inst->QueueValue(kActive, 0, inst->clock());
        inst->Run(8);
        const uint32_t on = inst->clock();
        inst->ClearLog();
        inst->QueueStatus(kSignalIn, PS_CHANGED, on);
        inst->QueueValue(kActive, 1, on);
        std::fill(inst->buffer(kSignalIn), inst->buffer(kSignalIn) + 4, c.input);
        inst->Run(4);
        std::vector<StatusReport> got;
        for (StatusReport r : inst->statuses) got.push_back({r.clock - on, r.pin, r.status});
        EXPECT_EQ(got, c.want) << "kept " << c.kept << ", input " << c.input;
        EXPECT_EQ(Out(2), (std::vector<float>{c.kept, c.input}));
    }
}

TEST_F(UnitDelayTest, InputStatusWhileOffOnlyRestartsTheCountdown) {
    inst->QueueValue(kActive, 0, 0);
    inst->Run(1000);
    inst->ClearLog();
    inst->QueueStatus(kSignalIn, PS_STREAMING, 1000);
    inst->Run(1000);
    EXPECT_TRUE(inst->statuses.empty());
    EXPECT_EQ(inst->CountCalls(HC_PROCESS_FUNCTION_CHANGED), 0);
    EXPECT_TRUE(inst->sleeps.empty());
    inst->Run(100);
    ASSERT_EQ(inst->sleeps.size(), 1u);
    EXPECT_EQ(inst->sleeps[0], 2000u) << "the call that reaches 1026 samples since the event";
}

TEST_F(UnitDelayTest, ResumeClearsTheCarriedSample) {
    SwitchOn(PS_STREAMING);
    Feed({4, 5});
    inst->Run(2);
    inst->Dispatch(MD_RESUME);
    Feed({6});
    inst->Run(1);
    EXPECT_EQ(inst->buffer(kOut)[0], 0.0f);
    // Switching off and on keeps the carried sample.
    Feed({7});
    inst->QueueValue(kActive, 0, inst->clock() + 1);
    inst->QueueValue(kActive, 1, inst->clock() + 1);
    Feed({7, 8});
    inst->Run(2);
    EXPECT_EQ(inst->buffer(kOut)[1], 7.0f);
}

TEST_F(UnitDelayTest, AliasedBuffersStayExact) {
    // A host may hand the same buffer for input and output.
    inst->AliasBuffer(kOut, inst->buffer(kSignalIn));
    SwitchOn(PS_STREAMING);
    Feed({1, 2, 3, 4});
    inst->Run(4);
    EXPECT_EQ(Out(4), (std::vector<float>{0, 1, 2, 3}));
}

// Every buffer layout a host can hand over gives the exact shifted copy:
// the output a few bytes above the input modulo 4 KiB (copied backwards),
// far from it (forwards), and the two overlapping in either direction.
TEST(UnitDelayLayouts, EveryLayoutCopiesExactly) {
    auto lib = Load(PluginPath("unit_delay"));
    for (int32_t block : {1, 7, 16, 17, 63, 64, 255, 1024, 4095}) {
        for (ptrdiff_t offset : {0, 4, 20, 60, 64, 252, 256, 2048, 4096 - 4}) {
            wb::host::InstanceOptions o;
            o.block_size = block;
            auto inst = Make(*lib, o);
            // (out - in) modulo 4096 bytes is `offset`.
            const ptrdiff_t distance = ((block + 1023) / 1024 + 1) * 1024 + offset / 4;
            std::vector<float> arena(static_cast<size_t>(distance + block) + 2, -1.0f);
            float *in = arena.data() + 1;
            float *out = in + distance;
            inst->AliasBuffer(kSignalIn, in);
            inst->AliasBuffer(kOut, out);
            inst->Open();
            inst->QueueStatus(kSignalIn, PS_STREAMING, 0);
            inst->QueueValue(kActive, 1, 0);
            float prev = 0.0f;
            for (int run = 0; run < 3; ++run) {
                for (int32_t k = 0; k < block; ++k) in[k] = static_cast<float>(run * 100000 + k);
                inst->Run(block);
                ASSERT_EQ(out[0], prev) << block << "/" << offset;
                for (int32_t k = 1; k < block; ++k)
                    ASSERT_EQ(out[k], in[k - 1]) << block << "/" << offset << " at " << k;
                prev = in[block - 1];
            }
        }
        // The host aliases the two: out == in, and out one float above in.
        for (ptrdiff_t shift : {0, 1}) {
            wb::host::InstanceOptions o;
            o.block_size = block;
            auto inst = Make(*lib, o);
            std::vector<float> arena(static_cast<size_t>(block) + 2);
            inst->AliasBuffer(kSignalIn, arena.data());
            inst->AliasBuffer(kOut, arena.data() + shift);
            inst->Open();
            inst->QueueStatus(kSignalIn, PS_STREAMING, 0);
            inst->QueueValue(kActive, 1, 0);
            for (int32_t k = 0; k < block; ++k)
                arena[static_cast<size_t>(k)] = static_cast<float>(k + 1);
            const std::vector<float> before(arena.begin(), arena.begin() + block);
            inst->Run(block);
            EXPECT_EQ(arena[static_cast<size_t>(shift)], 0.0f) << block << " aliased " << shift;
            for (int32_t k = 1; k < block; ++k)
                ASSERT_EQ(arena[static_cast<size_t>(k + shift)], before[static_cast<size_t>(k - 1)])
                    << block << " aliased " << shift;
        }
    }
}
