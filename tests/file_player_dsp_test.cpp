// The file player's window and playback driven directly, without a host:
// the refill and carry rules slot by slot, a file that shrinks while it
// plays, and the playback rule's outputs at exact samples.
#include "playback.h"
#include "stream_window.h"
#include "wav_fixture.h"

#include <filesystem>
#include <gtest/gtest.h>
#include <vector>

namespace {

using wb::file_player::Io;
using wb::file_player::kWindow;
using wb::file_player::Playback;
using wb::file_player::StreamWindow;
using wb::wave::WaveFile;

constexpr int kFrames = 6000;

int Value(int i) { return (i * 7) % 30011 - 15000; }

// Every frame of the file, decoded once by the reader itself.
struct Decoded {
    std::vector<float> left, right;
};
Decoded DecodeAll(const std::string &path) {
    WaveFile file;
    Decoded d;
    EXPECT_EQ(file.Open(path.c_str()), wb::wave::WF_OK);
    d.left.resize(static_cast<size_t>(file.FrameCount()));
    d.right.resize(d.left.size());
    EXPECT_TRUE(file.SeekFrame(0));
    EXPECT_EQ(file.ReadFrames(d.left.data(), d.right.data(), file.FrameCount()), file.FrameCount());
    return d;
}

// Every position the window claims to serve has frames floor(p) and
// floor(p) + 1 in its two slots.
void ExpectServes(const StreamWindow &w, const Decoded &d) {
    ASSERT_LT(w.Start(), w.End());
    for (int32_t p = w.Start(); p < w.End(); ++p) {
        const int32_t slot = p - w.Start();
        ASSERT_EQ(w.Left()[slot], d.left[static_cast<size_t>(p)]) << "frame " << p;
        ASSERT_EQ(w.Right()[slot], d.right[static_cast<size_t>(p)]) << "frame " << p;
        if (p + 1 < kFrames) {
            ASSERT_EQ(w.Left()[slot + 1], d.left[static_cast<size_t>(p + 1)]) << "frame " << p + 1;
        }
    }
}

TEST(StreamWindow, RefillsAndCarriesByItsRules) {
    wb::test::wav::TempFile wav(wb::test::wav::Ramp16(kFrames, 2, 44100, Value));
    const Decoded d = DecodeAll(wav.path());
    WaveFile file;
    ASSERT_EQ(file.Open(wav.path().c_str()), wb::wave::WF_OK);
    ASSERT_TRUE(file.Reserve(kWindow));
    StreamWindow w;
    ASSERT_TRUE(w.Allocate());
    EXPECT_FALSE(w.Holds(0.0)); // empty: serves nothing

    struct Step {
        int32_t h;
        bool forward;
        int32_t slot, start, end;
    };
    const Step steps[] = {
        {0, true, 0, 0, kWindow - 1},                         // plain read
        {kWindow - 1, true, 0, kWindow - 1, 2 * kWindow - 2}, // carried: reads 1023 from 1024
        {5000, true, 0, 5000, kFrames - 1},                   // the file ends inside
        {4000, false, kWindow - 2, 4000 - (kWindow - 2), 4001},
        {4000 - (kWindow - 1), false, kWindow - 2, 4000 - 2 * (kWindow - 2) - 1,
         4000 - kWindow + 2}, // carried: slot 0 into the top slot
        {100, false, 100, 0, 101},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(testing::Message()
                     << "refill to " << s.h << (s.forward ? " forward" : " back"));
        EXPECT_EQ(w.Refill(file, s.h, s.forward), s.slot);
        EXPECT_EQ(w.Start(), s.start);
        EXPECT_EQ(w.End(), s.end);
        EXPECT_TRUE(w.Holds(s.h));
        ExpectServes(w, d);
    }
}

TEST(StreamWindow, AFileThatShrankDeliversNothing) {
    wb::test::wav::TempFile wav(wb::test::wav::Ramp16(kFrames, 1, 44100, Value));
    WaveFile file;
    ASSERT_EQ(file.Open(wav.path().c_str()), wb::wave::WF_OK);
    StreamWindow w;
    ASSERT_TRUE(w.Allocate());
    ASSERT_EQ(w.Refill(file, 0, true), 0);
    // Another program cuts the file to its first 100 frames' worth.
    std::filesystem::resize_file(wav.path(), 44 + 100 * 2);
    EXPECT_EQ(w.Refill(file, 3000, true), -1);
    EXPECT_EQ(w.Refill(file, 50, true), 0);
    EXPECT_EQ(w.End(), 99); // what was there, less the frame its partner would need
}

// A playback with buffers of its own, as the host's pins would give.
struct Player {
    static constexpr int32_t kN = 4096;
    std::vector<float> gate, rewind, file_pos, start_adj, end_adj, pitch;
    std::vector<float> out_l, out_r, pos_out, length_out;
    Io io;
    Playback playback{io};

    Player()
        : gate(kN, 1.0f), rewind(kN, 0.0f), file_pos(kN, 0.0f), start_adj(kN, 0.0f),
          end_adj(kN, 1.0f), pitch(kN, 0.5f), out_l(kN), out_r(kN), pos_out(kN), length_out(kN) {
        io.gate = gate.data();
        io.rewind = rewind.data();
        io.file_pos_in = file_pos.data();
        io.start_adj = start_adj.data();
        io.end_adj = end_adj.data();
        io.pitch = pitch.data();
        io.out_l = out_l.data();
        io.out_r = out_r.data();
        io.file_pos_out = pos_out.data();
        io.play_length_out = length_out.data();
        playback.SetHostRate(44100.0f);
        playback.SetQuietAfter(256);
        EXPECT_TRUE(playback.Allocate());
    }
};

TEST(Playback, PlaysFrameByFrameAndRepeatsWithSoftenedSeams) {
    wb::test::wav::TempFile wav(wb::test::wav::Ramp16(3000, 2, 44100, Value));
    const Decoded d = DecodeAll(wav.path());
    Player once;
    once.playback.Load(wav.path().c_str());
    once.playback.Play<false>(0, Player::kN);
    for (int k = 0; k < 3000; ++k) {
        ASSERT_EQ(once.out_l[static_cast<size_t>(k)], d.left[static_cast<size_t>(k)]) << k;
        // File Pos: the position after the sample, scaled by 1 / (frames - 1).
        const double scale = 1.0f / 2999.0f;
        ASSERT_EQ(once.pos_out[static_cast<size_t>(k)], static_cast<float>(scale * (k + 1))) << k;
    }
    EXPECT_EQ(once.out_l[3000], 0.0f); // past the end: silence
    EXPECT_FALSE(once.playback.Playing());

    // Repeating, the gain is 0.75 at a bound and rises by 0.00025 a frame
    // to 1.0 from 1000 frames away on.
    Player loop;
    loop.io.repeat = 1;
    loop.playback.Load(wav.path().c_str());
    loop.playback.Play<true>(0, Player::kN);
    const struct {
        int k;
        int frame;
        float gain;
    } cases[] = {{0, 0, 0.75f},      {400, 400, 0.75f + 0.00025f * 400},
                 {1500, 1500, 1.0f}, {2500, 2500, 0.75f + 0.00025f * 499},
                 {2999, 0, 0.75f},   {3000, 1, 0.75f + 0.00025f}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.k);
        const float want = d.left[static_cast<size_t>(c.frame)] * (c.gain < 1.0f ? c.gain : 1.0f);
        EXPECT_EQ(loop.out_l[static_cast<size_t>(c.k)], want);
    }
}

TEST(Playback, QuietOnceAfterItsStretchOfSilence) {
    wb::test::wav::TempFile wav(wb::test::wav::Ramp16(1000, 1, 44100, Value));
    Player p;
    p.playback.Load(wav.path().c_str());
    std::fill(p.gate.begin(), p.gate.end(), 0.0f);
    p.playback.Play<false>(0, 256);
    EXPECT_FALSE(p.playback.TakeQuiet()); // 256 silent samples: not yet past
    p.playback.Play<false>(256, 1);
    EXPECT_TRUE(p.playback.TakeQuiet());
    EXPECT_FALSE(p.playback.TakeQuiet()); // said once
    EXPECT_EQ(p.playback.IdleCount(), 257);
}

} // namespace
