// Running the built wbhost from a test, and reading what it wrote.
#pragma once

#include "support.h"

#include <sndfile.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace wbtest {

struct CliRun {
    int exit_code;
    std::string out; // standard output and error together
};

// `args` goes through the shell, so tests can redirect and pipe.
inline CliRun Wbhost(const std::string &args, bool merge_stderr = true) {
    const std::string cmd = std::string(WB_WBHOST_EXE) + " " + args + (merge_stderr ? " 2>&1" : "");
    FILE *p = ::popen(cmd.c_str(), "r");
    CliRun r{-1, ""};
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    const int status = ::pclose(p);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The same, run from `dir`.
inline CliRun WbhostIn(const std::string &dir, const std::string &args) {
    return Wbhost("--version >/dev/null && cd '" + dir + "' && " + WB_WBHOST_EXE + " " + args);
}

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/wbcli_XXXXXX";
        m_path = ::mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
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

inline std::vector<float> ReadWav(const std::string &path, SF_INFO *info) {
    SNDFILE *sf = sf_open(path.c_str(), SFM_READ, info);
    if (!sf) return {};
    std::vector<float> frames(static_cast<size_t>(info->frames * info->channels));
    sf_readf_float(sf, frames.data(), info->frames);
    sf_close(sf);
    return frames;
}

// Channel c of interleaved frames.
inline std::vector<float> Channel(const std::vector<float> &frames, int channels, int c) {
    std::vector<float> out;
    for (size_t k = static_cast<size_t>(c); k < frames.size(); k += static_cast<size_t>(channels)) out.push_back(frames[k]);
    return out;
}

} // namespace wbtest
