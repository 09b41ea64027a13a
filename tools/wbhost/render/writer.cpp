#include "render/writer.h"
#include "common/os.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>

namespace wb::cli {

namespace {

#if WB_HAVE_SNDFILE
int SndfileFormat(const Target &t) {
    const int major = t.major == Container::Wav    ? SF_FORMAT_WAV
                      : t.major == Container::Flac ? SF_FORMAT_FLAC
                      : t.major == Container::Aiff ? SF_FORMAT_AIFF
                      : t.major == Container::W64  ? SF_FORMAT_W64
                                                   : SF_FORMAT_RF64;
    return major | (t.sample == SampleFormat::Pcm16   ? SF_FORMAT_PCM_16
                    : t.sample == SampleFormat::Pcm24 ? SF_FORMAT_PCM_24
                                                      : SF_FORMAT_FLOAT);
}

SF_INFO SndfileInfo(const Target &t, int channels, int rate) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SndfileFormat(t);
    return info;
}
#endif

double Since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

} // namespace

int32_t Quantizer::Round(double v, int32_t max) {
    if (!(v >= -max - 1.0)) return v != v ? 0 : -max - 1; // NaN to 0, -inf and below to the minimum
    if (v >= max) return max;
    return static_cast<int32_t>(std::lrint(v));
}

void Writer::CheckFormat([[maybe_unused]] const Target &t, [[maybe_unused]] int channels,
                         [[maybe_unused]] int rate) {
#if WB_HAVE_SNDFILE
    SF_INFO info = SndfileInfo(t, channels, rate);
    if (!sf_format_check(&info))
        throw RenderError{kOutputError,
                          std::string(t.name) + " cannot hold " + SampleName(t.sample) + " in " +
                              std::to_string(channels) + " channel" + (channels == 1 ? "" : "s") +
                              " at " + std::to_string(info.samplerate) + " Hz"};
#endif
}

Writer::Writer(const Target &t, int channels, int rate, int64_t frames, int32_t block)
    : m_target(t), m_channels(channels), m_rate(rate), m_frames(frames),
      m_write_at(std::max<size_t>(static_cast<size_t>(block) * static_cast<size_t>(channels),
                                  (size_t{1} << 18) / sizeof(float))),
      m_quantize(t.sample) {
    m_held.reserve(m_write_at + static_cast<size_t>(block) * static_cast<size_t>(channels));
}

void Writer::Open() {
    if (m_target.to_stdout())
        OpenStandardOutput();
    else
        OpenTemporary();
}

void Writer::OpenStandardOutput() {
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
    std::signal(SIGXFSZ, SIG_IGN); // a file-size limit fails the write (EFBIG)
#endif
    os::BinaryStandardOutput();
    // A crash or a signal is said as for a file; a file behind standard
    // output loses what the run wrote, a pipe is told it was cut short.
    os::CatchSignalsWritingStandardOutput("wbhost render", kOutputError);
    m_stream = std::make_unique<StreamWriter>(1, m_channels, m_rate, m_target.sample, m_frames);
    if (!m_stream->ok()) {
        os::UndoStandardOutput();
        os::ForgetTempFile();
        throw RenderError{kOutputError, "cannot write to standard output"};
    }
}

void Writer::OpenTemporary() {
    const std::string &output = m_target.path;
    std::string why;
    m_temp_fd = os::CreateTempRemovedOnSignal(output, &m_temp, &why, "wbhost render", kOutputError);
    if (m_temp_fd < 0) throw RenderError{kOutputError, "cannot write " + output + ": " + why};
    m_temp_live = true;
#if WB_HAVE_SNDFILE
    SF_INFO info = SndfileInfo(m_target, m_channels, m_rate);
    m_out = sf_open_fd(m_temp_fd, SFM_WRITE, &info, SF_TRUE);
    if (!m_out) {
        os::CloseFile(m_temp_fd);
        os::RemoveFile(m_temp);
        os::ForgetTempFile();
        throw RenderError{kOutputError, "cannot write " + output + ": " + sf_strerror(nullptr)};
    }
    // No PEAK chunk: it carries the time of writing, so two renders of one
    // patch would differ in bytes.
    sf_command(m_out, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
#else
    m_stream =
        std::make_unique<StreamWriter>(m_temp_fd, m_channels, m_rate, m_target.sample, m_frames);
#endif
}

float *Writer::Room(int32_t n) {
    const size_t at = m_held.size();
    m_held.resize(at + static_cast<size_t>(n) * static_cast<size_t>(m_channels));
    return m_held.data() + at;
}

void Writer::WriteIfFull() {
    if (m_held.size() >= m_write_at) Write();
}

void Writer::Write() {
    if (m_held.empty() || m_failed) return;
    const auto f0 = std::chrono::steady_clock::now();
    const bool floats = m_target.sample == SampleFormat::Float32;
    if (!floats) {
        m_ints.resize(m_held.size());
        for (size_t i = 0; i < m_held.size(); ++i) m_ints[i] = m_quantize(m_held[i]);
    }
    if (m_stream) {
        if (floats)
            m_stream->Floats(m_held.data(), m_held.size());
        else
            m_stream->Ints(m_ints.data(), m_ints.size());
        m_failed |= !m_stream->ok();
    } else {
#if WB_HAVE_SNDFILE
        const auto n = static_cast<sf_count_t>(m_held.size() / static_cast<size_t>(m_channels));
        const sf_count_t w = floats ? sf_writef_float(m_out, m_held.data(), n)
                                    : sf_writef_int(m_out, m_ints.data(), n);
        m_failed |= w != n;
#endif
    }
    m_held.clear();
    m_seconds += Since(f0);
}

void Writer::Abandon(const std::string &message) {
#if WB_HAVE_SNDFILE
    if (m_out) sf_close(m_out);
#endif
    if (m_stream && m_temp_fd >= 0) os::CloseFile(m_temp_fd);
    if (m_temp_live) os::RemoveFile(m_temp);
    m_temp_live = false;
    if (m_target.to_stdout()) os::UndoStandardOutput();
    os::ForgetTempFile();
    throw RenderError{kOutputError, message};
}

void Writer::Finish() {
    const auto f0 = std::chrono::steady_clock::now();
    const std::string written = m_target.to_stdout() ? "standard output" : m_target.path;
    if (m_failed && errno == EFBIG)
        Abandon("writing " + written +
                " failed: file too large (over the file-size limit, ulimit -f)");
#if WB_HAVE_SNDFILE
    if (m_failed)
        Abandon("writing " + written +
                " failed: " + (m_stream ? std::strerror(errno) : sf_strerror(m_out)));
#else
    if (m_failed) Abandon("writing " + written + " failed: " + std::strerror(errno));
#endif
    if (m_target.to_stdout()) {
        if (!m_stream->Finish()) Abandon("writing standard output failed");
        os::ForgetTempFile();
    } else {
        FinishFile();
    }
    m_seconds += Since(f0);
}

// Synced, closed and renamed over the target.
void Writer::FinishFile() {
    const std::string &output = m_target.path;
#if WB_HAVE_SNDFILE
    sf_write_sync(m_out);
    const int err = sf_error(m_out);
    const int closed = sf_close(m_out);
    m_out = nullptr;
    if (err || closed)
        Abandon("writing " + output + " failed: " + sf_error_number(err ? err : closed));
#else
    if (!m_stream->Finish()) Abandon("writing " + output + " failed: " + std::strerror(errno));
    const int fd = m_temp_fd;
    m_temp_fd = -1;
    if (!os::CloseFile(fd)) Abandon("writing " + output + " failed: " + std::strerror(errno));
#endif
    std::string why;
    if (!os::MoveFileOver(m_temp, output, &why)) Abandon("cannot replace " + output + ": " + why);
    m_temp_live = false;
    os::ForgetTempFile();
}

} // namespace wb::cli
