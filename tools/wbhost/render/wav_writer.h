// WAV written front to back: the length is known before the first sample,
// so the header carries exact sizes and nothing seeks back (a pipe works
// as well as a file).  Integer samples come left-justified in 32 bits.
#pragma once

#include "common/os.h"
#include "patch/patch_file.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace wb::cli {

inline int BytesPerSample(SampleFormat f) {
    return f == SampleFormat::Pcm16 ? 2 : f == SampleFormat::Pcm24 ? 3 : 4;
}

class StreamWriter {
public:
    StreamWriter(int fd, int channels, int rate, SampleFormat f, int64_t frames)
        : m_fd(fd), m_format(f) {
        const uint32_t bytes = static_cast<uint32_t>(BytesPerSample(f));
        const uint32_t data = static_cast<uint32_t>(frames * channels * bytes);
        const bool fl = f == SampleFormat::Float32;
        std::string h = "RIFF";
        Put32(h, 4 + 26 + (fl ? 12 : 0) + 8 + data + (data & 1));
        h += "WAVEfmt ";
        Put32(h, 18);
        Put16(h, fl ? 3 : 1);
        Put16(h, static_cast<uint16_t>(channels));
        Put32(h, static_cast<uint32_t>(rate));
        Put32(h, static_cast<uint32_t>(rate) * static_cast<uint32_t>(channels) * bytes);
        Put16(h, static_cast<uint16_t>(static_cast<uint32_t>(channels) * bytes));
        Put16(h, static_cast<uint16_t>(bytes * 8));
        Put16(h, 0);
        if (fl) {
            h += "fact";
            Put32(h, 4);
            Put32(h, static_cast<uint32_t>(frames));
        }
        h += "data";
        Put32(h, data);
        m_pad = data & 1;
        m_ok = Write(h.data(), h.size());
    }
    bool ok() const { return m_ok; }
    void Floats(const float *v, size_t n) {
        m_bytes.resize(n * 4);
        std::memcpy(m_bytes.data(), v, n * 4); // little-endian targets only
        m_ok = m_ok && Write(m_bytes.data(), m_bytes.size());
    }
    void Ints(const int32_t *v, size_t n) {
        const int bytes = BytesPerSample(m_format);
        m_bytes.resize(n * static_cast<size_t>(bytes));
        for (size_t i = 0; i < n; ++i) {
            const auto u = static_cast<uint32_t>(v[i]);
            for (int b = 0; b < bytes; ++b)
                m_bytes[i * static_cast<size_t>(bytes) + static_cast<size_t>(b)] =
                    static_cast<char>(u >> (8 * (4 - bytes + b)));
        }
        m_ok = m_ok && Write(m_bytes.data(), m_bytes.size());
    }
    bool Finish() {
        if (m_pad) m_ok = m_ok && Write("", 1);
        return m_ok;
    }

private:
    static void Put16(std::string &s, uint32_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>((v >> 8) & 0xFF);
    }
    static void Put32(std::string &s, uint32_t v) {
        Put16(s, v & 0xFFFF);
        Put16(s, v >> 16);
    }
    bool Write(const char *p, size_t n) { return os::WriteAll(m_fd, p, n); }
    int m_fd;
    SampleFormat m_format;
    bool m_ok = true;
    bool m_pad = false;
    std::vector<char> m_bytes;
};
} // namespace wb::cli
