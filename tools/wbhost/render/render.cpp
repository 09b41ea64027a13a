// wbhost render: a patch to an audio file (or a WAV stream on standard
// output), with a summary per instance on standard error.  The phases: the
// target from the command line, the patch, the writer, the run, the summary.
#include "commands.h"
#include "common/describe.h"
#include "common/os.h"
#include "patch/patch_file.h"
#include "render/meters.h"
#include "render/summary.h"
#include "render/target.h"
#include "render/writer.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

namespace wb::cli {

namespace {

using Clock = std::chrono::steady_clock;

int Fail(int code, const std::string &message) {
    std::fprintf(stderr, "wbhost render: %s\n", Printable(message).c_str());
    return code;
}

LoadedPatch LoadForRender(const RenderOptions &o) {
    LoadOptions lo;
    lo.plugin_dirs = PluginSearchPath(o.plugin_dirs);
    lo.allow_plugin_paths = o.allow_plugin_paths;
    lo.rate = o.rate;
    lo.block = o.block;
    lo.seconds = o.seconds;
    lo.start_clock = o.start_clock;
    lo.honour_sleep = !o.no_sleep;
    lo.vet = VetLibrary;
    LoadedPatch lp;
    try {
        lp = LoadPatch(o.patch, lo);
    } catch (const PatchError &e) {
        throw RenderError{kInputError, e.what()};
    }
    // Per-instance times only when asked: a clock read per process call
    // costs as much as a small module's block.
    lp.patch->SetTiming(o.timing);
    return lp;
}

// A module that crashes while it opens or runs is named as it goes down:
// "instance "name" (file)" for each, held while the patch runs.
class FaultNotes {
public:
    explicit FaultNotes(const LoadedPatch &lp) {
        const auto &patch = *lp.patch;
        for (int i = 0; i < patch.size(); ++i) {
            std::string file;
            if (static_cast<size_t>(i) < lp.libraries.size()) {
                const std::string &path = lp.libraries[static_cast<size_t>(i)]->path();
                file = " (" + path.substr(os::LastSeparator(path) + 1) + ")";
            }
            m_notes.push_back(Printable("instance \"" + patch.name(i) + "\"" + file));
        }
        for (const auto &n : m_notes) m_pointers.push_back(n.c_str());
        os::SetFaultNotes(m_pointers.data(), m_pointers.size(), &patch.running());
    }

private:
    std::vector<std::string> m_notes;
    std::vector<const char *> m_pointers;
};

// The run: the patch block by block, each block's recorded outputs
// metered into the writer, with a progress bar on a terminal after the
// first second.
class Run {
public:
    Run(LoadedPatch &lp, Writer &writer, Meters &meters, bool progress)
        : m_lp(lp), m_writer(writer), m_meters(meters), m_progress(progress) {}

    void All() {
        m_t0 = m_last = Clock::now();
        for (int64_t left = m_lp.frames; left > 0 && !m_writer.failed(); left -= m_lp.block)
            m_lp.patch->Run(std::min<int64_t>(left, m_lp.block),
                            [this](int32_t n) { AfterBlock(n); });
        m_writer.Write();
        if (m_last_percent >= 0) std::fputc('\n', stderr);
    }
    Clock::time_point start() const { return m_t0; }
    double slowest() const { return m_slowest; }

private:
    void AfterBlock(int32_t n) {
        const auto now = Clock::now();
        m_slowest = std::max(m_slowest, std::chrono::duration<double>(now - m_last).count());
        m_meters.Block(*m_lp.patch, m_writer.Room(n), n);
        m_writer.WriteIfFull();
        m_done += n;
        m_last = Clock::now();
        ShowProgress();
    }
    void ShowProgress() {
        const double elapsed = std::chrono::duration<double>(m_last - m_t0).count();
        const int percent = static_cast<int>(100 * m_done / m_lp.frames);
        if (!m_progress || !(elapsed > 1.0) || percent == m_last_percent) return;
        m_last_percent = percent;
        const int bar = percent * 40 / 100;
        std::fprintf(stderr, "\r[%-40s] %3d%%", std::string(static_cast<size_t>(bar), '#').c_str(),
                     percent);
    }

    LoadedPatch &m_lp;
    Writer &m_writer;
    Meters &m_meters;
    const bool m_progress;
    Clock::time_point m_t0, m_last;
    double m_slowest = 0.0;
    int64_t m_done = 0;
    int m_last_percent = -1;
};

int RenderOrThrow(const RenderOptions &o) {
    // The target first: a mistake on the command line costs no loading.
    Target target = TargetFromOptions(o);
    LoadedPatch lp = LoadForRender(o);
    ChooseSampleFormat(o, lp, &target);
    FitSize(lp, &target);
    const int channels = static_cast<int>(lp.outputs.size());
    const int rate = static_cast<int>(lp.rate);
    Writer::CheckFormat(target, channels, rate);
    CheckOverwrite(o.output, lp);

    Writer writer(target, channels, rate, lp.frames, lp.block);
    writer.Open();
    for (const auto &note : lp.notes)
        std::fprintf(stderr, "wbhost render: %s\n", Printable(note).c_str());
    const FaultNotes fault_notes(lp);
    lp.patch->Open();

    Meters meters(lp.outputs);
    Run run(lp, writer, meters, os::StandardErrorIsTerminal() && !o.quiet && !o.json);
    run.All();
    writer.Finish();
    const double wall = std::chrono::duration<double>(Clock::now() - run.start()).count();

    meters.Finish();
    Report(RenderFacts{o, target, lp, meters, wall, run.slowest(), writer.seconds()});
    return kOk;
}

} // namespace

int Render(const RenderOptions &o) {
    try {
        return RenderOrThrow(o);
    } catch (const RenderError &e) {
        return Fail(e.code, e.message);
    }
}

} // namespace wb::cli
