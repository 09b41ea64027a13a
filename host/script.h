// A reproducible script that drives one instance the way a busy host does:
// inputs held or streaming (noise or gates of any period), changed at
// random clocks with the matching status events, enum items switched,
// blocks of one size, a moving transport.  The same options give the same
// run, sample for sample, wherever and whenever it runs; what the instance
// did comes back as a hash of its outputs and its statuses and sleeps
// relative to the start clock, so runs can be compared.
#pragma once

#include "instance.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace wb::host {

// Sample values that catch careless arithmetic: not a number, the
// infinities, the smallest denormal, the float range's ends, minus zero.
// The validator's hostile inputs and the interface fuzzer draw from it.
inline constexpr float kOddSamples[] = {std::numeric_limits<float>::quiet_NaN(),
                                        std::numeric_limits<float>::infinity(),
                                        -std::numeric_limits<float>::infinity(),
                                        std::numeric_limits<float>::denorm_min(),
                                        3e38f,
                                        -3e38f,
                                        -0.0f};

// As a host sets an instance up before Open: every output connected and
// every file pin naming `wav`.
void ConnectAll(Instance &inst, const std::string &wav);

// A playing 4/4 transport at `tempo` BPM (only the play flag set).
WBTimeInfo PlayingTransport(double tempo);

struct ScriptOptions {
    float rate = 44100.0f;
    int32_t block = 256;
    int32_t blocks = 32;
    uint32_t seed = 1;
    uint32_t start_clock = 0; // the host's sample clock at Open
    std::string wav;          // for file pins
    bool record = true;       // keep statuses and sleeps (off for long soaks)
    bool hash = true;         // hash the outputs
    // After each block: its index and the seconds the instance's Run took.
    std::function<void(int32_t block, double run_seconds)> on_block;
};

struct ScriptResult {
    bool ok = false;
    std::string error;
    uint64_t output_hash = 0;           // every sample output's bits, block by block
    std::vector<StatusReport> statuses; // clocks relative to the start
    std::vector<uint32_t> sleeps;       // relative to the start
    int64_t non_finite = 0;             // NaN or infinite output samples
    int64_t foreign_descriptors = 0;    // MD_GET_PROCESS_FUNCTION answers naming another instance
    bool operator==(const ScriptResult &o) const {
        return ok == o.ok && output_hash == o.output_hash && statuses == o.statuses &&
               sleeps == o.sleeps && foreign_descriptors == o.foreign_descriptors;
    }
};

ScriptResult RunScript(Library &library, const ScriptOptions &options);

} // namespace wb::host
