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

    std::vector<std::string> plugin_dirs;
    auto add_plugin_path = [&](CLI::App *cmd) {
        cmd->add_option("--plugins", plugin_dirs,
                        "a folder searched for plug-ins first (repeatable)")
            ->allow_extra_args(false);
    };

    bool list_json = false;
    auto *list = app.add_subcommand("list", "print every plug-in on the plug-in search path");
    list->add_flag("--json", list_json, "machine-readable output");
    add_plugin_path(list);

    std::vector<std::string> info_plugins;
    bool info_json = false;
    auto *info = app.add_subcommand("info", "print each plug-in's description and pin table");
    info->add_option("PLUGIN", info_plugins, "deliverable names or plug-in files")->required();
    info->add_flag("--json", info_json, "machine-readable output");
    add_plugin_path(info);

    wb::cli::RenderOptions render_options;
    auto *render = app.add_subcommand("render", "render a patch file to an audio file");
    render->add_option("PATCH", render_options.patch, "patch file (JSON), or - for standard input")
        ->required();
    render
        ->add_option(
            "-o,--output", render_options.output,
            "file to write (.wav .flac .aiff .w64), or - for a WAV stream on standard output")
        ->required();
    render->add_option("--format", render_options.format,
                       "wav, flac, aiff, w64 or rf64 (default: from the extension)");
    render->add_option("--bits", render_options.bits, "16 (TPDF-dithered), 24 or 32f");
    render->add_option("--rate", render_options.rate, "sample rate in Hz (overrides the patch)")
        ->check(FiniteRange(1000.0, 768000.0));
    render
        ->add_option("--block", render_options.block, "block size in samples (overrides the patch)")
        ->check(CLI::Range(1, 65536));
    render
        ->add_option("--seconds", render_options.seconds, "length in seconds (overrides the patch)")
        ->check(FiniteRange(0.001, 3600.0));
    render->add_flag("--pcm24", render_options.pcm24, "the same as --bits 24");
    render->add_option("--start-clock", render_options.start_clock,
                       "the host's sample clock at the start (default 0)");
    render->add_flag("--no-sleep", render_options.no_sleep,
                     "a host that ignores the modules' sleep requests");
    render->add_flag("--timing", render_options.timing,
                     "time each instance's process calls: the summary's cpu ms and the host's "
                     "own share (two clock reads a call)");
    render->add_flag("--json", render_options.json, "the summary as JSON on standard output");
    render->add_flag("-q,--quiet", render_options.quiet, "no progress bar");
    render->add_flag("--allow-plugin-paths", render_options.allow_plugin_paths,
                     "let the patch load plug-in files by path (only for patches you trust)");
    add_plugin_path(render);

    wb::cli::LiveOptions play_options;
    auto *play = app.add_subcommand(
        "play", "play a patch live as a JACK client, changed through OSC or standard input");
    play->add_option("PATCH", play_options.patch, "patch file (JSON)")->required();
    play->add_flag("--connect", play_options.connect,
                   "connect the first two outputs to the system's playback ports");
    play->add_option("--transport", play_options.transport,
                     "patch (its own transport) or jack (the server's)")
        ->check(CLI::IsMember({"patch", "jack"}));
    play->add_option("--osc", play_options.osc_port,
                     "UDP port for OSC control (/wb/set \"inst.pin\" value)")
        ->check(CLI::Range(1, 65535));
    play->add_option("--json-status", play_options.json_status,
                     "append the status to this file, a JSON line a second");
    play->add_option("--name", play_options.client_name, "the JACK client's name (default wbhost)");
    play->add_option("--seconds", play_options.seconds, "stop after this much audio")
        ->check(kPositive);
    play->add_flag("--start-on-connect", play_options.start_on_connect,
                   "start the patch when all its outputs are connected");
    play->add_flag("--count-calls", play_options.count_calls,
                   "report allocations, locks and system calls of the process callback");
    play->add_flag("-q,--quiet", play_options.quiet, "no status line");
    play->add_flag("--allow-plugin-paths", play_options.allow_plugin_paths,
                   "let the patch name plug-in files by path");
    add_plugin_path(play);

    wb::cli::ValidateOptions validate_options;
    std::vector<std::string> validate_plugins;
    auto *validate =
        app.add_subcommand("validate", "check plug-ins strictly; exits 1 on any failure");
    validate->add_option("PLUGIN", validate_plugins, "deliverable names or plug-in files");
    validate->add_option("--level", validate_options.level, "strictness, 1 to 10")
        ->check(CLI::Range(1, 10));
    validate->add_option("--seed", validate_options.seed, "random seed (logged)");
    validate
        ->add_option("--only", validate_options.only,
                     "run only this check (repeatable; see --list)")
        ->allow_extra_args(false);
    validate->add_flag("--list", validate_options.list, "list the checks and exit");
    validate->add_flag("--json", validate_options.json, "machine-readable report");
    validate->add_flag("-v,--verbose", validate_options.verbose, "describe every check");
    validate->add_option("--junit", validate_options.junit,
                         "also write the report as JUnit XML to this file");
    validate->add_option(
        "--repro-dir", validate_options.repro_dir,
        "folder for the patch files of failing scripts (default: a new temporary folder, "
        "named in the report)");
    validate
        ->add_option("--control", validate_options.control,
                     "a sample input the module reads once per call or at events: held between "
                     "events in the scripts (repeatable; for a library without metadata, whose "
                     "metadata says it of its inputs itself)")
        ->allow_extra_args(false);
    validate
        ->add_option("--max-ns", validate_options.max_ns,
                     "cost fails above this many nanoseconds per sample")
        ->check(kPositive);
    add_plugin_path(validate);

    try {
        app.parse(static_cast<int>(arg_ptrs.size()), arg_ptrs.data());
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? wb::cli::kOk : wb::cli::kUsage;
    }
    const auto dirs = wb::cli::PluginSearchPath(plugin_dirs);
    if (*list) return wb::cli::List(dirs, list_json);
    if (*info) {
        const auto files = wb::cli::ResolvePlugins(info_plugins, dirs, "info");
        return files.empty() ? wb::cli::kUsage : wb::cli::Info(files, info_json);
    }
    if (*render) {
        render_options.plugin_dirs = plugin_dirs;
        return wb::cli::Render(render_options);
    }
    if (*play) {
        play_options.plugin_dirs = plugin_dirs;
        return wb::cli::Play(play_options);
    }
    if (*validate) {
        if (!validate_options.list) {
            if (validate_plugins.empty()) {
                std::fprintf(stderr, "wbhost validate: name at least one plug-in (or --list)\n");
                return wb::cli::kUsage;
            }
            validate_options.plugins = wb::cli::ResolvePlugins(validate_plugins, dirs, "validate");
            if (validate_options.plugins.empty()) return wb::cli::kUsage;
        }
        return wb::cli::Validate(validate_options);
    }
    return wb::cli::kUsage;
}
