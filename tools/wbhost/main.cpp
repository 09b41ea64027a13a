// wbhost: the command-line host for the pack's plug-ins.
#include "common/child.h"
#include "commands.h"
#include "common/os.h"
#include "patch/patch_file.h"

#include <CLI/CLI.hpp>

#include <cmath>
#include <cstdio>

namespace {

// CLI::Range's check and words, with NaN refused: every comparison with
// NaN is false, so "--seconds nan" would pass CLI::Range and leave the
// patch's own length in place.
CLI::Validator FiniteRange(double lo, double hi) {
    const std::string words = std::to_string(lo) + " to " + std::to_string(hi);
    return CLI::Validator(
        [lo, hi, words](std::string &text) -> std::string {
            double v = 0;
            if (!CLI::detail::lexical_cast(text, v))
                return "Value " + text + " could not be converted";
            if (!(v >= lo && v <= hi)) return "Value " + text + " not in range " + words;
            return "";
        },
        "FLOAT in [" + std::to_string(lo) + " - " + std::to_string(hi) + "]");
}

// A finite number above zero.
const CLI::Validator kPositive(
    [](std::string &text) -> std::string {
        double v = 0;
        if (!CLI::detail::lexical_cast(text, v)) return "not a number: " + text;
        if (!(v > 0 && std::isfinite(v))) return "Value " + text + " is not a positive number";
        return {};
    },
    "POSITIVE");

// What the command line asks for, filled in as it is parsed.
struct Args {
    std::vector<std::string> plugin_dirs;
    CLI::App *list = nullptr, *info = nullptr, *render = nullptr, *play = nullptr,
             *validate = nullptr;
    bool list_json = false;
    std::vector<std::string> info_plugins;
    bool info_json = false;
    wb::cli::RenderOptions render_options;
    wb::cli::LiveOptions play_options;
    wb::cli::ValidateOptions validate_options;
    std::vector<std::string> validate_plugins;
};

void AddPluginPath(CLI::App *cmd, Args &a) {
    cmd->add_option("--plugins", a.plugin_dirs, "a folder searched for plug-ins first (repeatable)")
        ->allow_extra_args(false);
}

void AddList(CLI::App &app, Args &a) {
    a.list = app.add_subcommand("list", "print every plug-in on the plug-in search path");
    a.list->add_flag("--json", a.list_json, "machine-readable output");
    AddPluginPath(a.list, a);
}

void AddInfo(CLI::App &app, Args &a) {
    a.info = app.add_subcommand("info", "print each plug-in's description and pin table");
    a.info->add_option("PLUGIN", a.info_plugins, "deliverable names or plug-in files")->required();
    a.info->add_flag("--json", a.info_json, "machine-readable output");
    AddPluginPath(a.info, a);
}

void AddRender(CLI::App &app, Args &a) {
    wb::cli::RenderOptions &o = a.render_options;
    auto *render = a.render = app.add_subcommand("render", "render a patch file to an audio file");
    render->add_option("PATCH", o.patch, "patch file (JSON), or - for standard input")->required();
    render
        ->add_option(
            "-o,--output", o.output,
            "file to write (.wav .flac .aiff .w64), or - for a WAV stream on standard output")
        ->required();
    render->add_option("--format", o.format,
                       "wav, flac, aiff, w64 or rf64 (default: from the extension)");
    render->add_option("--bits", o.bits, "16 (TPDF-dithered), 24 or 32f");
    render->add_option("--rate", o.rate, "sample rate in Hz (overrides the patch)")
        ->check(FiniteRange(1000.0, 768000.0));
    render->add_option("--block", o.block, "block size in samples (overrides the patch)")
        ->check(CLI::Range(1, 65536));
    render->add_option("--seconds", o.seconds, "length in seconds (overrides the patch)")
        ->check(FiniteRange(0.001, 3600.0));
    render->add_flag("--pcm24", o.pcm24, "the same as --bits 24");
    render->add_option("--start-clock", o.start_clock,
                       "the host's sample clock at the start (default 0)");
    render->add_flag("--no-sleep", o.no_sleep, "a host that ignores the modules' sleep requests");
    render->add_flag("--timing", o.timing,
                     "time each instance's process calls: the summary's cpu ms and the host's "
                     "own share (two clock reads a call)");
    render->add_flag("--json", o.json, "the summary as JSON on standard output");
    render->add_flag("-q,--quiet", o.quiet, "no progress bar");
    render->add_flag("--allow-plugin-paths", o.allow_plugin_paths,
                     "let the patch load plug-in files by path (only for patches you trust)");
    AddPluginPath(render, a);
}

void AddPlay(CLI::App &app, Args &a) {
    wb::cli::LiveOptions &o = a.play_options;
    auto *play = a.play = app.add_subcommand(
        "play", "play a patch live as a JACK client, changed through OSC or standard input");
    play->add_option("PATCH", o.patch, "patch file (JSON)")->required();
    play->add_flag("--connect", o.connect,
                   "connect the first two outputs to the system's playback ports");
    play->add_option("--transport", o.transport, "patch (its own transport) or jack (the server's)")
        ->check(CLI::IsMember({"patch", "jack"}));
    play->add_option("--osc", o.osc_port, "UDP port for OSC control (/wb/set \"inst.pin\" value)")
        ->check(CLI::Range(1, 65535));
    play->add_option("--json-status", o.json_status,
                     "append the status to this file, a JSON line a second");
    play->add_option("--name", o.client_name, "the JACK client's name (default wbhost)");
    play->add_option("--seconds", o.seconds, "stop after this much audio")->check(kPositive);
    play->add_flag("--start-on-connect", o.start_on_connect,
                   "start the patch when all its outputs are connected");
    play->add_flag("--count-calls", o.count_calls,
                   "report allocations, locks and system calls of the process callback");
    play->add_flag("-q,--quiet", o.quiet, "no status line");
    play->add_flag("--allow-plugin-paths", o.allow_plugin_paths,
                   "let the patch name plug-in files by path");
    AddPluginPath(play, a);
}

void AddValidate(CLI::App &app, Args &a) {
    wb::cli::ValidateOptions &o = a.validate_options;
    auto *validate = a.validate =
        app.add_subcommand("validate", "check plug-ins strictly; exits 1 on any failure");
    validate->add_option("PLUGIN", a.validate_plugins, "deliverable names or plug-in files");
    validate->add_option("--level", o.level, "strictness, 1 to 10")->check(CLI::Range(1, 10));
    validate->add_option("--seed", o.seed, "random seed (logged)");
    validate->add_option("--only", o.only, "run only this check (repeatable; see --list)")
        ->allow_extra_args(false);
    validate->add_flag("--list", o.list, "list the checks and exit");
    validate->add_flag("--json", o.json, "machine-readable report");
    validate->add_flag("-v,--verbose", o.verbose, "describe every check");
    validate->add_option("--junit", o.junit, "also write the report as JUnit XML to this file");
    validate->add_option("--repro-dir", o.repro_dir,
                         "folder for the patch files of failing scripts (default: a new temporary "
                         "folder, named in the report)");
    validate
        ->add_option("--control", o.control,
                     "a sample input the module reads once per call or at events: held between "
                     "events in the scripts (repeatable; for a library without metadata, whose "
                     "metadata says it of its inputs itself)")
        ->allow_extra_args(false);
    validate->add_option("--max-ns", o.max_ns, "cost fails above this many nanoseconds per sample")
        ->check(kPositive);
    AddPluginPath(validate, a);
}

int RunValidate(Args &a, const std::vector<std::string> &dirs) {
    wb::cli::ValidateOptions &o = a.validate_options;
    if (!o.list) {
        if (a.validate_plugins.empty()) {
            std::fprintf(stderr, "wbhost validate: name at least one plug-in (or --list)\n");
            return wb::cli::kUsage;
        }
        o.plugins = wb::cli::ResolvePlugins(a.validate_plugins, dirs, "validate");
        if (o.plugins.empty()) return wb::cli::kUsage;
    }
    return wb::cli::Validate(o);
}

// The command the line named, run.
int RunCommand(Args &a) {
    const auto dirs = wb::cli::PluginSearchPath(a.plugin_dirs);
    if (*a.list) return wb::cli::List(dirs, a.list_json);
    if (*a.info) {
        const auto files = wb::cli::ResolvePlugins(a.info_plugins, dirs, "info");
        return files.empty() ? wb::cli::kUsage : wb::cli::Info(files, a.info_json);
    }
    if (*a.render) {
        a.render_options.plugin_dirs = a.plugin_dirs;
        return wb::cli::Render(a.render_options);
    }
    if (*a.play) {
        a.play_options.plugin_dirs = a.plugin_dirs;
        return wb::cli::Play(a.play_options);
    }
    if (*a.validate) return RunValidate(a, dirs);
    return wb::cli::kUsage;
}

} // namespace

int main(int argc, char **argv) {
    // UTF-8 arguments on every platform (Windows passes them in UTF-16).
    std::vector<std::string> args = wb::cli::os::Arguments(argc, argv);
    wb::cli::AnswersChildJobs();
    if (args.size() == 3 && args[1] == "__child") return wb::cli::ChildMain(args[2]);
    std::vector<char *> arg_ptrs;
    for (auto &a : args) arg_ptrs.push_back(a.data());

    CLI::App app{"wbhost: load, render, inspect and validate the pack's plug-ins"};
    app.require_subcommand(1);
    // One command line on every platform: "/x" is a path, never an option.
    app.allow_windows_style_options(false);
    app.set_version_flag("--version", std::string("wbhost ") + WB_VERSION);
    Args a;
    AddList(app, a);
    AddInfo(app, a);
    AddRender(app, a);
    AddPlay(app, a);
    AddValidate(app, a);
    try {
        app.parse(static_cast<int>(arg_ptrs.size()), arg_ptrs.data());
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? wb::cli::kOk : wb::cli::kUsage;
    }
    return RunCommand(a);
}
