#include "render/summary.h"
#include "common/os.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace wb::cli {

namespace {

using json = nlohmann::ordered_json;

// JSON has no number for what is not finite: it is said in words.
json Level(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return "inf";
    return v;
}

// The words for what is not finite are wbhost's own on every platform, not
// the C library's.
std::string LevelText(double v) {
    char t[32];
    if (std::isnan(v)) return std::string("NaN");
    if (std::isinf(v)) return std::string(v > 0 ? "inf" : "-inf");
    std::snprintf(t, sizeof t, "%.4f", v);
    return std::string(t);
}

double ModulesSeconds(wb::host::Patch &patch) {
    double s = 0.0;
    for (int i = 0; i < patch.size(); ++i) s += patch.instance(i).cpu_seconds;
    return s;
}

std::string PinName(wb::host::Patch &patch, int inst, int pin) {
    return patch.name(inst) + "." +
           patch.instance(inst).declarations()[static_cast<size_t>(pin)].name;
}

// Wires delayed by a block to close a cycle, "a.Out -> b.In" each.
json DelayedWires(wb::host::Patch &patch) {
    json delayed = nlohmann::json::array();
    for (const auto &w : patch.wires())
        if (w.delayed)
            delayed.push_back(PinName(patch, w.src, w.src_pin) + " -> " +
                              PinName(patch, w.dst, w.dst_pin));
    return delayed;
}

double Slept(const wb::host::Instance &inst) {
    return inst.run_blocks
               ? static_cast<double>(inst.slept_blocks) / static_cast<double>(inst.run_blocks)
               : 0.0;
}

json InstanceJson(const RenderFacts &f, int i) {
    auto &patch = *f.lp.patch;
    const auto &inst = patch.instance(i);
    json j;
    j["name"] = patch.name(i);
    j["cpu_ms"] = f.options.timing ? json(inst.cpu_seconds * 1000.0) : nullptr;
    j["slept"] = Slept(inst);
    j["outputs"] = nlohmann::json::array();
    for (size_t c = 0; c < f.lp.outputs.size(); ++c) {
        if (f.lp.outputs[c].instance != i) continue;
        j["outputs"].push_back({{"pin", f.lp.outputs[c].label},
                                {"peak", Level(f.meters.peak(c))},
                                {"rms", Level(f.meters.rms(c, f.lp.frames))}});
    }
    return j;
}

// "Out 0.5000 / 0.3536, ..." for the instance's recorded outputs.
std::string OutputsText(const RenderFacts &f, int i) {
    auto &patch = *f.lp.patch;
    std::string outs;
    for (size_t c = 0; c < f.lp.outputs.size(); ++c) {
        if (f.lp.outputs[c].instance != i) continue;
        char buf[256];
        const std::string &label = f.lp.outputs[c].label;
        std::snprintf(
            buf, sizeof buf, "%s%s %s / %s", outs.empty() ? "" : ", ",
            Printable(label.substr(std::min(label.size(), patch.name(i).size() + 1))).c_str(),
            LevelText(static_cast<double>(f.meters.peak(c))).c_str(),
            LevelText(f.meters.rms(c, f.lp.frames)).c_str());
        outs += buf;
    }
    return outs;
}

void PrintTotals(const RenderFacts &f) {
    const auto &lp = f.lp;
    const int channels = static_cast<int>(lp.outputs.size());
    const double wall = f.wall, budget = static_cast<double>(lp.block) / lp.rate;
    std::fprintf(stderr,
                 "rendered %s: %lld frames, %d channel%s, %.0f Hz, %s %s, %.2f s of audio in %.3f "
                 "s (%.1fx real time)\n",
                 f.target.to_stdout() ? "standard output" : Printable(f.options.output).c_str(),
                 static_cast<long long>(lp.frames), channels, channels == 1 ? "" : "s",
                 static_cast<double>(lp.rate), f.target.name, SampleName(f.target.sample),
                 lp.seconds, wall, wall > 0 ? lp.seconds / wall : 0.0);
    std::fprintf(stderr, "slowest block %.3f ms of a %.3f ms budget\n", f.slowest * 1000.0,
                 budget * 1000.0);
    std::fprintf(stderr, "sources %.3f ms, output file %.3f ms (writing, syncing, replacing)\n",
                 lp.patch->source_seconds() * 1000.0, f.output_seconds * 1000.0);
    const double modules_seconds = ModulesSeconds(*lp.patch);
    if (f.options.timing)
        std::fprintf(stderr,
                     "modules %.3f ms (their process calls), host %.3f ms (%.1f %% of the wall "
                     "time: sources, mixing, events, meters, output file)\n",
                     modules_seconds * 1000.0, (wall - modules_seconds) * 1000.0,
                     wall > 0 ? 100.0 * (wall - modules_seconds) / wall : 0.0);
    else
        std::fprintf(stderr, "instances not timed (--timing times their process calls)\n");
}

void PrintInstances(const RenderFacts &f) {
    auto &patch = *f.lp.patch;
    std::fprintf(stderr, "%-16s %10s %8s  %s\n", "instance", "cpu ms", "slept",
                 "outputs (peak / RMS)");
    for (int i = 0; i < patch.size(); ++i) {
        const auto &inst = patch.instance(i);
        const double slept = inst.run_blocks ? 100.0 * static_cast<double>(inst.slept_blocks) /
                                                   static_cast<double>(inst.run_blocks)
                                             : 0.0;
        const std::string outs = OutputsText(f, i);
        char cpu[32] = "-";
        if (f.options.timing) std::snprintf(cpu, sizeof cpu, "%.3f", inst.cpu_seconds * 1000.0);
        std::fprintf(stderr, "%-16s %10s %7.1f%%  %s\n", Printable(patch.name(i)).c_str(), cpu,
                     slept, outs.empty() ? "-" : outs.c_str());
    }
}

} // namespace

json SummaryJson(const RenderFacts &f) {
    const auto &lp = f.lp;
    auto &patch = *lp.patch;
    const double wall = f.wall, budget = static_cast<double>(lp.block) / lp.rate;
    json summary;
    summary["output"] = f.options.output;
    summary["format"] = f.target.name;
    summary["sample_format"] = SampleName(f.target.sample);
    summary["frames"] = lp.frames;
    summary["channels"] = static_cast<int>(lp.outputs.size());
    summary["rate"] = lp.rate;
    summary["block"] = lp.block;
    summary["seconds"] = lp.seconds;
    summary["wall_seconds"] = wall;
    summary["realtime_factor"] = wall > 0 ? lp.seconds / wall : 0.0;
    summary["slowest_block_ms"] = f.slowest * 1000.0;
    summary["block_budget_ms"] = budget * 1000.0;
    summary["sources_ms"] = patch.source_seconds() * 1000.0;
    summary["output_ms"] = f.output_seconds * 1000.0;
    // With --timing the wall time splits into the modules' process calls
    // and the host's share: everything else (sources, mixing, events,
    // meters, the output file).
    const double modules_seconds = ModulesSeconds(patch);
    summary["instance_timing"] = f.options.timing;
    summary["modules_ms"] = f.options.timing ? json(modules_seconds * 1000.0) : nullptr;
    summary["host_ms"] = f.options.timing ? json((wall - modules_seconds) * 1000.0) : nullptr;
    summary["peak_memory_kib"] = os::PeakMemoryKib();
    summary["delayed_wires"] = DelayedWires(patch);
    summary["instances"] = nlohmann::json::array();
    for (int i = 0; i < patch.size(); ++i) summary["instances"].push_back(InstanceJson(f, i));
    summary["silent"] = f.meters.silent();
    return summary;
}

void Report(const RenderFacts &f) {
    const json summary = SummaryJson(f);
    if (f.meters.silent())
        std::fprintf(stderr,
                     "wbhost render: warning: every recorded output is silent from start to end "
                     "(is a gate or an Active pin left at its default?)\n");
    if (f.options.json) {
        const std::string text = summary.dump(2) + "\n";
        std::fputs(text.c_str(), f.target.to_stdout() ? stderr : stdout);
        return;
    }
    PrintTotals(f);
    for (const auto &d : summary["delayed_wires"])
        std::fprintf(stderr, "delayed by one block (closes a cycle): %s\n",
                     Printable(d.get<std::string>()).c_str());
    PrintInstances(f);
}

} // namespace wb::cli
