// The file or stream a render writes.  A file is written to a temporary
// file beside the target and renamed over it only when the whole render
// succeeded, so a failed render leaves no file behind and an existing one
// untouched.  Frames are gathered and go out in chunks of about 256 KiB, not
// a block at a time: one write per block costs the kernel several times the
// copy itself.
#pragma once

#include "render/target.h"
#include "render/wav_writer.h"

#if WB_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace wb::cli {

// Float to integer PCM, left-justified in 32 bits.  16-bit output gets TPDF
// dither (two uniform values of one step each) from a fixed seed, so a
// render repeats exactly.
class Quantizer {
public:
    explicit Quantizer(SampleFormat f) : m_format(f) {}
    int32_t operator()(float x) {
        if (m_format == SampleFormat::Pcm24)
            return Round(static_cast<double>(x) * 8388607.0, 8388607) << 8;
        const double dither = Uniform() + Uniform() - 1.0;
        return Round(static_cast<double>(x) * 32767.0 + dither, 32767) << 16;
    }

private:
    static int32_t Round(double v, int32_t max);
    double Uniform() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return static_cast<double>(m_state >> 11) / 9007199254740992.0;
    }
    SampleFormat m_format;
    uint64_t m_state = 0x9E3779B97F4A7C15ull;
};

class Writer {
public:
    // The library can write this target at `rate` in `channels`.  Throws
    // RenderError.
    static void CheckFormat(const Target &t, int channels, int rate);

    Writer(const Target &t, int channels, int rate, int64_t frames, int32_t block);
    ~Writer() = default;
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    // The temporary file, or standard output.  Throws RenderError.
    void Open();
    // Room for n frames more (interleaved), written when enough are held.
    float *Room(int32_t n);
    void WriteIfFull();
    void Write();
    bool failed() const { return m_failed; }
    // Everything written and closed, and the file in place.  Throws
    // RenderError, the temporary file removed.
    void Finish();
    // Seconds spent converting, writing, syncing and replacing.
    double seconds() const { return m_seconds; }

private:
    [[noreturn]] void Abandon(const std::string &message);
    void OpenStandardOutput();
    void OpenTemporary();
    void FinishFile();

    Target m_target;
    int m_channels, m_rate;
    int64_t m_frames;
    size_t m_write_at;
    std::vector<float> m_held;
    std::vector<int32_t> m_ints;
    Quantizer m_quantize;
    bool m_failed = false;
    double m_seconds = 0.0;
#if WB_HAVE_SNDFILE
    SNDFILE *m_out = nullptr;
#endif
    std::unique_ptr<StreamWriter> m_stream;
    int m_temp_fd = -1;
    std::string m_temp; // the file being written, renamed over the target at the end
    bool m_temp_live = false;
};

} // namespace wb::cli
