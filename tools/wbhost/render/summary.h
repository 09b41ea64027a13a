// What a finished render says: a summary per instance, as JSON or on
// standard error, with a warning when every recorded output is silent.
#pragma once

#include "commands.h"
#include "render/meters.h"
#include "render/target.h"

#include <nlohmann/json.hpp>

namespace wb::cli {

struct RenderFacts {
    const RenderOptions &options;
    const Target &target;
    LoadedPatch &lp;
    const Meters &meters;
    double wall = 0.0;           // seconds from the first block to the file in place
    double slowest = 0.0;        // seconds, the longest block and its metering
    double output_seconds = 0.0; // converting, writing, syncing, replacing
};

nlohmann::ordered_json SummaryJson(const RenderFacts &f);
// The summary on standard error (or, with --json, on standard output, or
// standard error where the audio goes to standard output).
void Report(const RenderFacts &f);

} // namespace wb::cli
