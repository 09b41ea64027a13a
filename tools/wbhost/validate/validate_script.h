// The validator's scripts.  A script is a patch file of one instance (named
// "m") that drives every input: sample inputs in pieces, held, noise or
// gates (a status at every change), enum, bool and int inputs by timed
// events, file inputs with a small WAV, and records every output.  Each
// sample's input depends only on its position, so one script can be played
// at any block size, from any start clock, by a host that honours sleep or
// one that does not, and compared; a failing script is shrunk and written
// out for `wbhost render` to replay.
#pragma once

#include "instance.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace wb::cli {

using json = nlohmann::ordered_json;

struct ScriptPlan {
    std::string plugin; // path
    std::string wav;    // for file pins
    uint32_t seed = 1;
    int64_t frames = 8192;
    float rate = 44100.0f;
    int32_t block = 256;
    bool quiet = false; // inputs held, few events (for measuring sleep)
    // Sample inputs the module reads once per call or at its events (its
    // documentation says which): held between events, never streaming.
    std::vector<std::string> control;
};

json MakeScript(const wb::host::ModuleInfo &info, const ScriptPlan &plan);
// A sample input's range in volts: its declared "max,min,..." or -10 to 10.
std::pair<double, double> InputVolts(const wb::host::PinDecl &d);
int64_t ScriptFrames(const json &script);
void SetScriptLength(json &script, int64_t frames); // drops what lies after the end
json WithRate(json script, float rate);             // the same samples at another rate

// What one play gave: every output's samples, the statuses the module
// reported (clocks from the start), and counters.
struct Recording {
    std::vector<std::string> names;               // output pin names
    std::vector<int32_t> pins, types;             // their pin indexes and types
    std::vector<std::vector<float>> outputs;      // one per output, every sample
    std::vector<wb::host::StatusReport> statuses; // clocks relative to the start
    int64_t sleeps = 0, run_blocks = 0, slept_blocks = 0;
    double seconds = 0; // in the instance's Run
    std::string watch;  // real-time findings ("" when none)
    // With PlayOptions::heap: how much more of the heap was in use after the
    // last block than after the first quarter of them, and over how many
    // blocks (0: not measured).
    int64_t heap_growth = 0, heap_blocks = 0;
    std::string error; // the play did not run
};

struct PlayOptions {
    int32_t block = 0; // 0: the script's
    uint32_t start_clock = 0;
    bool honour_sleep = true;
    uint32_t cut_seed = 0; // non-zero: process calls cut at random offsets within each block
    bool watch = false;    // count allocations, locks and system calls after the first block
    // Measure the heap (Recording::heap_growth), keeping nothing that grows
    // with the run meanwhile: no outputs, no log of statuses and sleeps.
    bool heap = false;
    // Called before each block with the instance and the block's index.
    std::function<void(wb::host::Instance &, int64_t block)> before_block;
};

// Plays a script in this process, block by block, so that several can run
// in step or on threads of their own.  The constructor loads and opens it
// (throws std::runtime_error when the script does not load).
class Player {
public:
    Player(const json &script, const PlayOptions &options);
    ~Player();
    bool done() const;
    void Step();
    Recording Finish(); // after the last Step

private:
    struct State;
    std::unique_ptr<State> m;
};

Recording Play(const json &script, const PlayOptions &options);

// The same in a new child process, so that nothing a plug-in kept from an
// earlier run in this process can show; `plays` runs there and its
// recordings come back.  Throws std::runtime_error when the child dies.
std::vector<Recording> InChild(const std::function<std::vector<Recording>()> &plays);
Recording Fresh(const json &script, const PlayOptions &options);

// "" when the two recorded the same; else where they first differ.
enum class Compare { Outputs, OutputsAndStatuses, OutputsAndStatusChanges };
std::string Difference(const Recording &a, const Recording &b, Compare what);

// Shrinks a failing script: halves its length, its events and its pieces
// while `fails` still answers a failure, at most `budget` tries.
json Shrink(json script, const std::function<bool(const json &)> &fails, int budget);

// Writes the script (and a copy of its WAV beside it) for replay; answers
// the patch file's path, or "" when it cannot be written.
std::string WriteScript(json script, const std::string &dir, const std::string &name,
                        const std::string &note);

} // namespace wb::cli
