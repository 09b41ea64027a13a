// The file player through the host, on files the tests write.  Where a test
// needs to see when the player reads the disk, it rewrites the file while
// playing: frames served from the window (or carried into it) keep the old
// values, frames read afterwards show the new ones.
#include "support.h"
#include "file_player/pins.h"

#include <sys/stat.h>
#include <unistd.h>
#include "wav_fixture.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <winioctl.h>
#endif

#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

using namespace wb::test;
using namespace wb::test::wav;
using wb::host::Instance;

namespace {

using namespace wb::file_player_pins;

constexpr size_t kDataOffset = 44; // RIFF header + fmt chunk + data header

float S16(int v) { return static_cast<float>(static_cast<int16_t>(v)) * (1.0f / 32766.0f); }

struct Settings {
    int16_t direction = 0, repeat = 0, use_file_loop = 0, rewind_mode = 0, gate_mode = 0;
    float gate = 1.0f, pitch = 0.5f, start = 0.0f, end = 1.0f, file_pos = 0.0f;
    int32_t block = 256;
    float rate = 44100.0f;
};

class FilePlayerTest : public testing::Test {
protected:
    void SetUp() override { lib = Load(PluginPath("file_player")); }

    std::unique_ptr<Instance> Opened(const std::string &path, const Settings &s = {}) {
        wb::host::InstanceOptions o;
        o.block_size = s.block;
        o.sample_rate = s.rate;
        auto inst = Make(*lib, o);
        const std::pair<int, float> constants[] = {{kGate, s.gate},          {kRewind, 0.0f},
                                                   {kFilePosIn, s.file_pos}, {kStartAdj, s.start},
                                                   {kEndAdj, s.end},         {kPitch, s.pitch}};
        for (auto [pin, v] : constants)
            std::fill(inst->buffer(pin), inst->buffer(pin) + s.block, v);
        const std::pair<int, int16_t> enums[] = {{kDirection, s.direction},
                                                 {kRepeat, s.repeat},
                                                 {kUseFileLoop, s.use_file_loop},
                                                 {kRewindMode, s.rewind_mode},
                                                 {kGateMode, s.gate_mode}};
        for (auto [pin, v] : enums) inst->SetValue(pin, v);
        inst->SetFileName(kWaveFile, path);
        inst->Open();
        for (auto [pin, v] : enums) inst->QueueValue(pin, v, 0);
        inst->QueueStatus(kGate, PS_STREAMING, 0);
        inst->QueueStatus(kWaveFile, PS_CHANGED, 0);
        return inst;
    }

    // Runs n samples; answers Output L (or another output).
    static std::vector<float> Run(Instance &inst, int64_t n, int pin = kOutL) {
        return Collect(inst, n, {pin})[0];
    }

    std::unique_ptr<wb::host::Library> lib;
};

} // namespace

TEST_F(FilePlayerTest, PlaysForwardFrameExactAndReadsAt0_1023_2046) {
    auto a = [](int i) { return i % 10000 - 5000; };
    auto b = [](int i) { return 7000 - i % 10000; };
    auto c = [](int i) { return (i * 3) % 20000 - 10000; };
    TempFile file(Ramp16(3000, 1, 44100, a));
    auto inst = Opened(file.path());
    auto out = Run(*inst, 256); // first read: 1024 frames at 0
    file.Overwrite(kDataOffset, Pcm16([&] {
                       std::vector<int16_t> s;
                       for (int i = 0; i < 3000; ++i) s.push_back(static_cast<int16_t>(b(i)));
                       return s;
                   }()));
    auto more = Run(*inst, 1100 - 256); // read of 1023 at 1023, frame 1023 carried
    out.insert(out.end(), more.begin(), more.end());
    file.Overwrite(kDataOffset, Pcm16([&] {
                       std::vector<int16_t> s;
                       for (int i = 0; i < 3000; ++i) s.push_back(static_cast<int16_t>(c(i)));
                       return s;
                   }()));
    more = Run(*inst, 3100 - 1100);
    out.insert(out.end(), more.begin(), more.end());
    for (int k = 0; k < 3100; ++k) {
        int want;
        if (k <= 1023)
            want = a(k);
        else if (k <= 2046)
            want = b(k);
        else if (k < 3000)
            want = c(k);
        else
            want = 0; // past the end point: stopped
        ASSERT_EQ(out[static_cast<size_t>(k)], k < 3000 ? S16(want) : 0.0f) << "sample " << k;
    }
}

TEST_F(FilePlayerTest, PlaysBackwardAndReadsAt3978_2955) {
    auto a = [](int i) { return i - 5000; };
    auto b = [](int i) { return 12000 - i; };
    TempFile file(Ramp16(5001, 2, 44100, a));
    Settings s;
    s.direction = 1;
    auto inst = Opened(file.path(), s);
    inst->buffer(kRewind)[0] = 1.0f; // a rewind in Full mode, reversed: to the end point 5000
    auto out = Run(*inst, 256);
    std::fill(inst->buffer(kRewind), inst->buffer(kRewind) + 256, 0.0f);
    std::vector<int16_t> pattern;
    for (int i = 0; i < 5001; ++i)
        pattern.insert(pattern.end(), {static_cast<int16_t>(b(i)), static_cast<int16_t>(-b(i))});
    file.Overwrite(kDataOffset, Pcm16(pattern));
    auto more = Run(*inst, 2000 - 256);
    out.insert(out.end(), more.begin(), more.end());
    for (int k = 0; k < 2000; ++k) {
        const int frame = 5000 - k;
        const int want = frame >= 3978 ? a(frame) : b(frame);
        ASSERT_EQ(out[static_cast<size_t>(k)], S16(want)) << "sample " << k << " frame " << frame;
    }
    EXPECT_EQ(inst->buffer(kOutR)[100], -inst->buffer(kOutL)[100]);
}

TEST_F(FilePlayerTest, PitchAndRateSetTheStep) {
    auto ramp = [](int i) { return i; };
    struct Case {
        float pitch;
        uint32_t file_rate;
        double step;
    };
    for (const Case &c :
         {Case{0.5f, 44100, 1.0}, Case{0.6f, 44100, 2.0}, Case{0.4f, 44100, 0.5},
          Case{0.5f, 22050, 0.5}, Case{1.5f, 44100, 1.0}, Case{std::nanf(""), 44100, 1.0}}) {
        TempFile file(Ramp16(8000, 1, c.file_rate, ramp));
        Settings s;
        s.pitch = c.pitch;
        auto inst = Opened(file.path(), s);
        // A pitch outside the table (or not a number) keeps the initial step 1.
        const auto pos = Run(*inst, 1000, kFilePosOut);
        const double per_sample = (pos[999] - pos[899]) / 100.0 * 7999.0;
        EXPECT_NEAR(per_sample, c.step, 0.01) << "pitch " << c.pitch << " rate " << c.file_rate;
    }
}

TEST_F(FilePlayerTest, PlayLengthShowsTheSpanInMilliseconds) {
    TempFile file(Ramp16(44100, 1, 44100, [](int) { return 0; }));
    auto inst = Opened(file.path());
    const auto length = Run(*inst, 16, kPlayLength);
    EXPECT_NEAR(length[15], 99.9977, 1e-3);
    TempFile half(Ramp16(22050, 1, 22050, [](int) { return 0; }));
    auto slow = Opened(half.path());
    EXPECT_NEAR(Run(*slow, 16, kPlayLength)[15], 100.0 * 22049 / 22050, 1e-3) << "its own duration";
}

TEST_F(FilePlayerTest, RepeatWrapsAndSoftensTheSeam) {
    const Bytes loop = Smpl(1000, 5000);
    TempFile file(Ramp16(8000, 1, 44100, [](int) { return 16383; }, {{"smpl", loop}}));
    const float v = S16(16383);
    Settings s;
    s.repeat = 1;
    s.use_file_loop = 1;
    auto inst = Opened(file.path(), s);
    const auto out = Run(*inst, 9000);
    EXPECT_EQ(out[0], v * 0.75f); // frame 0: distance 0 from the file's start
    EXPECT_EQ(out[500], v * 0.875f);
    EXPECT_EQ(out[2000], v);                             // far from both bounds
    EXPECT_EQ(out[4500], v * 0.875f);                    // 500 frames before the loop end
    EXPECT_EQ(out[5000], v);                             // wrapped to frame 1000: distance 1000
    EXPECT_EQ(out[5500], v * 0.875f);                    // frame 1500, 500 after the loop start
    EXPECT_EQ(out[8999], v * (0.75f + 0.00025f * 1.0f)); // frame 4999

    // Without the file's loop: between the start and end points; reaching
    // the end point (7999) wraps to frame 0 on that very sample.
    Settings plain = s;
    plain.use_file_loop = 0;
    auto other = Opened(file.path(), plain);
    const auto out2 = Run(*other, 9000);
    EXPECT_EQ(out2[7998], v * (0.75f + 0.00025f * 1.0f));
    EXPECT_EQ(out2[7999], v * 0.75f) << "wrapped to frame 0";
    EXPECT_EQ(out2[8000], v * (0.75f + 0.00025f * 1.0f));
    // Repeat off never scales.
    auto once = Opened(file.path());
    EXPECT_EQ(Run(*once, 10)[0], v);
}

TEST_F(FilePlayerTest, ReverseRepeatWrapsToTheLoopEnd) {
    TempFile file(Ramp16(3000, 1, 44100, [](int i) { return i; }));
    Settings s;
    s.repeat = 1;
    s.direction = 1;
    auto inst = Opened(file.path(), s);
    const auto pos = Run(*inst, 8, kFilePosOut);
    // From frame 0 in reverse: at the start point already, so it wraps to the
    // end point (2999) and steps down; File Pos shows the next position.
    EXPECT_FLOAT_EQ(pos[0], 2998.0f / 2999.0f);
    EXPECT_FLOAT_EQ(pos[1], 2997.0f / 2999.0f);
}

TEST_F(FilePlayerTest, GateModesAndRewind) {
    TempFile file(Ramp16(4000, 1, 44100, [](int i) { return i; }));
    // Off/On: play while the gate is on.
    Settings s;
    auto inst = Opened(file.path(), s);
    float *gate = inst->buffer(kGate);
    std::fill(gate + 10, gate + 20, 0.0f);
    const auto out = Run(*inst, 30);
    EXPECT_EQ(out[9], S16(9));
    EXPECT_EQ(out[15], 0.0f);
    EXPECT_EQ(out[20], S16(10)) << "resumes where it stopped";
    // Trigger: a held gate does not retrigger; only a rise from 0 starts.
    Settings t;
    t.gate_mode = 1;
    t.gate = 0.0f;
    auto trig = Opened(file.path(), t);
    gate = trig->buffer(kGate);
    gate[5] = 1.0f;                       // rise: start
    std::fill(gate + 6, gate + 30, 0.0f); // low again: keeps playing
    trig->buffer(kRewind)[20] = 0.5f;     // rewind to the start point
    // Inputs that move within a block stream, as a host says of them.
    trig->QueueStatus(kRewind, PS_STREAMING, 0);
    const auto tout = Run(*trig, 30);
    EXPECT_EQ(tout[4], 0.0f);
    EXPECT_EQ(tout[5], S16(0));
    EXPECT_EQ(tout[19], S16(14));
    EXPECT_EQ(tout[20], S16(0));
    // Rewind Mode File Pos: to the File Pos point.
    Settings r;
    r.rewind_mode = 1;
    auto rw = Opened(file.path(), r);
    Run(*rw, 10);
    std::fill(rw->buffer(kFilePosIn), rw->buffer(kFilePosIn) + 256, 0.5f);
    rw->buffer(kRewind)[0] = 1.0f;
    rw->QueueStatus(kFilePosIn, PS_CHANGED, rw->clock());
    rw->QueueStatus(kRewind, PS_STREAMING, rw->clock());
    const auto rout = Run(*rw, 4, kFilePosOut);
    EXPECT_NEAR(rout[1], 0.5f, 1e-3f);
}

TEST_F(FilePlayerTest, FilePosMovesDirectionReversesAndAFileChangeStops) {
    TempFile file(Ramp16(4000, 1, 44100, [](int i) { return i; }));
    auto inst = Opened(file.path());
    Run(*inst, 100);
    std::fill(inst->buffer(kFilePosIn), inst->buffer(kFilePosIn) + 256, 0.5f);
    auto out = Run(*inst, 10);
    EXPECT_EQ(out[0], 0.0f) << "the move costs one silent sample";
    EXPECT_NEAR(out[1], (1999.5f) / 32766.0f, 1e-7f) << "frame 3999 x 0.5, interpolated";
    inst->QueueValue(kDirection, 1, inst->clock());
    out = Run(*inst, 3);
    EXPECT_LT(out[2], out[1]) << "reversed at once";
    EXPECT_LT(out[1], out[0]);
    // A file change stops and goes to frame 0; Off/On with the gate on plays on.
    TempFile other(Ramp16(500, 1, 44100, [](int i) { return -i; }));
    inst->SetFileName(kWaveFile, other.path());
    inst->QueueStatus(kWaveFile, PS_CHANGED, inst->clock());
    inst->QueueValue(kDirection, 0, inst->clock());
    out = Run(*inst, 3);
    EXPECT_EQ(out[0], S16(0));
    EXPECT_EQ(out[1], S16(-1));
}

TEST_F(FilePlayerTest, SilenceSleepsAfterBlockPlus1000) {
    Settings s;
    s.gate = 0.0f;
    auto inst = Opened("/nonexistent.wav", s);
    inst->QueueStatus(kGate, PS_CHANGED, 0);
    const auto out = Run(*inst, 256 * 5);
    for (float v : out) ASSERT_EQ(v, 0.0f);
    ASSERT_EQ(inst->sleeps.size(), 1u);
    EXPECT_EQ(inst->sleeps[0], 256u * 4) << "the block end after 256 + 1000 silent samples";
    int changed = 0;
    for (const auto &r : inst->statuses) changed += r.status == PS_CHANGED;
    EXPECT_EQ(changed, 4);
}

// Silent but playing (a position rewound to before the file's start moves
// on towards it), or with a signal input streaming, the player's outputs
// still move: it does not call them static or sleep.
TEST_F(FilePlayerTest, SilenceWhileThePositionMovesDoesNotSleep) {
    TempFile file(Ramp16(3000, 2, 44100, [](int i) { return i % 1000 + 1; }));
    for (bool streaming : {false, true}) {
        Settings s;
        s.repeat = 1;
        s.rewind_mode = 1;
        s.file_pos = -0.9f;
        auto inst = Opened(file.path(), s);
        std::fill(inst->buffer(kRewind), inst->buffer(kRewind) + s.block, 1.0f);
        inst->QueueStatus(kRewind, PS_CHANGED, 0);
        inst->QueueStatus(kGate, PS_CHANGED, 0);
        if (streaming) inst->QueueStatus(kPitch, PS_STREAMING, 0);
        const auto pos = Run(*inst, 256 * 8, kFilePosOut);
        EXPECT_TRUE(inst->sleeps.empty()) << "streaming " << streaming;
        EXPECT_NE(pos[2000], pos[1500]) << "the position moves on";
        for (const auto &r : inst->statuses) EXPECT_NE(r.status, PS_CHANGED) << "at " << r.clock;
    }
}

TEST_F(FilePlayerTest, HostileInputsAndNames) {
    TempFile file(Ramp16(3000, 2, 44100, [](int i) { return i; }));
    const float bad[] = {std::nanf(""), std::numeric_limits<float>::infinity(), -1e30f, 1e30f};
    for (float v : bad) {
        for (int pin : {kFilePosIn, kStartAdj, kEndAdj, kPitch}) {
            for (int16_t repeat : {int16_t{0}, int16_t{1}}) {
                Settings s;
                s.repeat = repeat;
                s.block = 64;
                auto inst = Opened(file.path(), s);
                auto ref = Opened(file.path(), s);
                Run(*inst, 64);
                Run(*ref, 64);
                std::fill(inst->buffer(pin), inst->buffer(pin) + 64, v);
                inst->buffer(kRewind)[3] = 1.0f;
                ref->buffer(kRewind)[3] = 1.0f;
                inst->QueueStatus(pin, PS_CHANGED, inst->clock());
                inst->QueueStatus(kRewind, PS_STREAMING, inst->clock());
                ref->QueueStatus(kRewind, PS_STREAMING, ref->clock());
                const auto out = Collect(*inst, 256, {kOutL, kOutR, kFilePosOut, kPlayLength});
                const auto want = Collect(*ref, 256, {kOutL, kOutR, kFilePosOut, kPlayLength});
                if (pin == kFilePosIn && !std::isfinite(v)) {
                    // The position follows File Pos: not a number, or infinite, so
                    // outside the file: silence, and the position output says so.
                    // NaN differs from itself and moves the position at every
                    // sample; an infinity moves it once: with repeat on the next
                    // sample wraps it into the span, without, the rewind at
                    // sample 3 brings it back to the start.
                    const size_t outside = std::isnan(v) ? 256 : repeat ? 1 : 3;
                    for (size_t k = 0; k < outside; ++k) {
                        ASSERT_EQ(out[0][k], 0.0f) << v << " at " << k;
                        ASSERT_EQ(out[1][k], 0.0f) << v << " at " << k;
                        ASSERT_FALSE(std::isfinite(out[2][k])) << v << " at " << k;
                        if (std::isinf(v)) {
                            ASSERT_EQ(std::signbit(out[2][k]), std::signbit(v));
                        }
                    }
                    for (size_t k = outside; k < 256; ++k)
                        ASSERT_TRUE(std::isfinite(out[2][k])) << v << " at " << k;
                } else {
                    // The audio is file data times a gain: always finite.  The position
                    // and the play length are the inputs' arithmetic: finite for
                    // finite inputs.
                    for (size_t c = 0; c < out.size(); ++c)
                        for (float x : out[c])
                            ASSERT_TRUE(std::isfinite(x) || (c >= 2 && !std::isfinite(v)))
                                << "pin " << pin << " = " << v << " output " << c;
                }
                // A Pitch that is not finite or lies outside the table leaves the step as it was.
                if (pin == kPitch) {
                    EXPECT_EQ(out, want) << "Pitch " << v << " repeat " << repeat;
                }
                // Afterwards the gate closes and the rewinds stop, and the silent
                // player still goes to sleep.
                std::fill(inst->buffer(kGate), inst->buffer(kGate) + 64, 0.0f);
                std::fill(inst->buffer(kRewind), inst->buffer(kRewind) + 64, 0.0f);
                inst->QueueStatus(kGate, PS_CHANGED, inst->clock());
                inst->QueueStatus(kRewind, PS_CHANGED, inst->clock());
                Collect(*inst, 64 * 20, {kOutL});
                EXPECT_FALSE(inst->sleeps.empty()) << "pin " << pin << " = " << v;
            }
        }
    }
    // A name that fills all 300 bytes with no terminator.
    wb::host::InstanceOptions o;
    auto inst = Make(*lib, o);
    inst->SetFileName(kWaveFile, std::string(400, 'x'));
    inst->Open();
    inst->QueueStatus(kWaveFile, PS_CHANGED, 0);
    inst->Run(64);
}

// The file pin's change is handled where a host delivers events (in a real
// host, the audio thread): a FIFO, a folder or a device must neither block
// the open nor play.
#ifndef _WIN32 // FIFOs and devices are POSIX's
TEST_F(FilePlayerTest, OpensOnlyRegularFilesWithoutBlocking) {
    char dir[] = "/tmp/wbfifo_XXXXXX";
    ASSERT_TRUE(::mkdtemp(dir));
    const std::string fifo = std::string(dir) + "/pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    for (const std::string &path : {fifo, std::string(dir), std::string("/dev/zero")}) {
        Settings s;
        s.gate = 1.0f;
        auto inst = Opened(path, s);
        const auto out = Run(*inst, 1024);
        EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return v == 0.0f; })) << path;
    }
    ::unlink(fifo.c_str());
    ::rmdir(dir);
}
#endif

TEST_F(FilePlayerTest, DescriptionAndNoGui) {
    WBModuleProperties p;
    std::memset(&p, 0, sizeof p);
    EXPECT_EQ(lib->get_module_properties(1, &p), 0);
    EXPECT_EQ(p.sdk_version, 2230) << "written even for a bad index";
    EXPECT_EQ(lib->get_module_properties(0, &p), 1);
    EXPECT_STREQ(p.id, "morvenz Tapedeck2+ module ");
    EXPECT_EQ(std::string(p.about).rfind("RV Tapedeck2+ V1.1.2\n\n", 0), 0u);
    EXPECT_EQ(lib->make_module(0, 2, nullptr, nullptr), nullptr);
    auto inst = Make(*lib);
    WBPinProperties pin{};
    EXPECT_EQ(inst->Dispatch(MD_GET_PIN_PROPERTIES, 16, 0, &pin), 0);
    auto *d =
        reinterpret_cast<ProcessFunctionDescriptor *>(inst->Dispatch(MD_GET_PROCESS_FUNCTION));
    EXPECT_EQ(d->reference_size, static_cast<WBWord>(4 * sizeof(void *)));
    // No contract reports: an event at the wrong clock passes silently.
    WBEvent e{5, ET_PIN_STATUS, PS_CHANGED, 0, reinterpret_cast<void *>(intptr_t{0})};
    auto *rec = static_cast<WBModuleStruct *>(inst->record());
    EXPECT_EQ(CaptureStderr([&] { rec->event_function(rec->object, &e); }), "");
}

// Steady inputs take a shorter road through the window; a gate that
// alternates between two "on" values plays the same but never counts as
// steady, so both roads must write the same samples.
TEST_F(FilePlayerTest, SteadyAndChangingInputsPlayAlike) {
    std::vector<int16_t> noise;
    uint32_t x = 12345;
    for (int i = 0; i < 2 * 7000; ++i)
        noise.push_back(static_cast<int16_t>((x = x * 1664525u + 1013904223u) >> 16));
    // At 32 kHz the step is never a whole frame; at the host's rate and
    // Pitch 5 V it is exactly one.
    TempFile odd_rate(
        Riff({{"fmt ", Fmt(1, 2, 32000, 16)}, {"data", Pcm16(noise)}, {"smpl", Smpl(700, 5300)}}));
    TempFile host_rate(
        Riff({{"fmt ", Fmt(1, 2, 44100, 16)}, {"data", Pcm16(noise)}, {"smpl", Smpl(1200, 5900)}}));
    struct Case {
        int16_t direction, repeat, use_file_loop;
        float pitch;
        const TempFile *file;
        float start = 0.0f, end = 1.0f; // Start Adj, End Adj
        int16_t gate_mode = 0;
    };
    const Case cases[] = {
        {0, 0, 0, 0.5f, &odd_rate},
        {0, 1, 0, 0.53f, &odd_rate},
        {1, 1, 1, 0.47f, &odd_rate},
        {0, 1, 1, 0.61f, &odd_rate},
        {1, 0, 0, 0.5f, &odd_rate},
        {0, 0, 0, 0.5f, &host_rate},
        {1, 0, 0, 0.5f, &host_rate},
        {0, 1, 0, 0.5f, &host_rate},
        {1, 1, 0, 0.5f, &host_rate},
        {0, 1, 1, 0.5f, &host_rate},
        {1, 1, 1, 0.5f, &host_rate},
        // A span set by Start Adj and End Adj: repeating inside it, whole
        // frames and fractional steps, both ways; played once to its end.
        {0, 1, 0, 0.53f, &odd_rate, 0.1f, 0.6f},
        {1, 1, 0, 0.5f, &host_rate, 0.2f, 0.7f},
        {1, 1, 0, 0.44f, &odd_rate, 0.25f, 0.55f},
        {0, 0, 0, 0.5f, &host_rate, 0.3f, 0.5f},
        {1, 0, 0, 0.56f, &odd_rate, 0.2f, 0.45f},
        // Triggered: the gate starts play and no gate stops it.
        {0, 1, 0, 0.5f, &host_rate, 0.0f, 1.0f, 1},
        {1, 1, 1, 0.52f, &odd_rate, 0.0f, 1.0f, 1},
    };
    for (const Case &c : cases) {
        const TempFile &file = *c.file;
        Settings s;
        s.direction = c.direction;
        s.repeat = c.repeat;
        s.use_file_loop = c.use_file_loop;
        s.pitch = c.pitch;
        s.start = c.start;
        s.end = c.end;
        s.gate_mode = c.gate_mode;
        s.block = 97;
        auto steady = Opened(file.path(), s);
        auto changing = Opened(file.path(), s);
        // A third one called a sample at a time, which never takes a steady
        // path (repeating, so that it never falls silent and asleep).
        Settings one = s;
        one.block = 1;
        auto single = c.repeat ? Opened(file.path(), one) : nullptr;
        if (c.direction) {
            steady->buffer(kRewind)[0] = changing->buffer(kRewind)[0] = 1.0f;
            for (Instance *inst : {steady.get(), changing.get()})
                inst->QueueStatus(kRewind, PS_STREAMING, 0);
        }
        for (int block = 0; block < 200; ++block) {
            for (int k = 0; k < s.block; ++k) changing->buffer(kGate)[k] = k % 2 ? 2.0f : 1.0f;
            // From the second half on, Pitch steps once in each block, at a
            // different sample each time: the steady path must stop there.
            if (block >= 100) {
                const int at = (block * 37) % s.block;
                for (Instance *inst : {steady.get(), changing.get()})
                    if (block == 100) inst->QueueStatus(kPitch, PS_STREAMING, inst->clock());
                for (Instance *inst : {steady.get(), changing.get()})
                    for (int k = 0; k < s.block; ++k)
                        inst->buffer(kPitch)[k] = c.pitch + (k < at      ? 0.0f
                                                             : block % 2 ? 0.013f
                                                                         : -0.011f);
            }
            const auto a = Collect(*steady, s.block, {kOutL, kOutR, kFilePosOut, kPlayLength});
            const auto b = Collect(*changing, s.block, {kOutL, kOutR, kFilePosOut, kPlayLength});
            for (int k = 0; single && k < s.block; ++k) {
                single->buffer(kRewind)[0] = block == 0 && k == 0 && c.direction ? 1.0f : 0.0f;
                single->buffer(kPitch)[0] = steady->buffer(kPitch)[k];
                const auto one_sample = Collect(*single, 1, {kOutL, kOutR, kFilePosOut});
                for (size_t out = 0; out < 3; ++out)
                    ASSERT_EQ(Bits(a[out][static_cast<size_t>(k)]), Bits(one_sample[out][0]))
                        << "a sample at a time: output " << out << " sample " << k << " of block "
                        << block << " case dir " << c.direction << " loop " << c.use_file_loop
                        << " pitch " << c.pitch;
            }
            for (size_t out = 0; out < 4; ++out)
                for (int k = 0; k < s.block; ++k)
                    ASSERT_EQ(Bits(a[out][static_cast<size_t>(k)]),
                              Bits(b[out][static_cast<size_t>(k)]))
                        << "output " << out << " sample " << k << " of block " << block
                        << " case dir " << c.direction << " repeat " << c.repeat << " loop "
                        << c.use_file_loop << " pitch " << c.pitch << " span " << c.start << ".."
                        << c.end << " gate mode " << c.gate_mode
                        << (c.file == &host_rate ? " at the host's rate" : "");
            if (block == 0) {
                steady->buffer(kRewind)[0] = 0.0f;
                changing->buffer(kRewind)[0] = 0.0f;
            }
        }
    }
}

TEST_F(FilePlayerTest, AFileAtHalfTheRateDoublesThePlayLengthFactor) {
    TempFile fast(Ramp16(44101, 1, 44100, [](int) { return 0; }));
    TempFile slow(Ramp16(44101, 1, 22050, [](int) { return 0; }));
    auto inst = Opened(fast.path());
    EXPECT_NEAR(Run(*inst, 4, kPlayLength)[3], 100.0, 1e-3); // 44100 frames at 44.1 kHz
    // Stopped, so the step is not recomputed: the factor alone follows the rate.
    std::fill(inst->buffer(kGate), inst->buffer(kGate) + 256, 0.0f);
    inst->SetFileName(kWaveFile, slow.path());
    inst->QueueStatus(kWaveFile, PS_CHANGED, inst->clock());
    EXPECT_NEAR(Run(*inst, 4, kPlayLength)[3], 200.0, 1e-3);
}

// -------------------------------------------------- file names and sizes
//
// What the operating system's file interface must give the player on every
// platform: names in any script, files past 4 GiB read at 64-bit offsets.

namespace {

namespace fs = std::filesystem;

fs::path Utf8(const std::string &s) { return fs::path(std::u8string(s.begin(), s.end())); }

// A folder of the test's own under the system's temporary folder.
struct ScratchDir {
    ScratchDir() {
        path =
            fs::temp_directory_path() / ("wbtest_names_" + std::to_string(std::random_device{}()));
        fs::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string Utf8Name(const fs::path &p) const {
        const std::u8string s = p.u8string();
        return std::string(s.begin(), s.end());
    }
    fs::path path;
};

void WriteBytes(const fs::path &p, const Bytes &b) {
    std::ofstream out(p, std::ios::binary);
    out.write(reinterpret_cast<const char *>(b.data()), static_cast<std::streamsize>(b.size()));
}

} // namespace

TEST_F(FilePlayerTest, NamesInAnyScriptOpen) {
    ScratchDir dir;
    const Bytes wav = Ramp16(2000, 1, 44100, [](int i) { return 3 * i - 2500; });
    const std::string names[] = {"plain.wav", "Grüße aus Köln.wav", "звук.wav", "音声ファイル.wav",
                                 "🎹 take 2.wav"};
    std::vector<float> first;
    for (const std::string &name : names) {
        const fs::path p = dir.path / Utf8(name);
        WriteBytes(p, wav);
        auto inst = Opened(dir.Utf8Name(p));
        const auto out = Run(*inst, 1500);
        if (first.empty()) first = out;
        EXPECT_EQ(out, first) << name;
        EXPECT_EQ(out[1000], S16(500)) << name << ": the file played";
    }
#ifdef _WIN32
    // Bytes that are no UTF-8 are a name in the system's code page, as a
    // host of the older kind passes it.
    const std::wstring wide = L"caf\u00e9.wav";
    char ansi[64];
    BOOL lossy = FALSE;
    const int n =
        ::WideCharToMultiByte(CP_ACP, 0, wide.c_str(), -1, ansi, sizeof ansi, nullptr, &lossy);
    if (n > 0 && !lossy && std::string(ansi).find('\xE9') != std::string::npos) {
        WriteBytes(dir.path / wide, wav);
        auto inst = Opened(dir.Utf8Name(dir.path) + "\\" + ansi);
        EXPECT_EQ(Run(*inst, 1500), first) << "a code-page name";
    }
#endif
}

TEST_F(FilePlayerTest, PlaysPast4GiBInASparseFile) {
    ScratchDir dir;
    const fs::path p = dir.path / "big.wav";
    // fmt, two 2 GiB fillers, then 1 GiB of 16-bit stereo: every frame lies
    // beyond 4 GiB, so a 32-bit offset anywhere reads the wrong bytes.
    constexpr uint32_t kFiller = 0x7FFFFFF0u, kData = 0x40000000u;
    const int64_t frames = kData / 4;
    const int64_t data_at = 12 + 8 + 16 + 2 * (8 + int64_t{kFiller}) + 8;
    ASSERT_GT(data_at, int64_t{1} << 32);
    {
#ifdef _WIN32
        // Marked sparse first, so the gaps take no disk.
        HANDLE h = ::CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                 FILE_ATTRIBUTE_NORMAL, nullptr);
        ASSERT_NE(h, INVALID_HANDLE_VALUE);
        DWORD unused = 0;
        if (!::DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &unused, nullptr)) {
            ::CloseHandle(h);
            GTEST_SKIP() << "the file system here has no sparse files";
        }
        ::CloseHandle(h);
#endif
        std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
        ASSERT_TRUE(f);
        // No true size fits the RIFF header's 32 bits.
        const Bytes head = Riff({{"fmt ", Fmt(1, 2, 44100, 16)}}, "WAVE", "RIFF", 0xFFFFFFFFu);
        f.write(reinterpret_cast<const char *>(head.data()),
                static_cast<std::streamsize>(head.size()));
        for (int i = 0; i < 2; ++i) {
            const Bytes junk = ChunkHead("JUNK", kFiller);
            f.seekp(12 + 8 + 16 + i * (8 + int64_t{kFiller}));
            f.write(reinterpret_cast<const char *>(junk.data()), 8);
        }
        const Bytes data_head = ChunkHead("data", kData);
        f.seekp(data_at - 8);
        f.write(reinterpret_cast<const char *>(data_head.data()), 8);
        // Frames from 0 and from three quarters in; the rest is a hole.
        auto put_frames = [&](int64_t from, int count) {
            std::vector<int16_t> s;
            for (int i = 0; i < count; ++i)
                s.insert(s.end(), {static_cast<int16_t>(i % 20000 - 10000),
                                   static_cast<int16_t>(7 * i % 30000)});
            const Bytes b = Pcm16(s);
            f.seekp(data_at + 4 * from);
            f.write(reinterpret_cast<const char *>(b.data()),
                    static_cast<std::streamsize>(b.size()));
        };
        put_frames(0, 3000);
        put_frames(frames * 3 / 4 - 1000, 3000);
        f.close();
        std::error_code ec;
        fs::resize_file(p, static_cast<uintmax_t>(data_at + kData), ec);
        if (ec) GTEST_SKIP() << "cannot make a 5 GiB file here: " << ec.message();
        ASSERT_FALSE(f.fail());
    }
    ASSERT_GT(fs::file_size(p), uintmax_t{5} << 30);
    auto inst = Opened(dir.Utf8Name(p));
    const auto out = Collect(*inst, 2500, {kOutL, kOutR, kPlayLength});
    for (int k = 0; k < 2500; ++k) {
        ASSERT_EQ(out[0][static_cast<size_t>(k)], S16(k % 20000 - 10000)) << "left, frame " << k;
        ASSERT_EQ(out[1][static_cast<size_t>(k)], S16(7 * k % 30000)) << "right, frame " << k;
    }
    // File Pos three quarters in: about frame 0.75 x (frames - 1) (within
    // the rounding of the position's arithmetic), then a frame a sample.
    std::fill(inst->buffer(kFilePosIn), inst->buffer(kFilePosIn) + 256, 0.75f);
    const auto moved = Run(*inst, 1200);
    const double ramp_at =
        0.75 * static_cast<double>(frames - 1) - static_cast<double>(frames * 3 / 4 - 1000);
    for (int k = 1; k < 1200; ++k) {
        const double want = ramp_at + (k - 1) - 10000.0; // the ramp is linear there
        ASSERT_NEAR(moved[static_cast<size_t>(k)] * 32766.0, want, 1.0)
            << "after the move, sample " << k;
        if (k > 1) {
            ASSERT_NEAR((moved[static_cast<size_t>(k)] - moved[static_cast<size_t>(k) - 1]) *
                            32766.0,
                        1.0, 1e-3)
                << k;
        }
    }
}
