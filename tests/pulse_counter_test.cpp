// The pulse counter through the host: reports at each edge's own clock,
// carrying the index held at that moment.
#include "support.h"
#include "pulse_counter/pins.h"

#include <cmath>

using namespace wb::test;
using wb::host::Instance;

namespace {

using namespace wb::pulse_counter_pins;

class PulseCounterTest : public testing::Test {
protected:
    void SetUp() override { lib = Load(PluginPath("pulse_counter")); }
    std::unique_ptr<Instance> Opened(int16_t start, int16_t end, int16_t mode) {
        auto inst = Make(*lib);
        std::fill(inst->buffer(kIn), inst->buffer(kIn) + inst->block_size(), 0.0f);
        inst->Open();
        inst->QueueStatus(kIn, PS_STREAMING, 0);
        inst->QueueValue(kStart, start, 0);
        inst->QueueValue(kEnd, end, 0);
        inst->QueueValue(kActive, 1, 0);
        inst->QueueValue(kMode, mode, 0);
        inst->Run(1);
        inst->ClearLog();
        return inst;
    }
    // n pulses, one every 4 samples; answers the reported indexes.
    static std::vector<int32_t> Pulses(Instance &inst, int n) {
        inst.ClearLog();
        float *in = inst.buffer(kIn);
        std::fill(in, in + 4 * n, 0.0f);
        for (int i = 0; i < n; ++i) in[4 * i + 1] = 1.0f;
        inst.Run(4 * n);
        std::vector<int32_t> out;
        for (const auto &r : inst.statuses) out.push_back(r.value);
        return out;
    }
    std::unique_ptr<wb::host::Library> lib;
};

using V = std::vector<int32_t>;

} // namespace

TEST_F(PulseCounterTest, CountingOrders) {
    struct Case {
        int16_t start, end, mode;
        V want;
    };
    const Case cases[] = {
        {1, 4, 0, {0, 1, 2, 3, 0, 1, 2, 3, 0}},
        {1, 4, 1, {3, 2, 1, 0, 3, 2, 1, 0, 3}},
        {1, 4, 2, {0, 1, 2, 3, 2, 1, 0, 1, 2}},
        {1, 4, 3, {3, 2, 1, 0, 1, 2, 3, 2, 1}},
        {1, 8, 4, {1, 0, 6, 4, 2, 3, 4, 7}},
        {3, 3, 0, {2, 2, 2, 2}},
        {3, 3, 1, {2, 2, 2, 2}},
        {3, 3, 4, {2, 2, 2, 2}},
        {3, 3, 2, {2, 1, 2, 1, 2}},
        {3, 3, 3, {2, 3, 2, 3, 2}},
        {5, 2, 0, {4, 4, 4, 4}},
        {5, 2, 1, {1, 1, 1, 1}},
    };
    for (const Case &c : cases) {
        auto inst = Opened(c.start, c.end, c.mode);
        EXPECT_EQ(Pulses(*inst, static_cast<int>(c.want.size())), c.want)
            << "start " << c.start << " end " << c.end << " mode " << c.mode;
    }
}

TEST_F(PulseCounterTest, EdgesAtTheirOwnClocks) {
    auto inst = Opened(1, 8, 0);
    const uint32_t t0 = inst->clock();
    float *in = inst->buffer(kIn);
    std::fill(in, in + 64, 0.0f);
    std::fill(in + 3, in + 20, 1.0f); // held: one edge at 3
    in[30] = -1.0f;
    in[31] = 1.0f;  // -1 to +1: one edge
    in[40] = +0.0f; // +0.0 is not positive
    in[41] = -0.0f;
    uint32_t nan_bits = 0x7FC00000; // a NaN with a clear sign bit is positive
    std::memcpy(&in[50], &nan_bits, 4);
    inst->Run(64);
    ASSERT_EQ(inst->statuses.size(), 3u);
    EXPECT_EQ(inst->statuses[0].clock, t0 + 3);
    EXPECT_EQ(inst->statuses[1].clock, t0 + 31);
    EXPECT_EQ(inst->statuses[2].clock, t0 + 50);
    EXPECT_EQ(inst->statuses[0].value, 0);
    EXPECT_EQ(inst->statuses[1].value, 1);
    for (const auto &r : inst->statuses) EXPECT_EQ(r.status, PS_CHANGED);
}

TEST_F(PulseCounterTest, FirstEdgeAfterOpenReportsMinusOne) {
    auto inst = Make(*lib);
    inst->Open();
    inst->QueueValue(kActive, 1, 0);
    std::fill(inst->buffer(kIn), inst->buffer(kIn) + 8, 1.0f);
    inst->Run(8);
    ASSERT_EQ(inst->statuses.size(), 1u);
    EXPECT_EQ(inst->statuses[0].value, -1);
    EXPECT_EQ(inst->statuses[0].clock, 0u);
}

TEST_F(PulseCounterTest, ResetSendsTheIndexAndRestartsRandom) {
    auto inst = Opened(1, 8, 0);
    inst->QueueValue(kReset, 5, inst->clock());
    EXPECT_EQ(Pulses(*inst, 2), (V{4, 5}));
    auto rnd = Opened(1, 8, 4);
    EXPECT_EQ(Pulses(*rnd, 3), (V{1, 0, 6}));
    rnd->QueueValue(kReset, 5, rnd->clock());
    EXPECT_EQ(Pulses(*rnd, 3), (V{1, 0, 6}));
    rnd->QueueValue(kReset, 0, rnd->clock()); // 0 does nothing
    EXPECT_EQ(Pulses(*rnd, 1), (V{4}));
}

TEST_F(PulseCounterTest, SeedRatioReseedsExactly) {
    // The reseeded state shows in the next random index.
    auto next_index = [](uint32_t state, int low, float range) {
        state = state * 196314165u + 907633515u;
        const double u = static_cast<int32_t>(state) / 4294967296.0 + 0.5;
        return static_cast<int32_t>(std::nearbyint(u * range + low));
    };
    struct Case {
        float ratio;
        uint32_t state;
    };
    for (const Case &c : {Case{0.1f, 270544964u}, Case{0.2f, 541089928u}, Case{1.0f, 2705449600u},
                          Case{-0.1f, static_cast<uint32_t>(-270544964)}, Case{std::nanf(""), 0u},
                          Case{1e30f, 0u}}) {
        auto inst = Opened(1, 64, 4);
        std::fill(inst->buffer(kSeedRatio), inst->buffer(kSeedRatio) + 64, c.ratio);
        inst->QueueStatus(kSeedRatio, PS_CHANGED, inst->clock());
        EXPECT_EQ(Pulses(*inst, 1), V{next_index(c.state, 0, 63.0f)}) << c.ratio;
    }
}

TEST_F(PulseCounterTest, ActiveOffStopsAndSleeps) {
    auto inst = Opened(1, 8, 0);
    EXPECT_EQ(Pulses(*inst, 2), (V{0, 1}));
    inst->QueueValue(kActive, 0, inst->clock());
    EXPECT_TRUE(Pulses(*inst, 4).empty());
    // Block 1024 + 1 samples after the event: sleep.
    inst->ClearLog();
    std::fill(inst->buffer(kIn), inst->buffer(kIn) + 1024, 0.0f);
    inst->Run(1024 - 16);
    EXPECT_TRUE(inst->sleeps.empty());
    inst->Run(1);
    EXPECT_EQ(inst->sleeps.size(), 1u);
    // On again: the input must fall and rise first; the index restarts at -1.
    inst->QueueValue(kActive, 1, inst->clock());
    EXPECT_EQ(Pulses(*inst, 2), (V{-1, 0}));
}

TEST_F(PulseCounterTest, OutOfRangeEnumsStayDefined) {
    for (int16_t mode : {int16_t{9}, int16_t{-1}}) {
        auto inst = Opened(0, -32768, mode);
        inst->QueueValue(kStart, 32767, inst->clock());
        inst->QueueValue(kReset, 32767, inst->clock());
        EXPECT_EQ(Pulses(*inst, 3).size(), 3u);
    }
    auto rnd = Opened(-32768, 32767, 4);
    for (int32_t v : Pulses(*rnd, 50)) EXPECT_TRUE(v >= -32768 && v <= 32767);
}
