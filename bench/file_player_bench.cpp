// The file player streaming a 60-second stereo file from the page cache on
// a 44.1 kHz host, per output frame, against libsndfile's raw decode of the
// same file and the Synthesis ToolKit's FileWvIn streaming it in chunks at
// the same rate.  Arguments: Pitch x 1000 (500: step 1.0 for a 44.1 kHz
// file; 550: step 2^0.5, about 1.41), the file's bits (16 or 24) and its
// sample rate (44100, or 22050: half steps).  The player's first block is
// checked against a twin playing the same file one sample per call.
#include "file_player/pins.h"
#include "instance.h"
#include "ratio.h"
#include "twin.h"
#include "wav_fixture.h"

#include <sndfile.h>
#include <stk/FileWvIn.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace wb::file_player_pins;

constexpr int32_t kBlock = 1024;
constexpr int kSeconds = 60;

// One file for each (bits, rate), made once (by the tests' WAV writer) and
// removed at exit.
const std::string &TestFile(int bits, int rate) {
    static std::map<std::pair<int, int>, std::unique_ptr<wb::test::wav::TempFile>> files;
    std::unique_ptr<wb::test::wav::TempFile> &file = files[{bits, rate}];
    if (!file) {
        const int frames = kSeconds * rate;
        wb::test::wav::Bytes data;
        data.reserve(static_cast<size_t>(frames) * 2 * static_cast<size_t>(bits / 8));
        for (int i = 0; i < frames; ++i) {
            const double t = i / static_cast<double>(rate);
            for (const double hz : {220.0, 331.0}) {
                const double x = 0.37 * std::sin(2 * M_PI * hz * t);
                if (bits == 24)
                    wb::test::wav::Put24(data, static_cast<int32_t>(std::lrint(x * 8388607.0)));
                else
                    wb::test::wav::Put16(data, static_cast<uint16_t>(std::lrint(x * 32767.0)));
            }
        }
        file = std::make_unique<wb::test::wav::TempFile>(
            wb::test::wav::Riff({{"fmt ", wb::test::wav::Fmt(1, 2, static_cast<uint32_t>(rate),
                                                             static_cast<uint16_t>(bits))},
                                 {"data", data}}));
    }
    return file->path();
}

int Bits(const benchmark::State &state) {
    return state.range(1) ? static_cast<int>(state.range(1)) : 16;
}
int FileRate(const benchmark::State &state) {
    return state.range(2) ? static_cast<int>(state.range(2)) : 44100;
}

void FilePlayer(benchmark::State &state) {
    std::string error;
    static auto lib =
        wb::host::Library::Load(std::string(WB_PLUGIN_DIR) + "/file_player.so", &error);
    const auto make = [&] {
        wb::host::InstanceOptions o;
        o.block_size = kBlock;
        o.record = false;
        auto inst = wb::host::Instance::Create(*lib, o, nullptr);
        const std::pair<int, float> c[] = {
            {kGate, 1.0f},      {kRewind, 0.0f},
            {kFilePosIn, 0.0f}, {kStartAdj, 0.0f},
            {kEndAdj, 1.0f},    {kPitch, static_cast<float>(state.range(0)) / 1000.0f}};
        for (auto [pin, v] : c) std::fill(inst->buffer(pin), inst->buffer(pin) + kBlock, v);
        inst->SetValue(kRepeat, 1);
        inst->SetFileName(kWaveFile, TestFile(Bits(state), FileRate(state)));
        inst->Open();
        inst->QueueValue(kRepeat, 1, 0);
        inst->QueueStatus(kGate, PS_STREAMING, 0);
        inst->QueueStatus(kWaveFile, PS_CHANGED, 0);
        inst->Run(kBlock);
        return inst;
    };
    auto inst = make();
    auto *rec = static_cast<WBModuleStruct *>(inst->record());
    wb::bench::CheckAgainstTwin(state, *inst, *make(), kBlock,
                                [&] { rec->process_function(rec->object, 0, kBlock); });
    for (auto _ : state) {
        rec->process_function(rec->object, 0, kBlock);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void SndfileDecode(benchmark::State &state) {
    SF_INFO info{};
    SNDFILE *sf = sf_open(TestFile(Bits(state), FileRate(state)).c_str(), SFM_READ, &info);
    std::vector<float> frames(2 * kBlock);
    for (auto _ : state) {
        if (sf_readf_float(sf, frames.data(), kBlock) < kBlock) sf_seek(sf, 0, SEEK_SET);
        benchmark::DoNotOptimize(frames.data());
    }
    sf_close(sf);
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void StkFileWvIn(benchmark::State &state) {
    stk::Stk::setSampleRate(44100.0);
    stk::FileWvIn in(1000, kBlock); // chunked: files over 1000 frames stream
    in.openFile(TestFile(Bits(state), FileRate(state)));
    // The step relative to the file's rate; FileWvIn scales it by the rates' ratio itself.
    in.setRate(std::pow(2.0, (static_cast<double>(state.range(0)) / 1000.0 - 0.5) * 10.0));
    stk::StkFrames frames(kBlock, 2);
    for (auto _ : state) {
        if (in.isFinished()) in.reset();
        in.tick(frames);
        benchmark::DoNotOptimize(&frames[0]);
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

} // namespace

// Step 1.0 (16 and 24 bits), step 1.41, and a 22050 Hz file (step 0.5).
void Cases(benchmark::internal::Benchmark *b) {
    b->Args({500, 16, 44100})
        ->Args({500, 24, 44100})
        ->Args({550, 16, 44100})
        ->Args({500, 16, 22050});
}
BENCHMARK(FilePlayer)->Apply(Cases);
BENCHMARK(SndfileDecode)->Args({500, 16, 44100})->Args({500, 24, 44100});
BENCHMARK(StkFileWvIn)->Apply(Cases);

int main(int argc, char **argv) {
    return wb::bench::Main(argc, argv,
                           {{"FilePlayer", "SndfileDecode"}, {"FilePlayer", "StkFileWvIn"}});
}
