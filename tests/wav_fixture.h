// Small WAV files for the tests, as temporary files, through the one
// writer (tools/wav/wav_bytes.h): every odd or hostile layout is one table
// entry.
#pragma once

#include "../tools/wav/wav_bytes.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <unistd.h>
#include <vector>

namespace wb::test::wav {

// The writer's pieces (Fmt, Pcm16, Riff...) under this namespace too.
using namespace wb::wav;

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
