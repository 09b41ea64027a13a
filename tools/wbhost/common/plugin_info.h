// What a host learns about plug-ins through the ABI alone, as JSON: the
// content of `wbhost info --json` and `wbhost list --json`, also given to
// Python.
#pragma once

#include "library.h"
#include "metadata.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace wb::cli {

const char *DirectionName(int32_t direction);
const char *TypeName(int32_t datatype);
const char *KindName(wb::host::Interface kind);

// One plug-in's description and pin table, and its metadata ("metadata":
// the metadata file's form, with "file" and "note"); false (and *error)
// when it cannot be loaded or described.
bool PluginJson(const std::string &path, nlohmann::ordered_json *out, std::string *error);
nlohmann::ordered_json MetadataJson(const wb::host::ModuleMetadata &metadata);
// Every plug-in on the path: name, kind, module name (or why it did not
// load) and file.
// `vet`, when given, is asked first: "" lets a library load, anything else
// marks it "broken" with that message.
nlohmann::ordered_json ListJson(const std::vector<std::string> &dirs,
                                const std::function<std::string(const std::string &)> &vet = {});

} // namespace wb::cli
