// The panner through the host.
#include "support.h"
#include "panner/pins.h"

using namespace wb::test;
using wb::host::Instance;
using wb::host::StatusReport;

namespace {

using namespace wb::panner_pins;

class PannerTest : public testing::Test {
protected:
    void SetUp() override { lib = Load(PluginPath("panner")); }
    // An opened panner with constant buffers and the given statuses, run
    // for one block of n samples.
    std::unique_ptr<Instance> Run(int16_t pan_mode, int16_t volume_mode, float x, float v, float p,
                                  bool pan_streams = false, int32_t n = 16) {
        auto inst = Make(*lib);
        Fill(*inst, kAudioIn, x);
        Fill(*inst, kVolume, v);
        Fill(*inst, kPan, p);
        inst->Open();
        inst->QueueStatus(kAudioIn, PS_STREAMING, 0);
        inst->QueueStatus(kVolume, PS_CHANGED, 0);
        inst->QueueStatus(kPan, pan_streams ? PS_STREAMING : PS_CHANGED, 0);
        inst->QueueValue(kPanMode, pan_mode, 0);
        inst->QueueValue(kVolumeMode, volume_mode, 0);
        inst->Run(n);
        return inst;
    }
    static void Fill(Instance &inst, int pin, float v) {
        std::fill(inst.buffer(pin), inst.buffer(pin) + inst.block_size(), v);
    }
    std::unique_ptr<wb::host::Library> lib;
};

} // namespace

TEST_F(PannerTest, PanLawTable) {
    struct Case {
        int16_t mode;
        float p;
        float left, right;
    };
    const Case cases[] = {
        {0, 0.0f, 0.5f, 0.5f},         {1, 0.0f, 0.75f, 0.75f},
        {2, 0.0f, 1.0f, 1.0f},         {3, 0.0f, 1.0f, 1.0f},
        {4, 0.0f, 1.0f, 1.0f},         {0, -0.25f, 0.75f, 0.25f},
        {1, -0.25f, 0.9375f, 0.4375f}, {2, -0.25f, 1.0f, 0.5f},
        {3, -0.25f, 1.0f, 0.25f},      {4, -0.25f, 1.0f, 0.75f},
        {0, -0.5f, 1.0f, 0.0f},        {1, -0.5f, 1.0f, 0.0f},
        {2, -0.5f, 1.0f, 0.0f},        {3, -0.5f, 1.0f, 0.0f},
        {4, -0.5f, 1.0f, 0.0f},        {0, 0.5f, 0.0f, 1.0f},
        {1, 0.5f, 0.0f, 1.0f},         {2, 0.5f, 0.0f, 1.0f},
        {3, 0.5f, 0.0f, 1.0f},         {4, 0.5f, 0.0f, 1.0f},
        {0, 1.0f, -0.5f, 1.5f}, // no clamping
    };
    for (const Case &c : cases) {
        for (bool per_sample : {false, true}) {
            auto inst = Run(c.mode, 0, 1.0f, 1.0f, c.p, per_sample);
            EXPECT_EQ(inst->buffer(kLeft)[7], c.left)
                << "mode " << c.mode << " P " << c.p << " per-sample " << per_sample;
            EXPECT_EQ(inst->buffer(kRight)[7], c.right)
                << "mode " << c.mode << " P " << c.p << " per-sample " << per_sample;
        }
    }
}

TEST_F(PannerTest, VolumeLaws) {
    struct Case {
        int16_t volume_mode;
        float v;
        float left;
    };
    for (const Case &c : {Case{0, -1.0f, -0.5f}, Case{1, -1.0f, 0.5f}, Case{1, 0.5f, 0.125f},
                          Case{0, 0.5f, 0.25f}}) {
        auto inst = Run(0, c.volume_mode, 1.0f, c.v, 0.0f);
        EXPECT_EQ(inst->buffer(kLeft)[0], c.left) << c.volume_mode << " " << c.v;
        EXPECT_EQ(inst->buffer(kRight)[0], c.left) << c.volume_mode << " " << c.v;
    }
}

TEST_F(PannerTest, ArithmeticIsDoubleUntilStored) {
    const float x = 0.1f, v = 0.3f, p = 0.123f;
    auto inst = Run(0, 1, x, v, p, true);
    const double c = (static_cast<double>(v) * v) * x;
    const double r = (static_cast<double>(p) + 0.5) * c;
    EXPECT_EQ(inst->buffer(kRight)[3], static_cast<float>(r));
    EXPECT_EQ(inst->buffer(kLeft)[3], static_cast<float>(c - r));
    auto block = Run(1, 0, x, v, p, false);
    const double d = static_cast<double>(p) + 0.5;
    EXPECT_EQ(block->buffer(kLeft)[3], static_cast<float>(x * (((1.0 - d) + d * (1.0 - d)) * v)));
}

TEST_F(PannerTest, BlockVariantForStaticPanAndVolume) {
    auto inst = Make(*lib);
    Fill(*inst, kAudioIn, 1.0f);
    Fill(*inst, kVolume, 1.0f);
    Fill(*inst, kPan, 0.0f);
    std::fill(inst->buffer(kPan) + 8, inst->buffer(kPan) + 16, -0.5f); // not announced
    inst->Open();
    inst->QueueStatus(kAudioIn, PS_STREAMING, 0);
    inst->QueueStatus(kVolume, PS_CHANGED, 0);
    inst->QueueValue(kPanMode, 0, 0);
    inst->Run(16);
    EXPECT_EQ(inst->buffer(kLeft)[12], 0.5f) << "gains from the call's first sample";
    EXPECT_EQ(inst->statuses.back(), (StatusReport{0, kRight, PS_STREAMING}));
    EXPECT_TRUE(inst->sleeps.empty());
    // Pan streaming: gains per sample.
    inst->QueueStatus(kPan, PS_STREAMING, 16);
    inst->Run(16);
    EXPECT_EQ(inst->buffer(kLeft)[12], 1.0f);
}

TEST_F(PannerTest, SilentInputSettlesAndSleeps) {
    for (int pin : {kAudioIn, kVolume}) {
        auto inst = Make(*lib);
        Fill(*inst, kAudioIn, 1.0f);
        Fill(*inst, kVolume, 1.0f);
        Fill(*inst, pin, 0.0f);
        inst->Open();
        inst->QueueStatus(kPan, PS_STREAMING, 0);
        inst->QueueStatus(pin, PS_CHANGED, 0);
        inst->QueueValue(kPanMode, 1, 0);
        inst->Run(1000);
        EXPECT_EQ(inst->statuses.back(), (StatusReport{0, kRight, PS_CHANGED}));
        EXPECT_TRUE(inst->sleeps.empty());
        inst->Run(24);
        EXPECT_EQ(inst->sleeps, std::vector<uint32_t>{1000}) << "after one block of samples";
    }
}

TEST_F(PannerTest, ModeOutsideTheListKeepsTheLaw) {
    auto inst = Run(2, 0, 1.0f, 1.0f, -0.25f); // Peak1
    const int changes = inst->CountCalls(HC_PROCESS_FUNCTION_CHANGED);
    inst->QueueValue(kPanMode, 7, inst->clock());
    inst->Run(16);
    EXPECT_EQ(inst->CountCalls(HC_PROCESS_FUNCTION_CHANGED), changes);
    EXPECT_EQ(inst->buffer(kRight)[0], 0.5f);
}

TEST_F(PannerTest, NothingIsWrittenBeforeAModeEvent) {
    auto inst = Make(*lib);
    Fill(*inst, kAudioIn, 1.0f);
    Fill(*inst, kLeft, 9.0f);
    inst->Open();
    inst->QueueStatus(kAudioIn, PS_STREAMING, 0);
    inst->Run(16);
    EXPECT_EQ(inst->buffer(kLeft)[0], 9.0f);
}
