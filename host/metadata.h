// What the binary interface cannot say about a module, read from the file
// `<name>.json` beside its library (written once, in the module's folder,
// as metadata.json): for every pin a line of description, its unit and
// useful range, and for every input how the module reads it.  A library
// without such a file, or with one that does not parse or does not match
// its pins, gets safe defaults (every sample input read at every sample)
// and a note that says why.
#pragma once

#include "library.h"

#include <string>
#include <vector>

namespace wb::host {

// How a module reads an input: at every sample, once per process call (at
// the call's first sample), or only when a status event arrives.
enum class Read { Sample, Call, Event };
const char *ReadName(Read read);

struct PinMetadata {
    int32_t index = 0;
    std::string name, description;
    bool input = false;
    Read read = Read::Sample; // inputs only
    std::string unit;         // "V", "s", "Hz", "BPM", "ratio", "index", "bool", "none"
    bool has_range = false;
    double low = 0, high = 0; // in the unit (volts for sample pins)
};

struct ModuleMetadata {
    std::string file; // the file read, "" when there is none
    std::string note; // "" when the file gave everything; else what was defaulted and why
    std::string category, description;
    std::vector<PinMetadata> pins; // one per declared pin, in declaration order
    // The sample inputs a module reads once per call or only at its events:
    // a host that wants them exact holds them between status events.
    std::vector<std::string> HeldInputs(const ModuleInfo &info) const;
};

// `<folder>/<name>.json` for `<folder>/<name>.so` (or .dll).
std::string MetadataPath(const std::string &library_path);
// The module's metadata for its declared pins.
ModuleMetadata LoadMetadata(const std::string &library_path, const ModuleInfo &info);

} // namespace wb::host
