// The HAHDSR envelope through the host.  The sample rate is 1 Hz and the
// Time Scaler 0.01 (display 0.10), so a time pin's stream value is its
// length in samples exactly.
#include "support.h"
#include "envelope_hahdsr/pins.h"

#include <cmath>
#include <random>

using namespace wb::test;
using wb::host::Instance;
using wb::host::StatusReport;

namespace {

using namespace wb::envelope_hahdsr_pins;

struct Env {
    float hold1 = 0, attack = 0, hold2 = 0, decay = 0, sustain = 1, release = 0, volume = 1;
    float scaler = 0.01f;
    int16_t contour = 0, retrigger = 0, fast_gate = 0;
    int32_t gate_status = PS_STREAMING, volume_status = PS_CHANGED, sustain_status = PS_CHANGED;
};

class EnvelopeTest : public testing::Test {
protected:
    void SetUp() override { lib = Load(PluginPath("envelope_hahdsr")); }

    std::unique_ptr<Instance> Opened(const Env &e, int32_t block = 256) {
        wb::host::InstanceOptions o;
        o.sample_rate = 1.0f;
        o.block_size = block;
        auto inst = Make(*lib, o);
        const std::pair<int, float> constants[] = {
            {kHold1, e.hold1},   {kAttack, e.attack},     {kHold2, e.hold2},
            {kDecay, e.decay},   {kSustain, e.sustain},   {kRelease, e.release},
            {kVolume, e.volume}, {kTimeScaler, e.scaler}, {kGate, 0.0f}};
        for (auto [pin, v] : constants) std::fill(inst->buffer(pin), inst->buffer(pin) + block, v);
        inst->SetValue(kRetriggerMode, e.retrigger);
        inst->SetValue(kFastGate, e.fast_gate);
        inst->Open();
        inst->QueueStatus(kGate, e.gate_status, 0);
        inst->QueueStatus(kVolume, e.volume_status, 0);
        inst->QueueStatus(kSustain, e.sustain_status, 0);
        inst->QueueValue(kRetriggerMode, e.retrigger, 0);
        inst->QueueValue(kFastGate, e.fast_gate, 0);
        inst->QueueValue(kContour, e.contour, 0);
        return inst;
    }

    // Runs the gate pattern (1 high, 0 low) and answers the output.
    static std::vector<float> Play(Instance &inst, const std::vector<float> &gate) {
        std::vector<float> out;
        size_t at = 0;
        while (at < gate.size()) {
            const size_t n =
                std::min<size_t>(gate.size() - at, static_cast<size_t>(inst.block_size()));
            std::copy_n(gate.begin() + static_cast<std::ptrdiff_t>(at), n, inst.buffer(kGate));
            inst.Run(static_cast<int32_t>(n));
            out.insert(out.end(), inst.buffer(kOut), inst.buffer(kOut) + n);
            at += n;
        }
        return out;
    }

    static std::vector<float> Gate(std::initializer_list<std::pair<int, float>> runs) {
        std::vector<float> g;
        for (auto [n, v] : runs) g.insert(g.end(), static_cast<size_t>(n), v);
        return g;
    }

    std::unique_ptr<wb::host::Library> lib;
};

using F = std::vector<float>;

void ExpectNear(const F &got, const F &want, float tolerance, const char *what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t k = 0; k < got.size(); ++k)
        EXPECT_NEAR(got[k], want[k], tolerance) << what << " sample " << k;
}

} // namespace

TEST_F(EnvelopeTest, AllTimesZeroPassesFourStagesOnOneSample) {
    Env e;
    e.sustain = 0.5f;
    e.volume = 0.8f;
    e.gate_status = PS_CHANGED;
    auto inst = Opened(e);
    const F out = Play(*inst, Gate({{2, 0}, {3, 1}, {2, 0}}));
    EXPECT_EQ(out, (F{0, 0, 0.4f, 0.4f, 0.4f, 0, 0}));
    EXPECT_EQ(inst->statuses, (std::vector<StatusReport>{
                                  {0, kOut, PS_CHANGED}, // the opening release ends
                                  {2, kOut, PS_CHANGED},
                                  {2, kOut, PS_STREAMING}, // Hold1, Attack
                                  {2, kOut, PS_CHANGED},
                                  {2, kOut, PS_STREAMING}, // Hold2, Decay
                                  {2, kOut, PS_CHANGED},   // Sustain
                                  {5, kOut, PS_STREAMING},
                                  {5, kOut, PS_CHANGED}, // Release, Idle
                              }));
}

TEST_F(EnvelopeTest, HoldWritesWholeSamplesOnly) {
    struct Case {
        float hold1;
        size_t zeros;
    };
    for (const Case &c : {Case{0.5f, 0}, Case{3.0f, 3}, Case{-2.0f, 0}, Case{3.9f, 3}}) {
        Env e;
        e.hold1 = c.hold1;
        auto inst = Opened(e);
        const F out = Play(*inst, Gate({{8, 1}}));
        F want(8, 1.0f);
        std::fill_n(want.begin(), c.zeros, 0.0f);
        EXPECT_EQ(out, want) << "Hold1 " << c.hold1;
    }
}

TEST_F(EnvelopeTest, AttackRampsAndTheLastStepBelongsToHold2) {
    Env e;
    e.attack = 4;
    e.hold2 = 2;
    e.decay = 2;
    e.sustain = 0.5f;
    e.volume = 0.8f;
    auto inst = Opened(e);
    const F out = Play(*inst, Gate({{9, 1}}));
    // Attack 0.25 0.5 0.75; Hold2 writes the volume twice; Decay 0.75;
    // Sustain 0.5.
    EXPECT_EQ(out, (F{0.2f, 0.4f, 0.6f, 0.8f, 0.8f, 0.75f * 0.8f, 0.4f, 0.4f, 0.4f}));
}

TEST_F(EnvelopeTest, GateLowDuringAttackReleasesFromTheLevelReached) {
    Env e;
    e.attack = 5;
    e.release = 6;
    auto inst = Opened(e);
    const F out = Play(*inst, Gate({{3, 1}, {7, 0}}));
    ExpectNear(out, F{0.2f, 0.4f, 0.6f, 0.5f, 0.4f, 0.3f, 0.2f, 0.1f, 0.0f, 0.0f}, 1e-6f,
               "release");
}

TEST_F(EnvelopeTest, ReleaseFromLevelZeroEndsAtOnce) {
    Env e;
    e.hold1 = 10;
    e.release = 10;
    auto inst = Opened(e);
    const F out = Play(*inst, Gate({{3, 1}, {2, 0}}));
    EXPECT_EQ(out, (F{0, 0, 0, 0, 0}));
    EXPECT_EQ(inst->statuses.back(), (StatusReport{3, kOut, PS_CHANGED}));
    EXPECT_EQ(inst->statuses[inst->statuses.size() - 2], (StatusReport{3, kOut, PS_STREAMING}));
}

TEST_F(EnvelopeTest, RetriggerRestartsOrPicksUp) {
    for (int16_t mode : {int16_t{0}, int16_t{1}}) {
        Env e;
        e.attack = 4;
        e.release = 4;
        e.hold1 = 2;
        e.retrigger = mode;
        auto inst = Opened(e);
        const F out = Play(*inst, Gate({{8, 1}, {2, 0}, {5, 1}}));
        // Hold1 2, attack 0.25 0.5 0.75, sustain 1 1 1; release 0.75 0.5.
        F want{0, 0, 0.25f, 0.5f, 0.75f, 1, 1, 1, 0.75f, 0.5f};
        if (mode == 0)
            want.insert(want.end(), {0, 0, 0.25f, 0.5f, 0.75f});
        else
            want.insert(want.end(), {0.5f, 0.5f, 0.75f, 1, 1}); // slope 1/4 from 0.5
        EXPECT_EQ(out, want) << "mode " << mode;
    }
}

TEST_F(EnvelopeTest, TimeScalerScalesEveryLength) {
    struct Case {
        float scaler;
        size_t zeros;
    };
    for (const Case &c : {Case{0.005f, 3}, Case{0.01f, 6}, Case{0.02f, 12}, Case{0.0f, 0}}) {
        Env e;
        e.hold1 = 6;
        e.scaler = c.scaler;
        auto inst = Opened(e);
        const F out = Play(*inst, Gate({{16, 1}}));
        F want(16, 1.0f);
        std::fill_n(want.begin(), c.zeros, 0.0f);
        EXPECT_EQ(out, want) << "scaler " << c.scaler;
    }
}

TEST_F(EnvelopeTest, TimesAreReadAtTheCallsFirstSample) {
    Env e;
    e.hold1 = 2;
    auto inst = Opened(e);
    std::fill(inst->buffer(kHold1) + 1, inst->buffer(kHold1) + 256, 50.0f);
    const F out = Play(*inst, Gate({{4, 1}}));
    EXPECT_EQ(out, (F{0, 0, 1, 1}));
}

TEST_F(EnvelopeTest, ContourTable) {
    // Attack of 4 from 0 writes A(0.25), A(0.5), A(0.75); Hold2 writes the
    // volume; a release of 4 from 1 writes D(0.75), D(0.5), D(0.25); Idle 0.
    struct Case {
        int16_t contour;
        F attack;
        F decay;
    };
    const Case cases[] = {
        {0, {0.25f, 0.5f, 0.75f}, {0.75f, 0.5f, 0.25f}},
        {1, {0.0625f, 0.25f, 0.5625f}, {0.5625f, 0.25f, 0.0625f}},
        {2, {0.4375f, 0.75f, 0.9375f}, {0.9375f, 0.75f, 0.4375f}},
        {3, {0.00390625f, 0.0625f, 0.31640625f}, {0.31640625f, 0.0625f, 0.00390625f}},
        {4, {0.133975f, 0.292893f, 0.5f}, {0.5f, 0.292893f, 0.133975f}},
        {5, {0.5f, 0.707107f, 0.866025f}, {0.866025f, 0.707107f, 0.5f}},
        {6, {0.017949f, 0.085786f, 0.25f}, {0.25f, 0.085786f, 0.017949f}},
        {7, {0.375f, 0.5f, 0.625f}, {0.625f, 0.5f, 0.375f}},
        {8, {0.125f, 0.5f, 0.875f}, {0.875f, 0.5f, 0.125f}},
        {9, {0.4375f, 0.5f, 0.5625f}, {0.5625f, 0.5f, 0.4375f}},
        {10, {0.25f, 0.5f, 0.75f}, {0.5625f, 0.25f, 0.0625f}},
        {11, {0.00390625f, 0.0625f, 0.31640625f}, {0.5625f, 0.25f, 0.0625f}},
        {12, {0.4375f, 0.75f, 0.9375f}, {0.5625f, 0.25f, 0.0625f}},
        {13, {0.25f, 0.5f, 0.75f}, {0.75f, 0.5f, 0.25f}}, // outside the list: Linear
    };
    for (const Case &c : cases) {
        Env e;
        e.attack = 4;
        e.hold2 = 100;
        e.release = 4;
        e.volume = 0.5f;
        e.contour = c.contour;
        auto inst = Opened(e);
        const F out = Play(*inst, Gate({{6, 1}, {6, 0}}));
        F want;
        for (float a : c.attack) want.push_back(a * 0.5f);
        want.insert(want.end(), {0.5f, 0.5f, 0.5f});
        for (float d : c.decay) want.push_back(d * 0.5f);
        want.insert(want.end(), {0, 0, 0});
        ExpectNear(out, want, 1e-6f, ("contour " + std::to_string(c.contour)).c_str());
        EXPECT_EQ(out[3], 0.5f) << "Hold2 writes the volume exactly";
        EXPECT_EQ(out[11], 0.0f);
    }
}

TEST_F(EnvelopeTest, SustainIsShapedLikeTheDecay) {
    Env e;
    e.sustain = 0.25f;
    e.contour = 5; // Inv.Root
    auto inst = Opened(e);
    EXPECT_EQ(Play(*inst, Gate({{2, 1}})), (F{0.5f, 0.5f}));
}

TEST_F(EnvelopeTest, CombinedContoursConvertWithoutAJump) {
    // Lin+Exp: the gate falls at attack level 0.36; the release continues
    // from the decay level 0.6 (shape 0.36) and falls linearly in L.
    {
        Env e;
        e.attack = 25; // 0.04 a sample: 0.36 after 9
        e.release = 6;
        e.contour = 10;
        auto inst = Opened(e);
        const F out = Play(*inst, Gate({{9, 1}, {3, 0}}));
        EXPECT_NEAR(out[8], 0.36f, 1e-6f);
        ExpectNear(F(out.begin() + 9, out.end()), F{0.25f, 0.16f, 0.09f}, 1e-6f, "Lin+Exp release");
    }
    // Exp2+Exp: PickUp during a release at 0.6 holds 0.36, then attacks from
    // sqrt(0.6) with slope 1/4.
    {
        Env e;
        e.hold1 = 2;
        e.attack = 8;
        e.release = 10;
        e.contour = 11;
        e.retrigger = 1;
        auto inst = Opened(e);
        // Hold1 2, attack 7 samples, sustain at 1; release 4 samples down
        // to 0.6; Hold1 2; the attack.
        const F out = Play(*inst, Gate({{12, 1}, {4, 0}, {3, 1}}));
        EXPECT_NEAR(out[15], 0.36f, 1e-6f);
        EXPECT_NEAR(out[16], 0.36f, 1e-6f);
        EXPECT_NEAR(out[17], 0.36f, 1e-6f);
        const float a = std::sqrt(0.6f) + 0.125f;
        EXPECT_NEAR(out[18], (a * a) * (a * a), 1e-5f);
    }
    // I.Exp+Exp: the gate falls at attack level 0.5 (written 0.75); the
    // release continues from sqrt(0.75), whose decay shape is 0.75.
    {
        Env e;
        e.attack = 4;
        e.release = 4;
        e.contour = 12;
        auto inst = Opened(e);
        const F out = Play(*inst, Gate({{2, 1}, {2, 0}}));
        EXPECT_EQ(out[0], 0.4375f) << "a ReStart attack begins at 0";
        EXPECT_EQ(out[1], 0.75f);
        const float l = std::sqrt(0.75f) * 0.75f;
        EXPECT_NEAR(out[2], l * l, 1e-6f);
    }
}

TEST_F(EnvelopeTest, ContourChoiceRestartsTheEnvelope) {
    Env e;
    e.attack = 4;
    e.retrigger = 1;
    auto inst = Opened(e);
    Play(*inst, Gate({{6, 1}}));
    inst->QueueValue(kContour, 0, inst->clock()); // the same one again
    const F out = Play(*inst, Gate({{3, 1}}));
    EXPECT_EQ(out, (F{0.25f, 0.5f, 0.75f})) << "level cleared first, under PickUp too";
    inst->QueueValue(kContour, 1, inst->clock());
    EXPECT_EQ(Play(*inst, Gate({{2, 0}})), (F{0, 0}));
}

TEST_F(EnvelopeTest, VolumeAndGateEdges) {
    Env e;
    e.volume = -1.0f;
    e.sustain = 0.5f;
    auto inst = Opened(e);
    F gate = Gate({{2, 1}});
    gate.push_back(-0.0f); // low
    EXPECT_EQ(Play(*inst, gate), (F{-0.5f, -0.5f, 0.0f}));
}

TEST_F(EnvelopeTest, SleepsOneBlockAfterSettling) {
    Env e;
    e.gate_status = PS_CHANGED;
    auto inst = Opened(e, 64);
    Play(*inst, Gate({{10, 0}, {54, 1}})); // settles in Sustain in this call
    EXPECT_TRUE(inst->sleeps.empty());
    Play(*inst, Gate({{63, 1}}));
    EXPECT_TRUE(inst->sleeps.empty());
    Play(*inst, Gate({{1, 1}}));
    EXPECT_EQ(inst->sleeps, std::vector<uint32_t>{127});
    // A streaming gate keeps it awake.
    Env s;
    auto awake = Opened(s, 64);
    Play(*awake, Gate({{10, 0}, {500, 1}}));
    EXPECT_TRUE(awake->sleeps.empty());
}

TEST_F(EnvelopeTest, NotificationsReportAtTheirClock) {
    Env e;
    e.hold2 = 100;
    auto inst = Opened(e);
    Play(*inst, Gate({{5, 1}}));
    inst->ClearLog();
    inst->QueueStatus(kVolume, PS_STREAMING, 7);
    inst->QueueStatus(kVolume, PS_CHANGED, 9);
    inst->QueueStatus(kSustain, PS_STREAMING, 10); // not in Sustain: nothing
    Play(*inst, Gate({{10, 1}}));
    EXPECT_EQ(inst->statuses,
              (std::vector<StatusReport>{{7, kOut, PS_STREAMING}, {9, kOut, PS_CHANGED}}));
}

TEST_F(EnvelopeTest, FastGateReportsOnce) {
    Env e;
    e.attack = 3;
    e.release = 2;
    e.fast_gate = 1;
    auto inst = Opened(e);
    Play(*inst, Gate({{4, 0}, {6, 1}, {4, 0}, {3, 1}, {5, 0}}));
    // The notification, then each trigger from Idle; the release's end
    // (at 11) reports nothing.
    EXPECT_EQ(inst->statuses,
              (std::vector<StatusReport>{
                  {0, kOut, PS_STREAMING}, {4, kOut, PS_STREAMING}, {14, kOut, PS_STREAMING}}));
    EXPECT_TRUE(inst->sleeps.empty());
}

TEST_F(EnvelopeTest, HostileInputsStayDefined) {
    const float nan = std::numeric_limits<float>::quiet_NaN(),
                inf = std::numeric_limits<float>::infinity();
    for (float v : {nan, inf, -inf, -5.0f, 1e30f, -1e-40f}) {
        for (int16_t contour = 0; contour <= 12; ++contour) {
            Env e;
            e.hold1 = e.attack = e.hold2 = e.decay = e.release = v;
            e.sustain = v;
            e.volume = v;
            e.scaler = v;
            e.contour = contour;
            auto inst = Opened(e, 1);
            std::vector<float> gate;
            for (int k = 0; k < 64; ++k) gate.push_back(k % 7 < 4 ? (k % 3 ? 1.0f : v) : 0.0f);
            const F out = Play(*inst, gate);
            // Finite inputs the arithmetic cannot overflow give finite outputs.
            if (std::isfinite(v) && std::fabs(v) < 1e3f) {
                for (size_t k = 0; k < out.size(); ++k)
                    ASSERT_TRUE(std::isfinite(out[k]))
                        << v << " contour " << contour << " at " << k;
            }
        }
    }
}

// What the stage rules make of non-finite and huge values, exactly, and an
// envelope that still settles and sleeps afterwards.
TEST_F(EnvelopeTest, NonFiniteTimesFollowTheStageRules) {
    const float nan = std::numeric_limits<float>::quiet_NaN(),
                inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char *what;
        Env env;
        float high;
        float after;
    };
    Env hold_nan, attack_inf, attack_nan, volume_nan, huge_times;
    hold_nan.hold1 = nan;      // the counter never falls below 0: Hold1 holds level 0
    attack_inf.attack = inf;   // increment 1 / inf = 0: the level stays at 0
    attack_nan.attack = nan;   // increment NaN: the level is NaN until the gate falls
    volume_nan.volume = nan;   // every written sample is the shape times NaN
    huge_times.attack = 1e30f; // an increment of 1e-30 a sample: 0 + 1e-30 ...
    huge_times.release = 1e30f;
    const Case cases[] = {
        {"Hold1 NaN", hold_nan, 0.0f, 0.0f},
        {"Attack inf", attack_inf, 0.0f, 0.0f},
        {"Attack NaN", attack_nan, nan, 0.0f},
        {"Volume NaN", volume_nan, nan,
         0.0f}, // a release of length 0 goes straight to Idle, which writes 0
    };
    for (const Case &c : cases) {
        auto inst = Opened(c.env, 16);
        const F out = Play(*inst, Gate({{40, 1}, {100, 0}}));
        for (size_t k = 1; k < 40; ++k) {
            if (std::isnan(c.high)) {
                ASSERT_TRUE(std::isnan(out[k])) << c.what << " at " << k;
            } else {
                ASSERT_EQ(out[k], c.high) << c.what << " at " << k;
            }
        }
        for (size_t k = 40; k < out.size(); ++k)
            ASSERT_EQ(out[k], c.after) << c.what << " at " << k;
        // Once the gate is reported static, the settled envelope sleeps.
        inst->QueueStatus(kGate, PS_CHANGED, inst->clock());
        Play(*inst, F(64, 0.0f));
        EXPECT_FALSE(inst->sleeps.empty()) << c.what << ": settled at 0, it sleeps";
        ASSERT_FALSE(inst->statuses.empty());
        for (size_t i = 1; i < inst->statuses.size(); ++i)
            EXPECT_LE(inst->statuses[i - 1].clock, inst->statuses[i].clock)
                << c.what << ": reports in clock order";
    }
    // A positive NaN gate has its sign bit clear and is not zero: high.
    Env plain;
    auto inst = Opened(plain, 16);
    const F out = Play(*inst, F{0, nan, nan, 0, -nan, 0});
    EXPECT_EQ(out, (F{0, 1, 1, 0, 0, 0})) << "NaN opens the gate, -NaN does not";
    // Huge times ramp imperceptibly but stay finite and exact: 1e-30 a sample.
    auto slow = Opened(huge_times, 16);
    const F ramp = Play(*slow, Gate({{4, 1}, {4, 0}}));
    EXPECT_EQ(ramp[0], 1.0f / 1e30f) << "the first attack step";
    EXPECT_EQ(ramp[1], ramp[0] + ramp[0]);
    for (float v : ramp) EXPECT_TRUE(std::isfinite(v));
}

TEST_F(EnvelopeTest, RootsOfNegativeArgumentsAreZero) {
    Env e;
    e.sustain = 1.5f; // beyond the top: 1 - L < 0
    e.contour = 4;    // Root
    auto inst = Opened(e);
    EXPECT_EQ(Play(*inst, Gate({{2, 1}})), (F{1.0f, 1.0f}));
    Env n;
    n.sustain = -0.25f; // below zero: sqrt(L) of a negative level
    n.contour = 5;      // Inv.Root
    auto inv = Opened(n);
    EXPECT_EQ(Play(*inv, Gate({{2, 1}})), (F{0.0f, 0.0f}));
}

// Sustain ends at the sample the gate falls, wherever that lies within a
// large block (the sustain loop takes the gate 64 samples at a time), with
// the sustain and volume streaming: the same output, sample for sample, as
// an envelope called one sample at a time.
TEST_F(EnvelopeTest, SustainEndsExactlyWhereTheGateFalls) {
    for (int16_t contour : {int16_t{0}, int16_t{1}, int16_t{12}}) {
        for (int fall : {0, 1, 15, 16, 63, 64, 65, 127, 128, 200, 511, 1000, 1023}) {
            Env e;
            e.attack = 3;
            e.decay = 5;
            e.release = 40;
            e.contour = contour;
            e.sustain_status = e.volume_status = PS_STREAMING;
            auto big = Opened(e, 1024), one = Opened(e, 1);
            // Into Sustain in the first block, then a block whose gate falls at `fall`.
            std::vector<float> gate(2048, 1.0f), sustain(2048), volume(2048);
            for (size_t k = 0; k < gate.size(); ++k) {
                sustain[k] = 0.3f + 0.2f * std::sin(0.01f * static_cast<float>(k));
                volume[k] = 0.9f - 0.3f * std::cos(0.013f * static_cast<float>(k));
            }
            std::fill(gate.begin() + 1024 + fall, gate.end(), 0.0f);
            std::vector<float> a, b;
            for (size_t at = 0; at < gate.size(); at += 1024) {
                std::copy_n(gate.begin() + static_cast<std::ptrdiff_t>(at), 1024,
                            big->buffer(kGate));
                std::copy_n(sustain.begin() + static_cast<std::ptrdiff_t>(at), 1024,
                            big->buffer(kSustain));
                std::copy_n(volume.begin() + static_cast<std::ptrdiff_t>(at), 1024,
                            big->buffer(kVolume));
                big->Run(1024);
                a.insert(a.end(), big->buffer(kOut), big->buffer(kOut) + 1024);
            }
            for (size_t k = 0; k < gate.size(); ++k) {
                one->buffer(kGate)[0] = gate[k];
                one->buffer(kSustain)[0] = sustain[k];
                one->buffer(kVolume)[0] = volume[k];
                one->Run(1);
                b.push_back(one->buffer(kOut)[0]);
            }
            for (size_t k = 0; k < a.size(); ++k)
                ASSERT_EQ(Bits(a[k]), Bits(b[k]))
                    << "contour " << contour << ", gate falls at " << fall << ": sample " << k;
            if (fall + 2 < 1024) {
                EXPECT_NE(a[1024 + static_cast<size_t>(fall) + 1],
                          a[1024 + static_cast<size_t>(fall) + 2])
                    << "releasing";
            }
        }
    }
}

// Random gates against every contour: ramps cut by the gate and ramps that
// reach their ends land on every sample of a block and of the ramps' inner
// steps, and every block size gives the samples that blocks of 1 give.
TEST_F(EnvelopeTest, RandomGatesGiveTheSameSamplesInAnyBlockSize) {
    std::mt19937 rng(7);
    std::vector<float> gate, sustain, volume;
    for (float v = 0.0f; gate.size() < 6000; v = v != 0.0f ? 0.0f : 1.0f)
        gate.insert(gate.end(), 1 + rng() % 150, v);
    for (size_t k = 0; k < gate.size(); ++k) {
        sustain.push_back(0.4f + 0.3f * std::sin(0.003f * static_cast<float>(k)));
        volume.push_back(0.9f - 0.2f * std::cos(0.011f * static_cast<float>(k)));
    }
    for (int16_t contour = 0; contour <= 12; ++contour) {
        for (int16_t retrigger : {int16_t{0}, int16_t{1}}) {
            const Env e{.hold1 = 3,
                        .attack = 37,
                        .hold2 = 5,
                        .decay = 23,
                        .release = 41,
                        .contour = contour,
                        .retrigger = retrigger,
                        .volume_status = PS_STREAMING,
                        .sustain_status = PS_STREAMING};
            std::vector<float> want;
            for (int32_t block : {1, 1024, 97}) {
                auto inst = Opened(e, block);
                std::vector<float> got;
                for (size_t at = 0; at < gate.size(); at += static_cast<size_t>(block)) {
                    const size_t n = std::min(gate.size() - at, static_cast<size_t>(block));
                    const auto from = static_cast<std::ptrdiff_t>(at);
                    std::copy_n(gate.begin() + from, n, inst->buffer(kGate));
                    std::copy_n(sustain.begin() + from, n, inst->buffer(kSustain));
                    std::copy_n(volume.begin() + from, n, inst->buffer(kVolume));
                    inst->Run(static_cast<int32_t>(n));
                    got.insert(got.end(), inst->buffer(kOut), inst->buffer(kOut) + n);
                }
                if (block == 1) {
                    want = got;
                    continue;
                }
                for (size_t k = 0; k < got.size(); ++k)
                    ASSERT_EQ(Bits(got[k]), Bits(want[k]))
                        << "contour " << contour << ", retrigger " << retrigger << ", block "
                        << block << ": sample " << k;
            }
        }
    }
}
