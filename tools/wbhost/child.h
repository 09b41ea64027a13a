// Work in a forked child process whose answer comes back through a pipe:
// a crash, an abort or a hang there ends the child, not the caller.
#pragma once

#include <functional>
#include <string>

namespace wbcli {

struct ChildEnd {
    bool started = false;   // false: no pipe or no fork
    bool signaled = false;  // ended by a signal (its number in code)
    int code = 0;           // exit status, or the signal
    std::string reply;      // what `work` returned
};

// `setup` runs first in the child (redirections, an alarm); `work`'s answer
// is written back whole, then the child exits 0 without running destructors.
ChildEnd RunChild(const std::function<std::string()> &work, const std::function<void()> &setup = {});

} // namespace wbcli
