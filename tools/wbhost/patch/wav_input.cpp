#include "patch/wav_input.h"

#include "common/os.h"

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <limits>

namespace wb::cli {

namespace {

uint32_t U32(const unsigned char *p) {
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}
uint16_t U16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// One sample of `bytes` bytes at p, little-endian, as a stream value.
float Sample(const unsigned char *p, int32_t bytes, bool is_float) {
    if (is_float) {
        if (bytes == 4) {
            const uint32_t u = U32(p);
            float f;
            std::memcpy(&f, &u, 4);
            return f;
        }
        const uint64_t u = uint64_t{U32(p)} | uint64_t{U32(p + 4)} << 32;
        double d;
        std::memcpy(&d, &u, 8);
        // Beyond the float range (or NaN): refused by the caller, never converted.
        if (!(std::fabs(d) <= std::numeric_limits<float>::max()))
            return std::numeric_limits<float>::quiet_NaN();
        return static_cast<float>(d);
    }
    // Two's complement, sign from the top byte; scaled so that full scale is 1.0.
    int64_t v = static_cast<int8_t>(p[bytes - 1]);
    for (int32_t i = bytes - 2; i >= 0; --i) v = v * 256 + p[i];
    return static_cast<float>(static_cast<double>(v) / std::ldexp(1.0, bytes * 8 - 1));
}

} // namespace

bool ReadWavInput(const std::string &path, int32_t channel, WavInput *out, std::string *error) {
    std::string bytes;
    try {
        // UTF-8 paths on every platform.
        bytes = os::ReadFileText(path, static_cast<size_t>(kMaxWavInputBytes));
    } catch (const std::runtime_error &) {
        *error = "could not be read";
        return false;
    }
    if (bytes.size() > kMaxWavInputBytes) {
        *error = "is over " + std::to_string(kMaxWavInputBytes >> 30) + " GiB";
        return false;
    }
    return WavInputFromBytes(bytes, channel, out, error);
}

namespace {

struct Format {
    bool is_float = false;
    int32_t bits = 0, channels = 0, rate = 0;
};

// A format chunk's body (at least 16 bytes) that a wav source reads; false
// with the reason when it is none.
bool ReadFormat(const unsigned char *c, uint64_t avail, Format *f, std::string *error) {
    uint16_t tag = U16(c + 8);
    f->channels = U16(c + 10);
    f->rate = static_cast<int32_t>(U32(c + 12));
    f->bits = U16(c + 22);
    if (tag == 0xFFFE && avail >= 26) tag = U16(c + 32); // extensible: the sub-format
    f->is_float = tag == 3;
    if (!f->is_float && tag != 1) {
        *error = "is neither PCM nor float (format tag " + std::to_string(tag) + ")";
        return false;
    }
    const int32_t bits = f->bits, channels = f->channels;
    const bool ok = f->is_float ? bits == 32 || bits == 64 : bits == 16 || bits == 24 || bits == 32;
    if (!ok) {
        *error = std::to_string(bits) + (f->is_float ? "-bit float" : "-bit PCM") +
                 "; a wav source reads 16-, 24- and 32-bit PCM and 32- and 64-bit float";
        return false;
    }
    if (channels < 1) {
        *error = "declares no channels";
        return false;
    }
    if (U16(c + 20) != channels * bits / 8) {
        *error = "has frames of " + std::to_string(U16(c + 20)) + " bytes for " +
                 std::to_string(channels) + " x " + std::to_string(bits) + "-bit samples";
        return false;
    }
    return true;
}

// One channel of the data chunk's `avail` bytes at `data`, every sample
// finite; false with the reason (and no samples) when not.
bool ReadData(const unsigned char *data, uint64_t avail, const Format &f, int32_t channel,
              WavInput *out, std::string *error) {
    if (channel > f.channels) {
        *error = "has " + std::to_string(f.channels) + " channel" + (f.channels == 1 ? "" : "s") +
                 ", no channel " + std::to_string(channel);
        return false;
    }
    const int32_t bytes = f.bits / 8;
    const uint64_t frame = static_cast<uint64_t>(bytes) * static_cast<uint64_t>(f.channels);
    const uint64_t frames = avail / frame;
    out->samples.resize(static_cast<size_t>(frames));
    out->rate = f.rate;
    out->channels = f.channels;
    const unsigned char *p =
        data + static_cast<uint64_t>(channel - 1) * static_cast<uint64_t>(bytes);
    for (uint64_t k = 0; k < frames; ++k) {
        const float v = Sample(p + k * frame, bytes, f.is_float);
        if (!std::isfinite(v)) {
            *error = "holds a sample that is not a finite number (frame " + std::to_string(k) + ")";
            out->samples.clear(); // a refused file gives nothing
            return false;
        }
        out->samples[static_cast<size_t>(k)] = v;
    }
    return true;
}

} // namespace

bool WavInputFromBytes(const std::string &bytes, int32_t channel, WavInput *out,
                       std::string *error) {
    if (channel < 1) {
        *error = "has no channel " + std::to_string(channel) + " (channels count from 1)";
        return false;
    }
    const auto *d = reinterpret_cast<const unsigned char *>(bytes.data());
    const uint64_t size = bytes.size();
    if (size < 12 || std::memcmp(d, "RIFF", 4) != 0 || std::memcmp(d + 8, "WAVE", 4) != 0) {
        *error = "is not a RIFF WAVE file";
        return false;
    }
    bool have_fmt = false;
    Format format;
    for (uint64_t at = 12; at + 8 <= size;) {
        const unsigned char *c = d + at;
        const uint64_t len = U32(c + 4), body = at + 8;
        const uint64_t avail = std::min<uint64_t>(len, size - body);
        if (std::memcmp(c, "fmt ", 4) == 0) {
            if (avail < 16) break;
            if (!ReadFormat(c, avail, &format, error)) return false;
            have_fmt = true;
        } else if (std::memcmp(c, "data", 4) == 0) {
            if (!have_fmt) break;
            return ReadData(d + body, avail, format, channel, out, error);
        }
        at = body + len + (len & 1);
    }
    *error = have_fmt ? "has no data chunk after its format chunk" : "has no format chunk";
    return false;
}

} // namespace wb::cli
