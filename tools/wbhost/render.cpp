// wbhost render: a patch to a WAV file, with a summary per instance.
#include "commands.h"
#include "patch_file.h"

#include <sndfile.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>

namespace wbcli {

int Render(const RenderOptions &o) {
    LoadedPatch lp;
    try {
        lp = LoadPatch(o.patch, PluginSearchPath(), RenderOverrides{o.rate, o.block, o.seconds});
    } catch (const PatchError &e) {
        std::fprintf(stderr, "wbhost render: %s\n", e.what());
        return kInputError;
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(lp.rate);
    info.channels = static_cast<int>(lp.outputs.size());
    info.format = SF_FORMAT_WAV | (lp.pcm24 || o.pcm24 ? SF_FORMAT_PCM_24 : SF_FORMAT_FLOAT);
    SNDFILE *out = sf_open(o.output.c_str(), SFM_WRITE, &info);
    if (!out) {
        std::fprintf(stderr, "wbhost render: cannot write %s: %s\n", o.output.c_str(), sf_strerror(nullptr));
        return kOutputError;
    }
    if (lp.pcm24 || o.pcm24) sf_command(out, SFC_SET_CLIPPING, nullptr, SF_TRUE);

    auto &patch = *lp.patch;
    patch.Open();
    const auto total = static_cast<int64_t>(std::llround(lp.seconds * lp.rate));
    const size_t channels = lp.outputs.size();
    std::vector<float> frames;
    std::vector<double> peak(channels, 0.0), sum_sq(channels, 0.0);
    int64_t done = 0;
    bool write_failed = false;
    const bool tty = ::isatty(2) != 0 && !o.quiet;
    const auto t0 = std::chrono::steady_clock::now();
    int last_percent = -1;
    patch.Run(total, [&](int32_t n) {
        frames.resize(static_cast<size_t>(n) * channels);
        for (size_t c = 0; c < channels; ++c) {
            const float *b = patch.instance(lp.outputs[c].instance).buffer(lp.outputs[c].pin);
            for (int32_t k = 0; k < n; ++k) {
                const float v = b[k];
                frames[static_cast<size_t>(k) * channels + c] = v;
                peak[c] = std::max(peak[c], static_cast<double>(std::fabs(v)));
                sum_sq[c] += static_cast<double>(v) * v;
            }
        }
        if (sf_writef_float(out, frames.data(), n) != n) write_failed = true;
        done += n;
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const int percent = static_cast<int>(100 * done / total);
        if (tty && elapsed > 1.0 && percent != last_percent) {
            last_percent = percent;
            const int bar = percent * 40 / 100;
            std::fprintf(stderr, "\r[%-40s] %3d%%", std::string(static_cast<size_t>(bar), '#').c_str(), percent);
        }
    });
    if (last_percent >= 0) std::fputc('\n', stderr);
    sf_close(out);
    if (write_failed) {
        std::fprintf(stderr, "wbhost render: writing %s failed\n", o.output.c_str());
        return kOutputError;
    }

    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("rendered %s: %lld frames, %zu channel%s, %.0f Hz, %s, %.2f s of audio in %.3f s\n",
                o.output.c_str(), static_cast<long long>(total), channels, channels == 1 ? "" : "s",
                static_cast<double>(lp.rate), lp.pcm24 || o.pcm24 ? "24-bit PCM" : "32-bit float", lp.seconds, wall);
    std::printf("%-16s %10s %8s  %s\n", "instance", "cpu ms", "slept", "outputs (peak / RMS)");
    for (int i = 0; i < patch.size(); ++i) {
        const auto &inst = patch.instance(i);
        const double slept = inst.run_blocks ? 100.0 * static_cast<double>(inst.slept_blocks) / static_cast<double>(inst.run_blocks) : 0.0;
        std::string outs;
        for (size_t c = 0; c < channels; ++c) {
            if (lp.outputs[c].instance != i) continue;
            char buf[128];
            std::snprintf(buf, sizeof buf, "%s%s %.4f / %.4f", outs.empty() ? "" : ", ",
                          lp.outputs[c].label.c_str() + patch.name(i).size() + 1, peak[c],
                          std::sqrt(sum_sq[c] / static_cast<double>(std::max<int64_t>(total, 1))));
            outs += buf;
        }
        std::printf("%-16s %10.3f %7.1f%%  %s\n", patch.name(i).c_str(), inst.cpu_seconds * 1000.0, slept,
                    outs.empty() ? "-" : outs.c_str());
    }
    return kOk;
}

} // namespace wbcli
