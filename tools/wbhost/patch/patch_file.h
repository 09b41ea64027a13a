// Patch files: JSON that names instances and their plug-ins, pin settings
// in the units the pins declare (volts for sample pins, item text or value
// for enums, paths relative to the patch for file pins), host-side signal
// sources, wires with gain and offset, timed events, the transport and the
// outputs to record.  docs/patch-format.md describes every field.
//
// A patch is outside input: every value is type- and range-checked before
// use, unknown keys are refused, and every mistake is a PatchError whose
// message names the file, the field and what was expected.
#pragma once

#include "common/plugin_path.h"
#include "common/text.h"
#include "patch.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace wb::cli {

// Its message is printable (every name in it passed through Printable).
struct PatchError : std::runtime_error {
    explicit PatchError(const std::string &what) : std::runtime_error(Printable(what)) {}
};

struct Output {
    int instance;
    int pin;
    std::string label; // "instance.pin" as the patch wrote it
};

enum class SampleFormat { Float32, Pcm24, Pcm16 };

struct LoadedPatch {
    float rate = 44100.0f;
    int32_t block = 256;
    double seconds = 2.0;
    int64_t frames = 0; // seconds x rate, rounded
    SampleFormat format = SampleFormat::Float32;
    bool format_given = false; // the patch named one
    std::vector<std::unique_ptr<wb::host::Library>> libraries;
    std::unique_ptr<wb::host::Patch> patch;
    std::vector<Output> outputs;
    std::vector<std::string> input_files; // the patch and every file it reads
    std::vector<std::string> notes;       // said on standard error before rendering
};

struct LoadOptions {
    std::vector<std::string> plugin_dirs; // searched in order, by deliverable name
    bool allow_plugin_paths = false;      // "plugin" may be a path
    float rate = 0;                       // overrides; 0: the patch's
    int32_t block = 0;
    double seconds = 0;
    uint32_t start_clock = 0; // the host's sample clock at the start
    bool honour_sleep = true; // false: a host that ignores HC_SLEEP
    bool record = false;      // keep each instance's call and status log
    uint32_t cut_seed = 0;    // non-zero: process calls cut at random offsets too
    // Asked before a library is loaded here: "" lets it load, anything else
    // is why not (wbhost: the library described itself in a child first).
    std::function<std::string(const std::string &file)> vet;
    // Live play (wbhost play): the signal of a "jack" source from its port,
    // and the gate and pitch of a "midi" source that names a port instead
    // of a file.  Unset (a render), such sources are refused.
    std::function<wb::host::SignalFn(const std::string &port)> audio_port;
    std::function<std::pair<wb::host::SignalFn, wb::host::SignalFn>(const std::string &port,
                                                                    int root, double level)>
        midi_port;
    // From Python (wbpack): the samples of an "array" source by its name;
    // an empty function when no array of that name was given.  Unset (the
    // command line), such sources are refused.
    std::function<wb::host::SignalFn(const std::string &name)> array_input;
};

// A change of one input while playing ("instance.pin" and a value as the
// patch's "pins" take it): the input and its new value.  Throws PatchError.
struct LiveChange {
    int inst = -1, pin = -1;
    bool sample = false; // a held sample input (stream value) or an enum/bool/int value
    float stream = 0.0f;
    int32_t value = 0;
};
LiveChange ResolveLiveChange(const wb::host::Patch &patch, const std::string &pin,
                             const nlohmann::json &value);
// A JACK port's short name for a label: no ':' (it separates the client's name).
std::string PortName(std::string label);

// A patch's text with the name its messages use and the folder its files
// are relative to, read from `path` (standard input for "-").  Throws
// PatchError.
struct PatchSource {
    std::string text, name, base_dir;
};
PatchSource ReadPatch(const std::string &path);

// The patch file at `path`, or standard input for "-".  Throws PatchError.
LoadedPatch LoadPatch(const std::string &path, const LoadOptions &options);
// The same from text; `name` labels messages, `base_dir` resolves files.
LoadedPatch LoadPatchText(const std::string &text, const std::string &name,
                          const std::string &base_dir, const LoadOptions &options);

constexpr size_t kMaxPatchBytes = 16u << 20;
constexpr int kMaxPatchDepth = 64;

} // namespace wb::cli
