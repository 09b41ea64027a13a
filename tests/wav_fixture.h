// Writes small WAV files for the tests: a few lines that lay out chunks,
// so every odd or hostile layout is one table entry.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

namespace wb::test::wav {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes &b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
inline void Put24(Bytes &b, int32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v >> 16));
}

struct Chunk {
    std::string id; // four letters
    Bytes body;
    int64_t size = -1; // declared size; -1: the body's
};

// A format chunk body; block_align 0 means channels x bytes per sample.
inline Bytes Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                 uint16_t block_align = 0, bool extensible_body = false, uint16_t valid_bits = 0,
                 bool pcm_guid = true) {
    if (!block_align) block_align = static_cast<uint16_t>(channels * bits / 8);
    Bytes b;
    Put16(b, tag);
    Put16(b, channels);
    Put32(b, rate);
    Put32(b, rate * block_align);
    Put16(b, block_align);
    Put16(b, bits);
    if (extensible_body) {
        Put16(b, 22);
        Put16(b, valid_bits ? valid_bits : bits);
        Put32(b, channels == 2 ? 3 : 4);
        const uint8_t guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        for (int i = 0; i < 16; ++i) b.push_back(pcm_guid || i != 0 ? guid[i] : 0x03);
    }
    return b;
}

inline Bytes Pcm16(const std::vector<int16_t> &samples) {
    Bytes b;
    for (int16_t s : samples) Put16(b, static_cast<uint16_t>(s));
    return b;
}
inline Bytes Pcm24(const std::vector<int32_t> &samples) {
    Bytes b;
    for (int32_t s : samples) Put24(b, s);
    return b;
}

// A sampler chunk body with one loop (or none when loops is 0).
inline Bytes Smpl(uint32_t loop_start, uint32_t loop_end, uint32_t loops = 1) {
    Bytes b;
    for (int i = 0; i < 7; ++i) Put32(b, 0);
    Put32(b, loops);
    Put32(b, 0);
    Put32(b, 0); // cue point id
    Put32(b, 0); // type
    Put32(b, loop_start);
    Put32(b, loop_end);
    Put32(b, 0);
    Put32(b, 0);
    return b;
}

inline Bytes Riff(const std::vector<Chunk> &chunks, const char *form = "WAVE",
                  const char *riff = "RIFF") {
    Bytes body;
    for (const Chunk &c : chunks) {
        body.insert(body.end(), c.id.begin(), c.id.end());
        Put32(body,
              static_cast<uint32_t>(c.size >= 0 ? c.size : static_cast<int64_t>(c.body.size())));
        body.insert(body.end(), c.body.begin(), c.body.end());
        if (c.body.size() & 1) body.push_back(0); // pad byte
    }
    Bytes b(riff, riff + 4);
    Put32(b, static_cast<uint32_t>(body.size() + 4));
    b.insert(b.end(), form, form + 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

// A file in the test's temporary folder; removed with the object.
class TempFile {
public:
    explicit TempFile(const Bytes &bytes, const std::string &name = "fixture") {
        char tmpl[] = "/tmp/wbtest_XXXXXX";
        const int fd = mkstemp(tmpl);
        m_path = tmpl;
        if (fd >= 0) {
            size_t at = 0;
            while (at < bytes.size()) {
                const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
                if (w <= 0) break;
                at += static_cast<size_t>(w);
            }
            ::close(fd);
        }
        (void)name;
        Keep(bytes);
    }
    ~TempFile() { std::remove(m_path.c_str()); }
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;
    const std::string &path() const { return m_path; }
    // Overwrites bytes in place, as another program writing the file would.
    void Overwrite(size_t offset, const Bytes &bytes) const {
        FILE *f = std::fopen(m_path.c_str(), "r+b");
        if (!f) return;
        std::fseek(f, static_cast<long>(offset), SEEK_SET);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }

private:
    // With WB_KEEP_WAV_FIXTURES naming a folder, every fixture small enough
    // for the WAV reader's fuzzer is also kept there, as its seed corpus.
    static void Keep(const Bytes &bytes) {
        const char *dir = std::getenv("WB_KEEP_WAV_FIXTURES");
        if (!dir || bytes.size() > 8192) return;
        uint64_t h = 0xCBF29CE484222325ull;
        for (unsigned char c : bytes) h = (h ^ c) * 0x100000001B3ull;
        char name[64];
        std::snprintf(name, sizeof name, "/fixture_%016llx.wav",
                      static_cast<unsigned long long>(h));
        if (FILE *f = std::fopen((std::string(dir) + name).c_str(), "wb")) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
    }

    std::string m_path;
};

// A 16-bit file whose frame i holds sample value(i) on both channels.
template <class F>
Bytes Ramp16(int frames, uint16_t channels, uint32_t rate, F value, std::vector<Chunk> extra = {}) {
    std::vector<int16_t> s;
    for (int i = 0; i < frames; ++i)
        for (int c = 0; c < channels; ++c)
            s.push_back(static_cast<int16_t>(value(i) * (c ? -1 : 1)));
    std::vector<Chunk> chunks{{"fmt ", Fmt(1, channels, rate, 16)}, {"data", Pcm16(s)}};
    chunks.insert(chunks.end(), extra.begin(), extra.end());
    return Riff(chunks);
}

} // namespace wb::test::wav

// The benchmarks still name it so.
namespace wavfix = wb::test::wav;
