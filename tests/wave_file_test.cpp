// The WAV reader on crafted files, and cross-checked against libsndfile.
#include "WaveFile.h"
#include "wav_fixture.h"

#include <gtest/gtest.h>
#ifdef WB_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include <cmath>
#include <cstring>

using namespace wb::test::wav;
using wb::wave::WaveFile;

namespace {

const Bytes kData16 = Pcm16({1, -1, 2, -2, 3, -3, 4, -4});

struct Opened {
    explicit Opened(const Bytes &bytes) : file(bytes) { result = wf.Open(file.path().c_str()); }
    TempFile file;
    WaveFile wf;
    wb::wave::Result result;
};

std::vector<float> ReadAll(WaveFile &wf, int32_t count, std::vector<float> *right = nullptr) {
    std::vector<float> l(static_cast<size_t>(count) + 8, 99.0f), r(l);
    const int32_t n = wf.ReadFrames(l.data(), r.data(), count);
    EXPECT_GE(n, 0);
    EXPECT_EQ(l[static_cast<size_t>(count)], 99.0f) << "nothing written past the request";
    l.resize(static_cast<size_t>(n));
    r.resize(static_cast<size_t>(n));
    if (right) *right = r;
    return l;
}

} // namespace

TEST(WaveFile, ChunkWalkResults) {
    const Bytes fmt = Fmt(1, 2, 44100, 16);
    struct Case {
        const char *what;
        Bytes file;
        wb::wave::Result want;
        int32_t frames, loop_start, loop_end;
    };
    const Case cases[] = {
        {"fmt data smpl", Riff({{"fmt ", fmt}, {"data", kData16}, {"smpl", Smpl(1, 3)}}),
         wb::wave::WF_OK, 4, 1, 3},
        {"fmt smpl data", Riff({{"fmt ", fmt}, {"smpl", Smpl(1, 2)}, {"data", kData16}}),
         wb::wave::WF_OK, 4, 1, 2},
        {"no sampler", Riff({{"fmt ", fmt}, {"data", kData16}}), wb::wave::WF_OK, 4, 0, 0},
        {"sampler without loops", Riff({{"fmt ", fmt}, {"data", kData16}, {"smpl", Smpl(1, 3, 0)}}),
         wb::wave::WF_OK, 4, 0, 0},
        {"odd chunk first", Riff({{"fmt ", fmt}, {"junk", Bytes(25, 7)}, {"data", kData16}}),
         wb::wave::WF_OK, 4, 0, 0},
        {"data before fmt", Riff({{"data", kData16}, {"fmt ", fmt}}), wb::wave::WF_NO_DATA, 0, 0,
         0},
        {"empty chunk first", Riff({{"fmt ", fmt}, {"zero", {}}, {"data", kData16}}),
         wb::wave::WF_NO_DATA, 0, 0, 0},
        {"no data", Riff({{"fmt ", fmt}}), wb::wave::WF_NO_DATA, 0, 0, 0},
        {"8 bit", Riff({{"fmt ", Fmt(1, 1, 8000, 8)}, {"data", kData16}}),
         wb::wave::WF_UNSUPPORTED_FORMAT, 0, 0, 0},
        {"32 bit", Riff({{"fmt ", Fmt(1, 1, 8000, 32)}, {"data", kData16}}),
         wb::wave::WF_UNSUPPORTED_FORMAT, 0, 0, 0},
        {"three channels", Riff({{"fmt ", Fmt(1, 3, 8000, 16)}, {"data", kData16}}),
         wb::wave::WF_UNSUPPORTED_FORMAT, 0, 0, 0},
        {"float", Riff({{"fmt ", Fmt(3, 2, 8000, 32)}, {"data", kData16}}),
         wb::wave::WF_UNSUPPORTED_FORMAT, 0, 0, 0},
        {"extensible pcm", Riff({{"fmt ", Fmt(0xFFFE, 2, 8000, 16, 0, true)}, {"data", kData16}}),
         wb::wave::WF_OK, 4, 0, 0},
        {"extensible valid bits",
         Riff({{"fmt ", Fmt(0xFFFE, 2, 8000, 24, 0, true, 20)}, {"data", kData16}}),
         wb::wave::WF_UNSUPPORTED_FORMAT, 0, 0, 0},
        {"extensible float",
         Riff({{"fmt ", Fmt(0xFFFE, 2, 8000, 16, 0, true, 0, false)}, {"data", kData16}}),
         wb::wave::WF_UNSUPPORTED_FORMAT, 0, 0, 0},
        {"not wave", Riff({{"fmt ", fmt}, {"data", kData16}}, "AVI "), wb::wave::WF_NOT_WAVE, 0, 0,
         0},
        {"not riff", Riff({{"fmt ", fmt}, {"data", kData16}}, "WAVE", "RIFX"),
         wb::wave::WF_NOT_WAVE, 0, 0, 0},
        {"short file", Bytes{'R', 'I', 'F'}, wb::wave::WF_NOT_WAVE, 0, 0, 0},
        {"negative id ends the list", Riff({{"fmt ", fmt}, {"dat\xE1", kData16}}),
         wb::wave::WF_NO_DATA, 0, 0, 0},
        {"huge size ends the list",
         Riff({{"fmt ", fmt}, {"junk", Bytes(4, 0), 0x80000000ll}, {"data", kData16}}),
         wb::wave::WF_NO_DATA, 0, 0, 0},
    };
    for (const Case &c : cases) {
        Opened o(c.file);
        EXPECT_EQ(o.result, c.want) << c.what;
        EXPECT_EQ(o.wf.FrameCount(), c.frames) << c.what;
        EXPECT_EQ(o.wf.LoopStart(), c.loop_start) << c.what;
        EXPECT_EQ(o.wf.LoopEnd(), c.loop_end) << c.what;
    }
    WaveFile missing;
    EXPECT_EQ(missing.Open("/nonexistent/file.wav"), wb::wave::WF_CANNOT_OPEN);
    EXPECT_EQ(missing.ReadFrames(nullptr, nullptr, 10), 0);
}

// The typed records hold the chunks' fields; a seek without a file says so.
TEST(WaveFile, ParsedRecordsAndSeekWithoutAFile) {
    WaveFile none;
    EXPECT_FALSE(none.SeekFrame(0));
    Opened o(Riff({{"fmt ", Fmt(0xFFFE, 2, 48000, 24, 0, true)},
                   {"data", Bytes(60, 1)},
                   {"smpl", Smpl(7, 11)}}));
    ASSERT_EQ(o.result, wb::wave::WF_OK);
    const wb::wave::Format &f = o.wf.format();
    EXPECT_EQ(f.tag, 0xFFFE);
    EXPECT_EQ(f.channels, 2);
    EXPECT_EQ(f.sample_rate, 48000u);
    EXPECT_EQ(f.block_align, 6);
    EXPECT_EQ(f.bits, 24);
    EXPECT_EQ(f.valid_bits, 24);
    EXPECT_EQ(o.wf.FormatTag(), 1) << "PCM, from the sub-format";
    EXPECT_EQ(o.wf.sampler().loops, 1u);
    EXPECT_EQ(o.wf.sampler().loop_start, 7u);
    EXPECT_EQ(o.wf.sampler().loop_end, 11u);
    EXPECT_EQ(o.wf.FrameCount(), 10);
    EXPECT_TRUE(o.wf.SeekFrame(3));
}

TEST(WaveFile, ConversionAtTheExtremes) {
    {
        Opened o(Riff({{"fmt ", Fmt(1, 2, 44100, 16)}, {"data", Pcm16({0x7FFF, -0x8000, 0, -1})}}));
        ASSERT_EQ(o.result, wb::wave::WF_OK);
        std::vector<float> r;
        const auto l = ReadAll(o.wf, 2, &r);
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[0], 32767.0f * (1.0f / 32766.0f));
        EXPECT_GT(l[0], 1.0f);
        EXPECT_EQ(r[0], -32768.0f * (1.0f / 32766.0f));
        EXPECT_EQ(l[1], 0.0f);
        EXPECT_EQ(r[1], -1.0f * (1.0f / 32766.0f));
    }
    {
        Bytes data{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x80, 0x01, 0x00, 0x00};
        Opened o(Riff({{"fmt ", Fmt(1, 2, 48000, 24)}, {"data", data}}));
        ASSERT_EQ(o.result, wb::wave::WF_OK);
        std::vector<float> r;
        const auto l = ReadAll(o.wf, 2, &r);
        ASSERT_EQ(l.size(), 2u);
        EXPECT_EQ(l[0], -1.0f * (1.0f / 8388606.0f));
        EXPECT_EQ(r[0], 8388607.0f * (1.0f / 8388606.0f));
        EXPECT_EQ(l[1], -8388608.0f * (1.0f / 8388606.0f));
        EXPECT_EQ(r[1], 1.0f * (1.0f / 8388606.0f));
    }
    for (uint16_t bits : {uint16_t{16}, uint16_t{24}}) {
        Bytes data = bits == 16 ? Pcm16({100, -200, 300}) : Pcm24({100, -200, 300});
        Opened o(Riff({{"fmt ", Fmt(1, 1, 44100, bits)}, {"data", data}}));
        std::vector<float> r;
        const auto l = ReadAll(o.wf, 3, &r);
        EXPECT_EQ(l, r) << "mono fills both arrays";
        EXPECT_EQ(l.size(), 3u);
    }
}

TEST(WaveFile, ReadsStayInsideTheDataChunk) {
    // Data followed by another chunk: its bytes are never samples.
    Opened o(
        Riff({{"fmt ", Fmt(1, 1, 44100, 16)}, {"data", Pcm16({1, 2, 3})}, {"smpl", Smpl(0, 0)}}));
    ASSERT_EQ(o.result, wb::wave::WF_OK);
    o.wf.SeekFrame(1);
    EXPECT_EQ(ReadAll(o.wf, 10), (std::vector<float>{2 / 32766.0f, 3 / 32766.0f}));
    EXPECT_EQ(ReadAll(o.wf, 10).size(), 0u);
    // A data chunk longer than the file is accepted; reads deliver what is there.
    Bytes file = Riff({{"fmt ", Fmt(1, 1, 44100, 16)}, {"data", Pcm16({5, 6, 7}), 1000}});
    Opened longer(file);
    EXPECT_EQ(longer.result, wb::wave::WF_OK);
    EXPECT_EQ(longer.wf.FrameCount(), 500);
    EXPECT_EQ(ReadAll(longer.wf, 1024).size(), 3u);
    EXPECT_EQ(ReadAll(longer.wf, 1024).size(), 0u);
}

TEST(WaveFile, HostileLayoutsNeverOverrunTheCallersArrays) {
    struct Case {
        const char *what;
        Bytes fmt;
        size_t data_bytes;
    };
    const Case cases[] = {
        {"16-bit stereo, block align 64", Fmt(1, 2, 44100, 16, 64), 64 * 40},
        {"16-bit stereo, block align 1", Fmt(1, 2, 44100, 16, 1), 4000},
        {"24-bit stereo, block align 3", Fmt(1, 2, 44100, 24, 3), 3001},
        {"24-bit stereo, block align 65535", Fmt(1, 2, 44100, 24, 65535), 70000},
        {"24-bit mono, block align 2", Fmt(1, 1, 44100, 24, 2), 3000},
        {"16-bit mono, block align 0", Fmt(1, 1, 44100, 16, 0xFFFF) /* overwritten below */, 100},
    };
    for (const Case &c : cases) {
        Bytes fmt = c.fmt;
        if (std::string(c.what).find("align 0") != std::string::npos) fmt[12] = fmt[13] = 0;
        Opened o(Riff({{"fmt ", fmt}, {"data", Bytes(c.data_bytes, 0x55)}}));
        ASSERT_EQ(o.result, wb::wave::WF_OK) << c.what;
        for (int32_t count : {1, 7, 1023, 1024}) {
            o.wf.SeekFrame(0);
            const auto l = ReadAll(o.wf, count);
            EXPECT_LE(l.size(), static_cast<size_t>(count)) << c.what;
        }
    }
    // A data size that makes start + size overflow 32 bits.
    Bytes big = Riff({{"fmt ", Fmt(1, 2, 44100, 16)}, {"data", Pcm16({1, 2, 3, 4}), 0x7FFFFFF0}});
    Opened o(big);
    EXPECT_EQ(o.result, wb::wave::WF_OK);
    EXPECT_EQ(o.wf.FrameCount(), 0x7FFFFFF0 / 4);
    EXPECT_EQ(ReadAll(o.wf, 1024).size(), 2u);
    o.wf.SeekFrame(0x7FFFFFF0 / 4 - 1);
    EXPECT_EQ(ReadAll(o.wf, 1024).size(), 0u);
}

#ifdef WB_HAVE_SNDFILE
// Every playable fixture decodes to the same integers as libsndfile, in
// whole reads and in odd pieces.
TEST(WaveFile, AgreesWithLibsndfile) {
    std::vector<int32_t> s24;
    std::vector<int16_t> s16;
    for (int i = 0; i < 3000; ++i) {
        s16.push_back(static_cast<int16_t>((i * 7919) % 65536 - 32768));
        s24.push_back((i * 104729) % 16777216 - 8388608);
    }
    struct Case {
        const char *what;
        Bytes file;
        int bits;
        int channels;
    };
    const Case cases[] = {
        {"16 stereo",
         Riff({{"fmt ", Fmt(1, 2, 44100, 16)}, {"LIST", Bytes(13, 1)}, {"data", Pcm16(s16)}}), 16,
         2},
        {"16 mono", Riff({{"fmt ", Fmt(1, 1, 22050, 16)}, {"data", Pcm16(s16)}}), 16, 1},
        {"24 stereo", Riff({{"fmt ", Fmt(1, 2, 48000, 24)}, {"data", Pcm24(s24)}}), 24, 2},
        {"24 mono extensible",
         Riff({{"fmt ", Fmt(0xFFFE, 1, 96000, 24, 0, true)}, {"data", Pcm24(s24)}}), 24, 1},
    };
    for (const Case &c : cases) {
        TempFile file(c.file);
        SF_INFO info{};
        SNDFILE *sf = sf_open(file.path().c_str(), SFM_READ, &info);
        ASSERT_NE(sf, nullptr) << c.what << ": " << sf_strerror(nullptr);
        std::vector<int> ref(static_cast<size_t>(info.frames * info.channels));
        sf_readf_int(sf, ref.data(), info.frames);
        sf_close(sf);

        WaveFile wf;
        ASSERT_EQ(wf.Open(file.path().c_str()), wb::wave::WF_OK) << c.what;
        ASSERT_EQ(wf.FrameCount(), info.frames) << c.what;
        const float scale = c.bits == 16 ? 32766.0f : 8388606.0f;
        const int shift = c.bits == 16 ? 16 : 8; // libsndfile scales ints to 32 bits
        for (int32_t piece : {1024, 1023, 17, 1}) {
            wf.SeekFrame(0);
            int64_t frame = 0;
            std::vector<float> l(1024), r(1024);
            for (;;) {
                const int32_t n = wf.ReadFrames(l.data(), r.data(), piece);
                if (n <= 0) break;
                for (int32_t k = 0; k < n; ++k, ++frame) {
                    const int want_l = ref[static_cast<size_t>(frame * info.channels)] >> shift;
                    const int want_r =
                        ref[static_cast<size_t>(frame * info.channels + info.channels - 1)] >>
                        shift;
                    ASSERT_EQ(static_cast<int>(std::lround(l[static_cast<size_t>(k)] * scale)),
                              want_l)
                        << c.what << ": PCM frame @ " << frame << "[" << piece
                        << "] does not match";
                    ASSERT_EQ(static_cast<int>(std::lround(r[static_cast<size_t>(k)] * scale)),
                              want_r)
                        << c.what << ": PCM frame @ " << frame << "[" << piece
                        << "] does not match";
                }
            }
            EXPECT_EQ(frame, info.frames) << c.what << " in pieces of " << piece;
        }
    }
}
#endif // WB_HAVE_SNDFILE
