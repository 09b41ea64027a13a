// Counts what code running inside a module's process function asks of the
// C library: allocations, locks and system calls.  wbhost provides those
// functions itself and forwards them; a call counts only while counting is
// on and the calling thread is inside a process function
// (wb::host::in_module_process).  Not in sanitizer builds, whose runtimes
// provide the allocator themselves.
#pragma once

#include "wb_realtime.h"

#include <string>
#include <utility>
#include <vector>

namespace wb::cli::rtwatch {

bool Available();
void Count(bool on) WB_NONBLOCKING;
// Marks the calling thread as one whose every call counts (a real-time
// callback of the host's own), not only those inside process functions.
void Watch(bool on) WB_NONBLOCKING;
// Every function called since the last Take, with its count; resets them.
std::vector<std::pair<std::string, long>> Take();
// Resets the counts without reading them (from a real-time callback).
void Reset() WB_NONBLOCKING;
// Whether a counted function is a file read (the file player's own rules
// name its reads).
bool IsFileRead(const std::string &name);

} // namespace wb::cli::rtwatch
