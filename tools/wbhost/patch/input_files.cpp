#include "patch/input_files.h"
#include "common/os.h"

#include "WaveFile.h"

#include <cstdio>
#include <cstring>
#include <fstream>

namespace wb::cli {

namespace {

// How many bytes of the first format chunk the file holds (its declared
// size, or less where the file ends first); -1 without one.  The reader
// takes a cut-short chunk for one of zeros, which says nothing true.
int64_t FormatChunkBytes(const std::string &path) {
    std::ifstream in(os::Utf8Path(path), std::ios::binary);
    in.seekg(0, std::ios::end);
    const auto end = static_cast<int64_t>(in.tellg());
    for (int64_t at = 12; in && at + 8 <= end;) {
        unsigned char h[8];
        in.seekg(at);
        if (!in.read(reinterpret_cast<char *>(h), 8)) break;
        const uint32_t size =
            h[4] | uint32_t{h[5]} << 8 | uint32_t{h[6]} << 16 | uint32_t{h[7]} << 24;
        if (std::memcmp(h, "fmt ", 4) == 0) return std::min<int64_t>(size, end - at - 8);
        at += 8 + int64_t{size} + (size & 1);
    }
    return -1;
}

} // namespace

std::string WaveProblem(const std::string &path) {
    wb::wave::WaveFile w;
    const wb::wave::Result r = w.Open(path.c_str());
    if (r == wb::wave::WF_UNSUPPORTED_FORMAT || r == wb::wave::WF_NO_DATA) {
        const int64_t held = FormatChunkBytes(path);
        if (held >= 0 && held < 16)
            return "its format chunk is cut short (" + std::to_string(held) +
                   " of the 16 bytes a PCM format takes)";
    }
    switch (r) {
    case wb::wave::WF_OK:
        if (w.FrameCount() == 0) return "holds no sample frames";
        return "";
    case wb::wave::WF_CANNOT_OPEN: return "cannot be opened";
    case wb::wave::WF_NOT_WAVE: return "is not a RIFF WAVE file";
    case wb::wave::WF_NO_DATA: return "has no data chunk after its format chunk";
    case wb::wave::WF_READ_ERROR: return "could not be read";
    case wb::wave::WF_UNSUPPORTED_FORMAT: break;
    }
    const int32_t tag = w.FormatTag(), bits = w.BitsPerSample(), channels = w.Channels();
    if (tag == 3)
        return std::to_string(bits) + "-bit float; the file player plays 16- and 24-bit PCM";
    if (tag != 1) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%04x", static_cast<unsigned>(tag));
        return std::string("compressed or unknown encoding (format tag ") + hex +
               "); the file player plays 16- and 24-bit PCM";
    }
    if (bits != 16 && bits != 24)
        return std::to_string(bits) + "-bit PCM; the file player plays 16- and 24-bit PCM";
    return std::to_string(channels) + " channels; the file player plays mono and stereo files";
}

void CheckInputFile(const Field &f, const std::string &path) {
    if (path.size() >= 300)
        f.Fail("the path " + Quote(path) + " is " + std::to_string(path.size()) +
               " bytes; a file pin holds at most 299");
    const std::string why = os::CheckReadable(path);
    if (!why.empty()) f.Fail(Quote(path) + " " + why);
}

} // namespace wb::cli
