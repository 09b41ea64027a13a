// The seeded random module through the host.
#include "support.h"
#include "seeded_random/pins.h"

#include <random>

using namespace wb::test;
using wb::host::Instance;
using wb::host::StatusReport;

namespace {

using namespace wb::seeded_random_pins;

constexpr uint32_t Step(uint32_t s) { return s * 1664525u + 1013904223u; }
float ValueOf(uint32_t state) { return static_cast<float>(state & 0x7FFFFF) / 8388608.0f - 0.5f; }

class SeededRandomTest : public testing::Test {
protected:
    void SetUp() override { lib = Load(PluginPath("seeded_random")); }
    std::unique_ptr<Instance> Opened(float seed, float level = 1.0f) {
        auto inst = Make(*lib);
        Fill(*inst, kSeed, seed);
        Fill(*inst, kLevel, level);
        inst->Open();
        return inst;
    }
    static void Fill(Instance &inst, int pin, float v) {
        std::fill(inst.buffer(pin), inst.buffer(pin) + inst.block_size(), v);
    }
    // Gate pulses (one sample above 0) at the given positions of a block.
    static void Pulses(Instance &inst, int pin, std::initializer_list<int> at) {
        Fill(inst, pin, 0.0f);
        for (int k : at) inst.buffer(pin)[k] = 1.0f;
    }
    std::unique_ptr<wb::host::Library> lib;
};

} // namespace

TEST_F(SeededRandomTest, SeedOneSequence) {
    auto inst = Opened(0.1f);
    Pulses(*inst, kGate, {10, 20, 30});
    inst->Run(40);
    const float *out = inst->buffer(kOutput);
    const float want[] = {0.0f, -0.4347710609436035f, -0.4334150552749634f, -0.3280794620513916f};
    for (int k = 0; k < 40; ++k) ASSERT_EQ(out[k], want[k / 10]) << "sample " << k;
    EXPECT_EQ(ValueOf(0x3C88596C), want[1]);
    EXPECT_EQ(ValueOf(0x5E8885DB), want[2]);
    EXPECT_EQ(ValueOf(0x8116017E), want[3]);
}

TEST_F(SeededRandomTest, SeedIsTheVoltageCutToAWholeNumber) {
    // 0.7f is just below 0.7: seed 6, the same as 0.6f, not 7.
    auto first_value = [&](float seed) {
        auto inst = Opened(seed);
        Pulses(*inst, kGate, {0});
        inst->Run(1);
        return inst->buffer(kOutput)[0];
    };
    EXPECT_EQ(first_value(0.7f), ValueOf(Step(6)));
    EXPECT_EQ(first_value(0.6f), ValueOf(Step(6)));
    EXPECT_EQ(first_value(0.9f), ValueOf(Step(8)));
    EXPECT_EQ(first_value(1000.0f), ValueOf(Step(10000)));
    EXPECT_EQ(first_value(-0.35f), ValueOf(Step(static_cast<uint32_t>(-3))));
    // Out of range: the truncating conversion's indefinite value, low bits 0.
    EXPECT_EQ(first_value(std::numeric_limits<float>::infinity()), ValueOf(Step(0)));
    EXPECT_EQ(first_value(3e30f), ValueOf(Step(0)));
}

TEST_F(SeededRandomTest, RisingEdgesOnly) {
    auto inst = Opened(0.1f);
    float *gate = inst->buffer(kGate);
    std::fill(gate, gate + 10, -1.0f); // negative to positive is an edge
    std::fill(gate + 10, gate + 30, 1.0f);
    std::fill(gate + 30, gate + 40, 0.0f);
    std::fill(gate + 40, gate + 64, 1.0f);
    inst->Run(64);
    const float *out = inst->buffer(kOutput);
    EXPECT_EQ(out[9], 0.0f);
    EXPECT_EQ(out[10], -0.4347710609436035f);
    EXPECT_EQ(out[39], -0.4347710609436035f) << "a held gate draws once";
    EXPECT_EQ(out[40], -0.4334150552749634f);
}

TEST_F(SeededRandomTest, PlantAndGateOnOneSampleRestartTheSequence) {
    auto inst = Opened(0.1f);
    Pulses(*inst, kGate, {5, 10, 20});
    Pulses(*inst, kPlant, {20});
    inst->Run(30);
    EXPECT_EQ(inst->buffer(kOutput)[19], -0.4334150552749634f);
    EXPECT_EQ(inst->buffer(kOutput)[20], -0.4347710609436035f);
}

TEST_F(SeededRandomTest, LevelIsReadOncePerPiece) {
    auto inst = Opened(0.1f, 1.0f);
    Pulses(*inst, kGate, {0});
    std::fill(inst->buffer(kLevel) + 5, inst->buffer(kLevel) + 64, 0.5f);
    inst->QueueStatus(kSeed, PS_CHANGED, 32); // any event cuts the block
    inst->Run(64);
    const float v = -0.4347710609436035f;
    EXPECT_EQ(inst->buffer(kOutput)[31], v);
    EXPECT_EQ(inst->buffer(kOutput)[32], 0.5f * v);
}

TEST_F(SeededRandomTest, AutomaticSeedsDifferPerInstance) {
    // Instances with Seed 0 take g + s and then next(g) - s from the shared
    // generator (s = +1 or -1 by how many seeds went before).  The low 23
    // bits of a draw depend only on the low 23 bits of the seed, and the
    // multiplier is odd, so the seed's low bits can be recovered from a
    // value and the second instance's value predicted.
    auto first_draw_state_bits = [&]() {
        auto inst = Opened(0.0f);
        Pulses(*inst, kGate, {0});
        inst->Run(1);
        const float v = inst->buffer(kOutput)[0];
        return static_cast<uint32_t>((v + 0.5f) * 8388608.0f);
    };
    const uint32_t a = first_draw_state_bits();
    const uint32_t b = first_draw_state_bits();
    uint32_t inverse = 1664525u; // Newton's iteration: inverse of the multiplier mod 2^32
    for (int i = 0; i < 5; ++i) inverse *= 2u - 1664525u * inverse;
    const uint32_t seed_a = (a - 1013904223u) * inverse; // low 23 bits valid
    const uint32_t mask = 0x7FFFFF;
    const uint32_t if_plus = Step(Step(seed_a - 1u) - 1u) & mask;
    const uint32_t if_minus = Step(Step(seed_a + 1u) + 1u) & mask;
    EXPECT_TRUE(b == if_plus || b == if_minus) << std::hex << a << " " << b;
    EXPECT_NE(a, b);
}

TEST_F(SeededRandomTest, StatusAndSleep) {
    struct Case {
        float level;
        int32_t gate_status;
        int32_t want;
        bool sleeps;
    };
    for (const Case &c :
         {Case{1.0f, PS_STREAMING, PS_STREAMING, false},
          Case{0.0f, PS_STREAMING, PS_CHANGED, false},
          Case{-1.0f, PS_STREAMING, PS_STREAMING, false}, Case{-1.0f, PS_CHANGED, PS_CHANGED, true},
          Case{1.0f, PS_CHANGED, PS_CHANGED, true}}) {
        auto inst = Opened(0.1f, c.level);
        EXPECT_EQ(inst->statuses, (std::vector<StatusReport>{{0, kOutput, PS_CHANGED}}));
        inst->QueueStatus(kGate, c.gate_status, 100);
        inst->Run(1024); // 924 samples after the event
        inst->Run(99);
        EXPECT_TRUE(inst->sleeps.empty());
        inst->Run(1);
        EXPECT_EQ(inst->statuses.back(), (StatusReport{100, kOutput, c.want})) << c.level;
        EXPECT_EQ(inst->sleeps.size(), c.sleeps ? 1u : 0u) << c.level;
    }
}

// The piece loop skips quiet stretches; the plain sample-by-sample rule
// must give the same output for any gate and plant pattern and any split
// into pieces.
TEST_F(SeededRandomTest, MatchesTheSampleBySampleRule) {
    std::mt19937 rng(1234);
    for (int32_t block : {1, 5, 16, 17, 64, 1000}) {
        auto inst = Opened(0.3f);
        std::vector<uint32_t> events;
        for (int i = 0; i < 30; ++i) events.push_back(static_cast<uint32_t>(rng() % 8000));
        std::sort(events.begin(), events.end());
        for (uint32_t t : events) inst->QueueStatus(kSeed, PS_CHANGED, t);
        inst->QueueStatus(kGate, PS_STREAMING, 0); // awake throughout
        std::vector<float> gate(8000), plant(8000), seed(8000), level(8000);
        for (uint32_t t = 0; t < 8000; ++t) {
            const uint32_t r = static_cast<uint32_t>(rng());
            gate[t] = (r % 37 == 0) ? 1.0f : (r % 37 < 3 ? -1.0f : 0.0f);
            plant[t] = (r % 211 == 5) ? 0.5f : 0.0f;
            seed[t] = static_cast<float>(1 + (t / 700) % 9) / 10.0f;
            level[t] = static_cast<float>(1 + t / 250 % 7) / 4.0f; // > 0: never asleep
        }
        uint32_t state = 1; // seeded from Seed at the first piece: trunc(0.1f * 10)
        float value = 0.0f, lvl = 0.0f, pg = 0.0f, pp = 0.0f;
        size_t next_event = 0;
        for (uint32_t t0 = 0; t0 < 8000; t0 += static_cast<uint32_t>(block)) {
            const int32_t n = std::min<int32_t>(block, static_cast<int32_t>(8000 - t0));
            std::copy_n(&gate[t0], n, inst->buffer(kGate));
            std::copy_n(&plant[t0], n, inst->buffer(kPlant));
            std::copy_n(&seed[t0], n, inst->buffer(kSeed));
            std::copy_n(&level[t0], n, inst->buffer(kLevel));
            inst->Run(n);
            for (int32_t k = 0; k < n; ++k) {
                const uint32_t t = t0 + static_cast<uint32_t>(k);
                bool piece_start = k == 0;
                while (next_event < events.size() && events[next_event] == t)
                    piece_start = true, ++next_event;
                if (piece_start) lvl = level[t];
                if (plant[t] > 0 && !(pp > 0))
                    state = static_cast<uint32_t>(
                        static_cast<int64_t>(static_cast<double>(seed[t]) * 10.0));
                if (gate[t] > 0 && !(pg > 0)) value = ValueOf(state = Step(state));
                pg = gate[t];
                pp = plant[t];
                ASSERT_EQ(inst->buffer(kOutput)[k], lvl * value)
                    << "sample " << t << " block " << block;
            }
        }
    }
}
