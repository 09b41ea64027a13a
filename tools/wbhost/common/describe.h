// A plug-in library is trusted only once it has described itself in a child
// process under a time limit: one that crashes, hangs, exits or answers
// nonsense there is named with what happened, and this process never loads
// it.  Answers are kept in a cache file keyed by the library's path, size
// and modification time ($XDG_CACHE_HOME/wbhost, else ~/.cache/wbhost; on
// Windows %LOCALAPPDATA%\wbhost), so a library already seen costs no child.
// A library that did not answer in time is not cached: the next run asks
// again.
#pragma once

#include <string>

namespace wb::cli {

// Seconds a library may take to describe itself.
inline constexpr unsigned kDescribeSeconds = 10;

// "" when the library at `path` described itself, else why not
// ("clock_bad.so: crashed (SIGSEGV) while describing itself").
std::string VetLibrary(const std::string &path);

} // namespace wb::cli
