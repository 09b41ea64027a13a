// Patch files: JSON that names instances and their plug-ins, pin settings
// in the units the pins declare (volts for sample pins, item text or value
// for enums, paths relative to the patch for file pins), host-side signal
// sources, wires, the transport and the outputs to record.
#pragma once

#include "wbhost.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace wbcli {

// A user's mistake in a patch: the message says where and what.
struct PatchError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Output {
    int instance;
    int pin;
    std::string label; // "instance.pin"
};

struct LoadedPatch {
    float rate = 44100.0f;
    int32_t block = 256;
    double seconds = 2.0;
    bool pcm24 = false;
    std::vector<std::unique_ptr<wbhost::Library>> libraries;
    std::unique_ptr<wbhost::Patch> patch;
    std::vector<Output> outputs;
};

struct RenderOverrides {
    float rate = 0;     // 0: the patch's
    int32_t block = 0;
    double seconds = 0;
};

// Reads and builds a patch; throws PatchError.  Plug-ins are found by
// deliverable name in `plugin_dirs` (in order) or by path.
LoadedPatch LoadPatch(const std::string &path, const std::vector<std::string> &plugin_dirs,
                      const RenderOverrides &overrides);

// The folders searched for plug-ins by name: WBHOST_PLUGIN_PATH (colon
// separated), then the build's plug-in folder.
std::vector<std::string> PluginSearchPath();
std::string FindPlugin(const std::string &name, const std::vector<std::string> &dirs);

} // namespace wbcli
