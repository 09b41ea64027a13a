#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wb::cli {

// Exit codes scripts can rely on.
enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kInputError = 3, kOutputError = 4 };

// Plug-ins named on the command line: deliverable names or paths.
std::vector<std::string> ResolvePlugins(const std::vector<std::string> &args,
                                        const std::vector<std::string> &plugin_dirs,
                                        const char *command);

int Info(const std::vector<std::string> &plugins, bool json);
int List(const std::vector<std::string> &plugin_dirs, bool json);

struct RenderOptions {
    std::string patch, output;
    float rate = 0;
    int32_t block = 0;
    double seconds = 0;
    bool pcm24 = false;
    std::string format; // container; empty: from the extension
    std::string bits;   // 16, 24, 32f; empty: the patch's or the container's
    bool quiet = false;
    bool json = false;
    std::vector<std::string> plugin_dirs;
    bool allow_plugin_paths = false;
    uint32_t start_clock = 0; // the host's sample clock at the start
    bool no_sleep = false;    // ignore the modules' sleep requests
    bool timing = false;      // time every instance's process calls
};
int Render(const RenderOptions &options);

struct LiveOptions {
    std::string patch;
    std::vector<std::string> plugin_dirs;
    bool allow_plugin_paths = false;
    bool connect = false;            // the first two outputs to the system's playback ports
    std::string transport = "patch"; // or "jack": the server's transport
    std::string osc_port;            // "" : no OSC
    std::string json_status;         // a file the status is appended to, a JSON line a second
    std::string client_name = "wbhost";
    double seconds = 0; // stop after this much audio; 0: when stopped
    bool start_on_connect =
        false;                // the patch starts at the first cycle all its outputs are connected
    bool count_calls = false; // report what the process callback asked of the C library
    bool quiet = false;
};
int Play(const LiveOptions &options);

struct ValidateOptions {
    std::vector<std::string> plugins;
    int level = 5;
    uint32_t seed = 1;
    bool verbose = false;
    bool list = false;
    bool json = false;
    std::vector<std::string> only;
    std::string junit;     // JUnit XML report to write
    std::string repro_dir; // where failing scripts are written ("": a new temporary folder)
    double max_ns = 0;     // cost: fail above this many ns per sample (0: report only)
    std::vector<std::string> control; // sample inputs read once per call: held between events
                                      // (beside those the plug-in's metadata names)
    std::vector<std::string> plugin_dirs;
};
int Validate(const ValidateOptions &options);

} // namespace wb::cli
