// Running the built wbhost from a test, and reading what it wrote.
#pragma once

#include "support.h"

#if WB_HAVE_SNDFILE
#include <sndfile.h>
#endif
#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#if !WB_HAVE_SNDFILE
// Without libsndfile (the Windows build) the tests read the WAV files
// wbhost writes themselves; the same names, so a test reads alike on both.
struct SF_INFO {
    int64_t frames = 0;
    int samplerate = 0, channels = 0, format = 0;
};
enum {
    SF_FORMAT_WAV = 0x010000,
    SF_FORMAT_PCM_16 = 0x0002,
    SF_FORMAT_PCM_24 = 0x0003,
    SF_FORMAT_FLOAT = 0x0006,
    SF_FORMAT_SUBMASK = 0x0000FFFF
};
#endif

namespace wb::test {

struct CliRun {
    int exit_code;
    std::string out; // standard output and error together
};

// `args` goes through the shell, so tests can redirect and pipe (on
// Windows its command interpreter, which knows 2>&1, < and | too).
inline CliRun Wbhost(const std::string &args, bool merge_stderr = true) {
    const std::string cmd = std::string(WB_WBHOST_EXE) + " " + args + (merge_stderr ? " 2>&1" : "");
    CliRun r{-1, ""};
    char buf[4096];
    size_t n;
#ifdef _WIN32
    FILE *p = ::_popen(cmd.c_str(), "rb");
    if (!p) return r;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    r.exit_code = ::_pclose(p);
    // Text from the console's writers ends lines in CR LF.
    for (size_t at; (at = r.out.find("\r\n")) != std::string::npos;) r.out.erase(at, 1);
#else
    FILE *p = ::popen(cmd.c_str(), "r");
    if (!p) return r;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    return r;
}

// The same, run from `dir`.
inline CliRun WbhostIn(const std::string &dir, const std::string &args) {
#ifdef _WIN32
    return Wbhost("--version >NUL && cd /d \"" + dir + "\" && " + WB_WBHOST_EXE + " " + args);
#else
    return Wbhost("--version >/dev/null && cd '" + dir + "' && " + WB_WBHOST_EXE + " " + args);
#endif
}

// Standard input from nothing, for a command run through the shell.
#ifdef _WIN32
inline const char *const kNoInput = " < NUL";
#else
inline const char *const kNoInput = " < /dev/null";
#endif

class TempDir {
public:
    TempDir() {
        namespace fs = std::filesystem;
        std::random_device rd;
        for (;;) {
            const fs::path p = fs::temp_directory_path() / ("wbcli_" + std::to_string(rd()));
            if (fs::create_directory(p)) {
                m_path = p.generic_string();
                break;
            }
        }
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(m_path, ec);
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string Write(const std::string &name, const std::string &text) const {
        std::ofstream(m_path + "/" + name, std::ios::binary) << text;
        return m_path + "/" + name;
    }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

inline std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#if WB_HAVE_SNDFILE
inline std::vector<float> ReadWav(const std::string &path, SF_INFO *info) {
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, info);
    if (!sf) return {};
    std::vector<float> frames(static_cast<size_t>(info->frames * info->channels));
    sf_readf_float(sf, frames.data(), info->frames);
    sf_close(sf);
    return frames;
}
#else
// PCM 16 and 24 and 32-bit float, as libsndfile scales them to float.
inline std::vector<float> ReadWav(const std::string &path, SF_INFO *info) {
    const std::string f = ReadFile(path);
    auto u16 = [&](size_t at) {
        return static_cast<uint32_t>(static_cast<uint8_t>(f[at]) | static_cast<uint8_t>(f[at + 1])
                                                                       << 8);
    };
    auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
    if (f.size() < 12 || f.compare(0, 4, "RIFF") != 0 || f.compare(8, 4, "WAVE") != 0) return {};
    uint32_t tag = 0, bits = 0;
    for (size_t at = 12; at + 8 <= f.size();) {
        const std::string id = f.substr(at, 4);
        const uint32_t size = u32(at + 4);
        if (id == "fmt ") {
            tag = u16(at + 8);
            info->channels = static_cast<int>(u16(at + 10));
            info->samplerate = static_cast<int>(u32(at + 12));
            bits = u16(at + 22);
            if (tag == 0xFFFE) tag = u16(at + 32);
        } else if (id == "data" && info->channels > 0) {
            const size_t bytes = bits / 8, n = std::min<size_t>(size, f.size() - at - 8) / bytes;
            info->frames = static_cast<int64_t>(n / static_cast<size_t>(info->channels));
            info->format = SF_FORMAT_WAV | (tag == 3 ? SF_FORMAT_FLOAT
                                            : bits == 24 ? SF_FORMAT_PCM_24
                                                         : SF_FORMAT_PCM_16);
            std::vector<float> out(n);
            const char *d = f.data() + at + 8;
            for (size_t i = 0; i < n; ++i) {
                if (tag == 3) {
                    std::memcpy(&out[i], d + 4 * i, 4);
                } else {
                    int32_t v = 0;
                    for (size_t b = 0; b < bytes; ++b)
                        v |= static_cast<int32_t>(static_cast<uint8_t>(d[bytes * i + b]))
                             << (8 * (4 - bytes + b));
                    out[i] = static_cast<float>(v) / 2147483648.0f;
                }
            }
            return out;
        }
        at += 8 + size + (size & 1);
    }
    return {};
}
#endif

// Channel c of interleaved frames.
inline std::vector<float> Channel(const std::vector<float> &frames, int channels, int c) {
    std::vector<float> out;
    for (size_t k = static_cast<size_t>(c); k < frames.size(); k += static_cast<size_t>(channels))
        out.push_back(frames[k]);
    return out;
}

} // namespace wb::test
