// Where plug-ins are found: by deliverable name along a search path.
#pragma once

#include <string>
#include <vector>

namespace wb::cli {

// The plug-in search path: `extra` (from --plugins), WBHOST_PLUGIN_PATH
// (colon separated; ';' on Windows), then the folder beside the executable
// (`plugins/` in a build tree, `../lib/wbpack/plugins/` when installed; on
// Windows the executable's own folder, as in the zips).
std::vector<std::string> PluginSearchPath(const std::vector<std::string> &extra = {});
// A deliverable name's file on the path, or "" when none.  A name is
// letters, digits, '_' and '-'; anything else is not found.
std::string FindPlugin(const std::string &name, const std::vector<std::string> &dirs);
// A deliverable name or, when it contains a '/' or ends in the plug-in
// suffix, a path (for info and validate, where the user names it).
std::string ResolvePluginArgument(const std::string &arg, const std::vector<std::string> &dirs);
// Every plug-in file on the path, first of each name.
std::vector<std::string> ListPlugins(const std::vector<std::string> &dirs);

// `s` ends in the plug-in suffix (and is more than it).
bool HasPluginSuffix(const std::string &s);

} // namespace wb::cli
