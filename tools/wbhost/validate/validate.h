// The validator's table of checks.  Each check runs in a child process of
// its own (a crash or a sanitizer's abort is reported as Crashed, not the
// end of the run) and answers one Result.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wb::cli {

enum class Outcome { Passed, Failed, Skipped, Crashed };

struct Result {
    Outcome outcome = Outcome::Passed;
    std::string message;
    std::string script; // a failing script written for replay, or ""
};

struct Context {
    std::string path; // the plug-in file
    std::string name; // its deliverable name
    int level = 5;
    uint32_t seed = 1;
    std::string wav;                  // a small file for file pins
    std::string repro_dir;            // where failing scripts go
    double max_ns = 0;                // cost limit, 0: none
    std::vector<std::string> control; // inputs held between events
};

struct Check {
    const char *name;
    const char *description;
    std::function<Result(Context &)> run;
    // Seconds its child may take at a level; null: the default, generous
    // enough for the slowest check at that level.
    unsigned (*limit)(int level) = nullptr;
};

// What a check's child writes on standard error before each step, so that
// the report of a child that never answered can say what it was doing.
inline constexpr const char *kStepMark = "wbhost validate: step: ";

inline Result Fail(const std::string &m) { return Result{Outcome::Failed, m, ""}; }

// The interface's form and robustness: description, instances, rates and
// blocks, hostile input, bad host calls.
const std::vector<Check> &FormChecks();
// Its promises, each compared on scripts played two ways.
const std::vector<Check> &PromiseChecks();
// The library starts at all: loads, describes itself, makes, opens and
// closes an instance, within a short time.  Runs first; when it fails,
// no other check runs.
const Check &StartupCheck();
// The library and its records as a host sees them: a description that
// stays put, buffers left as handed over, loading and unloading, the GUI
// record.
const std::vector<Check> &LibraryChecks();

} // namespace wb::cli
