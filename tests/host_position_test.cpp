// Host position through the host, with crafted transport records.
#include "support.h"
#include "host_position/pins.h"

#include <cmath>

using namespace wb::test;
using wb::host::Instance;
using wb::host::StatusReport;

namespace {

using namespace wb::host_position_pins;

WBTimeInfo Record(double ppq, double tempo = 120.0, int32_t num = 4, int32_t den = 4,
                  bool playing = true) {
    WBTimeInfo t{};
    t.ppqPos = ppq;
    t.tempo = tempo;
    t.timeSigNumerator = num;
    t.timeSigDenominator = den;
    t.samplePos = ppq * 60.0 / (tempo > 0 ? tempo : 120.0) * 44100.0;
    t.flags = playing ? WB_TIME_PLAYING : 0;
    return t;
}

class HostPositionTest : public testing::Test {
protected:
    void SetUp() override { lib = Load(PluginPath("host_position")); }
    std::unique_ptr<Instance> Opened(const WBTimeInfo *info, int16_t offset = 0, int16_t mode = 0,
                                     std::initializer_list<int> unconnected = {}) {
        auto inst = Make(*lib);
        for (int pin = kPlayStatus; pin <= kTime; ++pin) inst->SetConnected(pin, true);
        for (int pin : unconnected) inst->SetConnected(pin, false);
        inst->SetValue(kBarStartOffset, offset);
        inst->SetValue(kBeatOutputMode, mode);
        inst->SetTimeInfo(info);
        inst->Open();
        return inst;
    }
    std::unique_ptr<wb::host::Library> lib;
};

} // namespace

TEST_F(HostPositionTest, BarAndBeat) {
    struct Case {
        WBTimeInfo t;
        int16_t offset, mode;
        float bar, beat;
    };
    const Case cases[] = {
        {Record(4.0), 0, 0, 0.2f, 0.5f},
        {Record(4.0), 0, 1, 0.2f, 0.1f},
        {Record(3.0, 120, 6, 8), 0, 1, 0.2f, 0.1f},
        {Record(3.0, 120, 6, 8), 0, 0, 0.2f, 0.7f},
        {Record(0.0), -1, 0, 0.0f, static_cast<float>(-4 * 0.1 + 0.1)},
        {Record(0.0), -1, 1, 0.0f, 0.1f},
        {Record(5.5), 2, 1, 0.4f, 0.2f},
    };
    for (const Case &c : cases) {
        auto inst = Opened(&c.t, c.offset, c.mode);
        inst->Run(64);
        EXPECT_EQ(inst->buffer(kBar)[10], c.bar)
            << c.t.ppqPos << " offset " << c.offset << " mode " << c.mode;
        EXPECT_EQ(inst->buffer(kBeat)[10], c.beat)
            << c.t.ppqPos << " offset " << c.offset << " mode " << c.mode;
        EXPECT_EQ(inst->buffer(kPlayStatus)[10], 1.0f);
        EXPECT_EQ(inst->buffer(kTempo)[10], 12.0f);
    }
}

TEST_F(HostPositionTest, TempoZeroCountsAs120AndStatusesAreReported) {
    WBTimeInfo t = Record(0.0, 0.0);
    auto inst = Opened(&t);
    EXPECT_EQ(inst->statuses, (std::vector<StatusReport>{{0, kTime, PS_STREAMING},
                                                         {0, kBeatFraction, PS_STREAMING}}));
    inst->ClearLog();
    inst->Run(32);
    EXPECT_EQ(inst->buffer(kTempo)[0], 12.0f);
    EXPECT_EQ(inst->statuses, (std::vector<StatusReport>{{0, kTempo, PS_CHANGED},
                                                         {0, kPlayStatus, PS_CHANGED},
                                                         {0, kBeat, PS_CHANGED},
                                                         {0, kBar, PS_CHANGED}}));
    // Nothing changes: no more reports, and the module never sleeps.
    inst->ClearLog();
    inst->Run(32);
    EXPECT_TRUE(inst->statuses.empty());
    EXPECT_TRUE(inst->sleeps.empty());
}

TEST_F(HostPositionTest, StoppedTransportHoldsTimeAndFraction) {
    WBTimeInfo t = Record(2.5, 120, 4, 4, false);
    auto inst = Opened(&t);
    inst->Run(64);
    EXPECT_EQ(inst->buffer(kPlayStatus)[0], 0.0f);
    for (int k = 1; k < 64; ++k) {
        ASSERT_EQ(inst->buffer(kBeatFraction)[k], inst->buffer(kBeatFraction)[0]);
        ASSERT_EQ(inst->buffer(kTime)[k], inst->buffer(kTime)[0]);
    }
    EXPECT_FLOAT_EQ(inst->buffer(kBeatFraction)[0], 0.05f);
}

TEST_F(HostPositionTest, UnconnectedOutputsAreLeftAlone) {
    WBTimeInfo t = Record(8.0);
    auto inst = Opened(&t, 0, 0, {kBar, kBeatFraction});
    inst->Run(64);
    for (const auto &r : inst->statuses) {
        EXPECT_NE(r.pin, kBar);
        EXPECT_NE(r.pin, kBeatFraction);
    }
    EXPECT_EQ(inst->buffer(kBar)[5], 0.0f) << "the first block holds the value from Open";
    std::fill(inst->buffer(kBeatFraction), inst->buffer(kBeatFraction) + 64, 7.0f);
    t = Record(12.0);
    inst->SetConnected(kBar, true); // not noticed until the next Open
    inst->Run(64);
    EXPECT_EQ(inst->buffer(kBeatFraction)[5], 7.0f);
    for (const auto &r : inst->statuses) EXPECT_NE(r.pin, kBar);
}

TEST_F(HostPositionTest, NoRecordKeepsTheLastValues) {
    auto inst = Opened(nullptr);
    inst->Run(16);
    EXPECT_EQ(inst->buffer(kPlayStatus)[0], -100.0f);
    WBTimeInfo t = Record(4.0);
    inst->SetTimeInfo(&t);
    inst->Run(16);
    const float time = inst->buffer(kTime)[15];
    inst->SetTimeInfo(nullptr);
    inst->Run(16);
    EXPECT_EQ(inst->buffer(kBeat)[0], 0.5f);
    EXPECT_GT(inst->buffer(kTime)[0], time) << "time runs on at the last slope";
}

TEST_F(HostPositionTest, FractionIsContinuousAcrossBlocks) {
    auto lib2 = Load(PluginPath("host_position"));
    for (auto [tempo, num, den] :
         {std::tuple{120.0, 4, 4}, std::tuple{97.0, 6, 8}, std::tuple{180.0, 3, 2}}) {
        wb::host::Patch patch(44100.0f, 256);
        const int hp = patch.Add(*lib2, "pos");
        for (int pin = kPlayStatus; pin <= kTime; ++pin) patch.MarkConnected(hp, pin);
        wb::host::Transport tr;
        tr.tempo = tempo;
        tr.numerator = num;
        tr.denominator = den;
        patch.EnableTransport(tr);
        patch.Open();
        std::vector<float> frac, time;
        patch.Run(44100, [&](int32_t n) {
            const float *f = patch.instance(hp).buffer(kBeatFraction);
            const float *s = patch.instance(hp).buffer(kTime);
            frac.insert(frac.end(), f, f + n);
            time.insert(time.end(), s, s + n);
        });
        const double step = tempo * den / (240.0 * 44100.0) * 0.1;
        for (size_t k = 1; k < frac.size(); ++k) {
            double d = frac[k] - frac[k - 1];
            if (d < -0.05) d += 0.1; // a new beat starts
            ASSERT_NEAR(d, step, 1e-6) << "sample " << k << " tempo " << tempo;
        }
        EXPECT_NEAR(time.back(), 44099.0 / 44100.0 * 0.1, 1e-6);
    }
}

TEST_F(HostPositionTest, HostileRecordsStayDefined) {
    const double inf = std::numeric_limits<double>::infinity();
    const WBTimeInfo records[] = {
        Record(1e300),
        Record(-1e300),
        Record(std::nan(""), std::nan("")),
        Record(4.0, -120, -3, -8),
        Record(inf, inf, INT32_MAX, INT32_MAX),
        Record(1e10, 1e308, INT32_MIN, 1),
    };
    const WBTimeInfo normal = Record(5.5);
    for (const WBTimeInfo &t : records) {
        for (int16_t offset : {int16_t{-4}, int16_t{4}, int16_t{-32768}}) {
            WBTimeInfo record = t;
            auto inst = Opened(&record, offset, 1);
            inst->Run(64);
            inst->Run(64);
            // A position outside the 32-bit range truncates to INT32_MIN, as the
            // hardware's conversion gives, and the offset is added in wrapping
            // 32-bit arithmetic; bar and beat follow from that number.
            const double beat_pos =
                (t.timeSigDenominator == 0 ? 4 : t.timeSigDenominator) * t.ppqPos * 0.25;
            const int32_t num = t.timeSigNumerator == 0 ? 4 : t.timeSigNumerator;
            if (!(std::floor(beat_pos) >= -2147483648.0 && std::floor(beat_pos) < 2147483648.0)) {
                const auto number = static_cast<int32_t>(static_cast<uint32_t>(INT32_MIN) +
                                                         static_cast<uint32_t>(offset) *
                                                             static_cast<uint32_t>(num));
                const double bar = std::floor(static_cast<double>(number) / num);
                EXPECT_EQ(inst->buffer(kBeat)[63],
                          static_cast<float>((number - bar * num) * 0.1 + 0.1))
                    << t.ppqPos << " offset " << offset;
                EXPECT_EQ(inst->buffer(kBar)[63], static_cast<float>(bar * 0.1 + 0.1))
                    << t.ppqPos << " offset " << offset;
            }
            // A sound record afterwards gives what a fresh instance gives.
            record = normal;
            inst->Run(64);
            WBTimeInfo fresh_record = normal;
            auto fresh = Opened(&fresh_record, offset, 1);
            fresh->Run(64);
            for (int pin : {kPlayStatus, kTempo, kBar, kBeat})
                EXPECT_EQ(inst->buffer(pin)[63], fresh->buffer(pin)[63])
                    << "pin " << pin << " after " << t.ppqPos;
            EXPECT_TRUE(std::isfinite(inst->buffer(kBeatFraction)[63])) << "after " << t.ppqPos;
        }
    }
}

// An instance whose first call starts inside the host's block (opened at
// clock 1000, blocks of 32 from 992) reads the transport at that call: its
// outputs and statuses come from its first sample on, and the record it is
// given describes that sample.
TEST_F(HostPositionTest, FirstCallInsideABlockReadsTheTransport) {
    WBTimeInfo t = Record(4.0, 90.0);
    auto inst = Make(*lib);
    for (int pin = kPlayStatus; pin <= kTime; ++pin) inst->SetConnected(pin, true);
    inst->SetTimeInfo(&t);
    inst->SetClock(1000);
    inst->Open();
    inst->ClearLog();
    inst->SetBlockStart(992);
    inst->ProcessPiece(8, 24);
    const float *play = inst->buffer(kPlayStatus), *tempo = inst->buffer(kTempo);
    for (int k = 8; k < 32; ++k) {
        ASSERT_EQ(play[k], 1.0f) << "sample " << k;
        ASSERT_EQ(tempo[k], 9.0f) << "sample " << k;
        ASSERT_EQ(inst->buffer(kBar)[k], 0.2f) << "sample " << k;
        ASSERT_EQ(inst->buffer(kBeat)[k], 0.5f) << "sample " << k;
    }
    EXPECT_EQ(inst->statuses, (std::vector<StatusReport>{{1000, kTempo, PS_CHANGED},
                                                         {1000, kPlayStatus, PS_CHANGED},
                                                         {1000, kBeat, PS_CHANGED},
                                                         {1000, kBar, PS_CHANGED}}));
    // The record moved on by the 8 samples before the call.
    EXPECT_FLOAT_EQ(inst->buffer(kTime)[8], static_cast<float>((t.samplePos + 8) / 44100.0 * 0.1));
    const double beat_inc = 90.0 / 60.0 / 44100.0;
    EXPECT_NEAR(inst->buffer(kBeatFraction)[8], 8 * beat_inc * 0.1, 1e-9);
}
