// Builds without the counting C-library functions (Windows, whose C
// runtime cannot be interposed this way): the real-time check is skipped.
#include "common/rt_watch.h"

namespace wb::cli::rtwatch {

bool Available() { return false; }
void Count(bool) WB_NONBLOCKING {}
void Watch(bool) WB_NONBLOCKING {}
std::vector<std::pair<std::string, long>> Take() { return {}; }
void Reset() WB_NONBLOCKING {}
bool IsFileRead(const std::string &) { return false; }

} // namespace wb::cli::rtwatch
