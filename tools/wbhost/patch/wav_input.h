// A WAV file as a sample source: one channel of a RIFF WAVE file (PCM 16,
// 24 or 32 bit, or 32- or 64-bit float), read whole, as stream values
// (full scale is 1.0, 10 volts), for driving a sample input with recorded
// or computed samples.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wb::cli {

struct WavInput {
    std::vector<float> samples; // the channel asked for
    int32_t rate = 0;
    int32_t channels = 0;
};

// Reads channel `channel` (from 1) of the file at `path`.  Answers false
// with *error in words when the file cannot be read, is no WAV file of a
// supported encoding, lacks the channel, or holds a sample that is not a
// finite number.
bool ReadWavInput(const std::string &path, int32_t channel, WavInput *out, std::string *error);
// The same from a file's bytes.
bool WavInputFromBytes(const std::string &bytes, int32_t channel, WavInput *out,
                       std::string *error);

// Files above this are refused: a source holds its samples in memory.
constexpr uint64_t kMaxWavInputBytes = uint64_t{2} << 30;

} // namespace wb::cli
