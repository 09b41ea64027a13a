// The envelope's stage machine driven directly: which stage entries it
// reports at which sample, and the levels it carries, for the rules a host
// run shows only through the output.
#include "envelope_hahdsr/stages.h"

#include <gtest/gtest.h>
#include <utility>
#include <vector>

namespace {

using namespace wb::envelope;

using Reports = std::vector<std::pair<int32_t, int32_t>>; // (sample, status)

// One call's buffers; times are in samples (the rate factor and the time
// scaler are 1).
struct Call {
    static constexpr int32_t kN = 32;
    std::vector<float> gate = std::vector<float>(kN, 1.0f), volume = std::vector<float>(kN, 0.5f),
                       sustain = std::vector<float>(kN, 0.25f), out = std::vector<float>(kN, -9.0f);
    float hold1 = 0, attack = 0, hold2 = 0, decay = 0, release = 0, scaler = 1.0f;
    StageSettings settings{false, false, false, false};
    Reports reports;

    template <class C = Uniform<Linear>>
    StageState Run(StageState state, int32_t n = kN) {
        const StageIo io{gate.data(), volume.data(), sustain.data(), &hold1,  &attack,
                         &hold2,      &decay,        &release,       &scaler, out.data()};
        auto report = [this](int32_t k, int32_t status) {
            reports.emplace_back(k, status);
            return true;
        };
        Stages<C, decltype(report)> stages(io, 0, 1.0f, state, settings, report);
        stages.Run(n);
        return stages.State();
    }
};

StageState Idle() { return {0.0f, 0.0f, 0.0f, ES_IDLE}; }

TEST(EnvelopeStages, ZeroLengthStagesAllPassOnOneSample) {
    Call c;
    const StageState s = c.Run(Idle());
    const Reports want{{0, PS_CHANGED},   // Hold1, from Idle
                       {0, PS_STREAMING}, // Attack
                       {0, PS_CHANGED},   // Hold2
                       {0, PS_STREAMING}, // Decay
                       {0, PS_CHANGED}};  // Sustain
    EXPECT_EQ(c.reports, want);
    EXPECT_EQ(s.stage, ES_SUSTAIN);
    EXPECT_EQ(c.out[0], 0.25f * 0.5f); // the sample that passed them all is Sustain's
}

TEST(EnvelopeStages, HoldsAndRampsTakeTheirLengthsInSamples) {
    Call c;
    c.hold1 = 2;
    c.attack = 4;
    c.hold2 = 1;
    const StageState s = c.Run(Idle(), 12);
    // Hold1 holds level 0 for 2 samples, Attack climbs 1/4 a sample and
    // reaches 1 on its fourth, Hold2 holds 1 for one sample, Decay (length
    // 0) drops to Sustain at once.
    const float want[] = {0, 0, 0.25f, 0.5f, 0.75f, 1, 0.25f, 0.25f};
    for (int k = 0; k < 8; ++k) EXPECT_EQ(c.out[static_cast<size_t>(k)], want[k] * 0.5f) << k;
    const Reports reports{
        {0, PS_CHANGED}, {2, PS_STREAMING}, {5, PS_CHANGED}, {6, PS_STREAMING}, {6, PS_CHANGED}};
    EXPECT_EQ(c.reports, reports);
    EXPECT_EQ(s.stage, ES_SUSTAIN);
}

TEST(EnvelopeStages, RetriggerRestartsOrPicksUpTheLevel) {
    for (const bool pick_up : {false, true}) {
        SCOPED_TRACE(pick_up ? "PickUp" : "ReStart");
        Call c;
        c.settings.pick_up = pick_up;
        c.hold1 = 3;
        const StageState s = c.Run({0.6f, -0.01f, 100.0f, ES_RELEASE}, 2);
        EXPECT_EQ(s.stage, ES_HOLD1);
        EXPECT_EQ(s.level, pick_up ? 0.6f : 0.0f);
        EXPECT_EQ(c.out[0], (pick_up ? 0.6f : 0.0f) * 0.5f);
        EXPECT_EQ(c.reports, (Reports{{0, PS_CHANGED}}));
    }
}

TEST(EnvelopeStages, FastGateReportsOnlyTheFirstTrigger) {
    Call c;
    c.settings.fast_gate = true;
    c.gate[20] = 0.0f; // a release, and the gate high again after it
    c.release = 4;
    c.Run(Idle());
    EXPECT_EQ(c.reports, (Reports{{0, PS_STREAMING}}));
}

TEST(EnvelopeStages, ReleaseFromAnAttackConvertsToTheDecayContour) {
    // Lin+Exp attacks linearly and decays as L^2: leaving the attack at
    // level 0.25, the release starts from sqrt(0.25) so the output does
    // not jump (0.25 on the attack shape, 0.5^2 on the decay shape).
    Call c;
    c.attack = 8;
    c.release = 10;
    c.gate[2] = 0.0f;
    c.gate[3] = 0.0f;
    const StageState s = c.Run<LinExp>(Idle(), 4);
    EXPECT_EQ(c.out[1], 0.25f * 0.5f);
    const float start = 0.5f, step = -(start / 10.0f);
    EXPECT_EQ(c.out[2], (start + step) * (start + step) * 0.5f);
    EXPECT_EQ(s.stage, ES_RELEASE);
    EXPECT_EQ(c.reports.back(), std::make_pair(2, static_cast<int32_t>(PS_STREAMING)));
}

} // namespace
