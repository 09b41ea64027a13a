// wbhost: the command-line host for the pack's plug-ins.
#include "commands.h"

#include <CLI/CLI.hpp>

int main(int argc, char **argv) {
    CLI::App app{"wbhost: load, render, inspect and validate the pack's plug-ins"};
    app.require_subcommand(1);

    std::vector<std::string> info_plugins;
    bool info_json = false;
    auto *info = app.add_subcommand("info", "print each plug-in's description and pin table");
    info->add_option("PLUGIN", info_plugins, "plug-in files")->required()->check(CLI::ExistingFile);
    info->add_flag("--json", info_json, "machine-readable output");

    wbcli::RenderOptions render_options;
    auto *render = app.add_subcommand("render", "render a patch file to a WAV file");
    render->add_option("PATCH", render_options.patch, "patch file (JSON)")->required()->check(CLI::ExistingFile);
    render->add_option("-o,--output", render_options.output, "WAV file to write")->required();
    render->add_option("--rate", render_options.rate, "sample rate in Hz (overrides the patch)")->check(CLI::Range(1000.0, 768000.0));
    render->add_option("--block", render_options.block, "block size in samples (overrides the patch)")->check(CLI::Range(1, 65536));
    render->add_option("--seconds", render_options.seconds, "length in seconds (overrides the patch)")->check(CLI::Range(0.001, 3600.0));
    render->add_flag("--pcm24", render_options.pcm24, "write 24-bit PCM instead of 32-bit float");
    render->add_flag("-q,--quiet", render_options.quiet, "no progress bar");

    wbcli::ValidateOptions validate_options;
    auto *validate = app.add_subcommand("validate", "check plug-ins strictly; exits 1 on any failure");
    validate->add_option("PLUGIN", validate_options.plugins, "plug-in files")->required()->check(CLI::ExistingFile);
    validate->add_option("--level", validate_options.level, "strictness, 1 to 10")->check(CLI::Range(1, 10));
    validate->add_option("--seed", validate_options.seed, "random seed (logged)");
    validate->add_flag("-v,--verbose", validate_options.verbose, "describe every check");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        const int code = app.exit(e);
        return code == 0 ? wbcli::kOk : wbcli::kUsage;
    }
    if (*info) return wbcli::Info(info_plugins, info_json);
    if (*render) return wbcli::Render(render_options);
    if (*validate) return wbcli::Validate(validate_options);
    return wbcli::kUsage;
}
