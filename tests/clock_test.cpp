// The clock module through the host.
#include "support.h"
#include "clock/pins.h"

#include <random>

using namespace wb::test;
using wb::host::Instance;
using wb::host::StatusReport;

namespace {

using namespace wb::clock_pins;

// Samples at which the clock output changes sign.
std::vector<size_t> Edges(const std::vector<float> &clock) {
    std::vector<size_t> e;
    for (size_t k = 1; k < clock.size(); ++k)
        if (clock[k] != clock[k - 1]) e.push_back(k);
    return e;
}

std::vector<size_t> Impulses(const std::vector<float> &impulse) {
    std::vector<size_t> e;
    for (size_t k = 0; k < impulse.size(); ++k)
        if (impulse[k] != 0.0f) e.push_back(k);
    return e;
}

class ClockTest : public testing::Test {
protected:
    void SetUp() override { lib = Load(PluginPath("clock")); }
    std::unique_ptr<Instance> Opened(float freq, float cycles = 1.6f, int16_t mode = 0) {
        auto inst = Make(*lib);
        Fill(*inst, kFreq, freq);
        Fill(*inst, kCycles, cycles);
        Fill(*inst, kReset, 0.0f);
        inst->Open();
        inst->QueueValue(kMode, mode, 0);
        inst->QueueStatus(kFreq, PS_CHANGED, 0);
        return inst;
    }
    static void Fill(Instance &inst, int pin, float v) {
        std::fill(inst.buffer(pin), inst.buffer(pin) + inst.block_size(), v);
    }
    std::unique_ptr<wb::host::Library> lib;
};

} // namespace

TEST_F(ClockTest, IncrementsInHertzAndBpm) {
    // 1 Hz: increment 97391; 2 Hz and 120 BPM: 194783.  Half a cycle is
    // the first k with k * inc >= 2^31.
    struct Case {
        float freq;
        int16_t mode;
        uint64_t inc;
    };
    for (const Case &c : {Case{0.1f, 0, 97391}, Case{0.2f, 0, 194783}, Case{12.0f, 1, 194783}}) {
        auto inst = Opened(c.freq, 1.6f, c.mode);
        const auto out = Collect(*inst, 50000, {kClock});
        const uint64_t fall = ((uint64_t{1} << 31) + c.inc - 1) / c.inc;
        const uint64_t rise = ((uint64_t{1} << 32) + c.inc - 1) / c.inc;
        const auto edges = Edges(out[0]);
        ASSERT_GE(edges.size(), 2u);
        EXPECT_EQ(out[0][0], 0.5f);
        EXPECT_EQ(edges[0], fall) << c.freq;
        EXPECT_EQ(edges[1], rise) << c.freq;
    }
}

TEST_F(ClockTest, ImpulseEveryCyclesCycles) {
    // 44.1 Hz: a cycle of about 1000 samples.  Cycles 1.6 -> 16, 0.15 -> 2,
    // 0.04 -> 0 (every sample), 0.1 -> 1 (every cycle start).
    struct Case {
        float cycles;
        int every;
    };
    for (const Case &c : {Case{1.6f, 16}, Case{0.15f, 2}, Case{0.1f, 1}, Case{0.04f, 0}}) {
        auto inst = Opened(4.41f, c.cycles);
        const auto out = Collect(*inst, 40000, {kClock, kImpulse});
        std::vector<size_t> starts{0};
        for (size_t k = 1; k < out[0].size(); ++k)
            if (out[0][k] > out[0][k - 1]) starts.push_back(k);
        std::vector<size_t> want;
        if (c.every == 0) {
            for (size_t k = 0; k < 40000; ++k) want.push_back(k);
        } else {
            want.push_back(0); // the restart's impulse
            for (size_t i = static_cast<size_t>(c.every); i < starts.size();
                 i += static_cast<size_t>(c.every))
                want.push_back(starts[i]);
        }
        EXPECT_EQ(Impulses(out[1]), want) << c.cycles;
        EXPECT_EQ(out[1][0], 0.5f);
    }
}

TEST_F(ClockTest, ZeroRateHoldsAndSleeps) {
    auto inst = Opened(0.0f);
    const auto out = Collect(*inst, 3000, {kClock, kImpulse});
    EXPECT_TRUE(Edges(out[0]).empty());
    EXPECT_EQ(out[0][2999], 0.5f);
    EXPECT_EQ(Impulses(out[1]), std::vector<size_t>{0});
    // The restart's impulse sits on sample 0: Impulse streams there and is
    // static from sample 1.
    EXPECT_EQ(inst->statuses.back(), (StatusReport{1, kImpulse, PS_CHANGED}));
    EXPECT_EQ(inst->statuses[inst->statuses.size() - 2], (StatusReport{0, kImpulse, PS_STREAMING}));
    ASSERT_FALSE(inst->sleeps.empty());
    EXPECT_EQ(inst->sleeps[0], 0u) << "asleep after one block";
    EXPECT_EQ(inst->process_calls, 1);
}

// A negative Freq runs the phase backwards: the clock moves, so it is
// reported streaming and never sleeps.
TEST_F(ClockTest, NegativeRateRunsAndStaysAwake) {
    auto inst = Opened(-0.2f);
    const auto out = Collect(*inst, 3000, {kClock, kImpulse});
    EXPECT_FALSE(Edges(out[0]).empty());
    EXPECT_EQ(inst->statuses.back(), (StatusReport{0, kImpulse, PS_STREAMING}));
    EXPECT_TRUE(inst->sleeps.empty());
}

// Stopped with cycle starts counted, a lower Cycles fires the impulse at
// its event: Impulse streams on that sample and is static from the next.
TEST_F(ClockTest, ImpulseFromALowerCyclesWhileStoppedIsReportedAfterIt) {
    auto inst = Opened(1.0f); // 10 Hz: cycle starts every 4410 samples, one impulse in 16
    for (int b = 0; b < 13; ++b) inst->Run(1024);
    Fill(*inst, kFreq, 0.0f);
    inst->QueueStatus(kFreq, PS_CHANGED, inst->clock());
    inst->Run(1024);
    const uint32_t at = inst->clock();
    Fill(*inst, kCycles, 0.2f); // 2, below the 3 cycle starts counted
    inst->QueueStatus(kCycles, PS_CHANGED, at);
    inst->ClearLog();
    inst->Run(1024);
    EXPECT_EQ(inst->buffer(kImpulse)[0], 0.5f);
    EXPECT_EQ(inst->buffer(kImpulse)[1], 0.0f);
    EXPECT_EQ(inst->statuses, (std::vector<StatusReport>{{at, kClock, PS_CHANGED},
                                                         {at, kImpulse, PS_STREAMING},
                                                         {at + 1, kImpulse, PS_CHANGED}}));
}

TEST_F(ClockTest, ResetOnlyAtAStatusEvent) {
    auto inst = Opened(4.41f, 0.1f);
    float *reset = inst->buffer(kReset);
    std::fill(reset + 300, reset + 1024, 1.0f); // high from 300, no event yet
    inst->QueueStatus(kReset, PS_STREAMING, 400);
    inst->QueueStatus(kReset, PS_STREAMING, 600); // Reset was high at 400: no restart
    inst->Run(1024);
    const float *impulse = inst->buffer(kImpulse);
    const float *clock = inst->buffer(kClock);
    std::vector<size_t> got;
    for (size_t k = 0; k < 1024; ++k)
        if (impulse[k] != 0.0f) got.push_back(k);
    EXPECT_EQ(got, (std::vector<size_t>{0, 400}));
    // The phase starts again at 400: the half cycle ends 2^31 / inc later.
    const uint32_t inc = 4294967; // trunc(4.41f * 973915.5)
    const size_t fall = 400 + ((uint64_t{1} << 31) + inc - 1) / inc;
    EXPECT_EQ(clock[fall - 1], 0.5f);
    EXPECT_EQ(clock[fall], -0.5f);
}

TEST_F(ClockTest, ModeSwitchKeepsThePhase) {
    auto inst = Opened(1.0f); // 10 Hz
    inst->QueueValue(kMode, 1, 2000);
    const auto out = Collect(*inst, 20000, {kClock});
    const uint64_t hz = 973915, bpm = 16231; // increments at Freq 1.0
    const uint64_t phase = (2000 * hz) % (uint64_t{1} << 32);
    ASSERT_LT(phase, uint64_t{1} << 31);
    const size_t fall = 2000 + static_cast<size_t>(((uint64_t{1} << 31) - phase + bpm - 1) / bpm);
    const auto edges = Edges(out[0]);
    // Before the switch: one full cycle of 10 Hz is about 4410 samples, so
    // 2000 samples in the first half cycle (2205) with no edge.
    ASSERT_FALSE(edges.empty());
    EXPECT_EQ(edges[0], fall);
}

TEST_F(ClockTest, HostileRatesStayDefined) {
    for (float f : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                    -1e30f, 1e30f}) {
        auto inst = Opened(f, std::numeric_limits<float>::quiet_NaN());
        const auto out = Collect(*inst, 2048, {kClock, kImpulse});
        for (float v : out[0]) ASSERT_TRUE(v == 0.5f || v == -0.5f);
    }
}

// The piece loop jumps from cycle start to cycle start; the plain
// sample-by-sample rule must give the same outputs for any rate, any
// Cycles and any split of the blocks into pieces.
TEST_F(ClockTest, MatchesTheSampleBySampleRule) {
    std::mt19937 rng(20261222);
    for (int32_t block : {1, 7, 64, 1000}) {
        auto inst = Opened(0.0f);
        std::vector<uint32_t> events;
        for (int i = 0; i < 40; ++i) events.push_back(static_cast<uint32_t>(rng() % 20000));
        std::sort(events.begin(), events.end());
        for (uint32_t t : events) inst->QueueStatus(kCycles, PS_CHANGED, t);
        // Freq and Cycles change every 300 samples, across the whole range.
        auto freq_at = [](uint32_t t) {
            return static_cast<float>((t / 300 * 2654435761u) % 44100) / 10.0f;
        };
        auto cycles_at = [](uint32_t t) {
            return static_cast<float>((t / 300 * 40503u) % 33) / 10.0f;
        };
        std::vector<float> clock, impulse;
        uint32_t phase = 0, count = 0xFFFFFFFEu, inc = 0, n_cycles = 0;
        const float scale = 973915.5f;
        size_t next_event = 0;
        for (uint32_t t0 = 0; t0 < 20000; t0 += static_cast<uint32_t>(block)) {
            const int32_t n = std::min<int32_t>(block, static_cast<int32_t>(20000 - t0));
            for (int32_t k = 0; k < n; ++k) {
                inst->buffer(kFreq)[k] = freq_at(t0 + static_cast<uint32_t>(k));
                inst->buffer(kCycles)[k] = cycles_at(t0 + static_cast<uint32_t>(k));
            }
            inst->Run(n);
            for (int32_t k = 0; k < n; ++k) {
                const uint32_t t = t0 + static_cast<uint32_t>(k);
                bool piece_start = k == 0;
                while (next_event < events.size() && events[next_event] == t)
                    piece_start = true, ++next_event;
                if (piece_start) {
                    inc = static_cast<uint32_t>(
                        static_cast<int64_t>(static_cast<double>(freq_at(t)) * scale));
                    n_cycles = static_cast<uint32_t>(
                        static_cast<int64_t>(static_cast<double>(cycles_at(t)) * 10.0 + 0.5));
                }
                if (phase < inc) ++count;
                const float want_impulse = count >= n_cycles ? 0.5f : 0.0f;
                if (count >= n_cycles) count = 0;
                const float want_clock = phase < 0x80000000u ? 0.5f : -0.5f;
                phase += inc;
                ASSERT_EQ(inst->buffer(kImpulse)[k], want_impulse)
                    << "impulse @" << t << " block " << block;
                ASSERT_EQ(inst->buffer(kClock)[k], want_clock)
                    << "clock @" << t << " block " << block;
            }
        }
    }
}

TEST_F(ClockTest, EventsForPinsBeyondTheDeclarationsAreHarmless) {
    wb::host::InstanceOptions o;
    o.extra_pins = 3; // revision 2 makes them, but nothing stands for them
    auto inst = Make(*lib, o);
    inst->Open();
    for (int pin = 6; pin < 9; ++pin) inst->QueueValue(pin, 5, 0);
    inst->Run(64);
    EXPECT_EQ(inst->pin_count(), 9);
}
