// Work in a child process whose answer comes back through a pipe: a crash,
// an abort or a hang there ends the child, not the caller.
//
// POSIX systems fork, so the child runs a function of the caller's.  On
// Windows a child is this program started again (`wbhost __child KIND`)
// with a job on its standard input: only work that can be written down as
// text can go there.
#pragma once

#include <functional>
#include <string>

namespace wb::cli {

struct ChildEnd {
    bool started = false;         // false: no pipe, no fork, no process
    bool signaled = false;        // ended abnormally: by a signal, an exception or the time limit
    bool timed_out = false;       // ended by the parent at the time limit
    int code = 0;                 // exit status, the signal or the exception code
    std::string reply;            // what the child answered
    std::string errors;           // its standard error
    std::string Describe() const; // "signal 11 (...)", "exception 0x...", "exit status 3",
                                  // "no answer within its time limit"
};

#ifndef _WIN32
// `setup` runs first in the child; `work`'s answer is written back whole,
// then the child exits 0 without running destructors.  After `seconds`
// (0: no limit) the child is killed.  A child ends with its parent.
ChildEnd RunChild(const std::function<std::string()> &work, const std::function<void()> &setup = {},
                  unsigned seconds = 0);
#endif

// Whether children are programs started anew rather than forks: always on
// Windows; elsewhere when WBHOST_SPAWN_CHILDREN is set (so those paths can
// be tested there too).  Never in a program that has not said it answers
// `__child KIND` (the Python module's host is such a program, and forks).
bool SpawnChildren();
void AnswersChildJobs(); // wbhost's main, first thing

// Runs `wbhost __child KIND` with `input` on its standard input, ended after
// `seconds` (0: no limit).  Its standard output is the reply.
ChildEnd RunSelf(const std::string &kind, const std::string &input, unsigned seconds);

// What a `__child KIND` run does with its input; the answer goes to
// standard output.  Registered by the commands that start such children.
using ChildJob = std::string (*)(const std::string &input);
void RegisterChildJob(const char *kind, ChildJob job);
int ChildMain(const std::string &kind); // reads standard input, answers, exits

} // namespace wb::cli
