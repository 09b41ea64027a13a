// The file player streaming a 60-second 16-bit stereo 44.1 kHz file from
// the page cache, per output frame, against libsndfile's raw decode of the
// same file and the Synthesis ToolKit's FileWvIn streaming it in chunks.
#include "ratio.h"
#include "wbhost.h"

#include <sndfile.h>
#include <stk/FileWvIn.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

enum { kGate, kRewind, kWaveFile, kFilePosIn, kStartAdj, kEndAdj, kPitch, kDirection, kRepeat };

constexpr int32_t kBlock = 1024;
constexpr int kFrames = 60 * 44100;

const std::string &TestFile() {
    static const std::string path = [] {
        const std::string p = "/tmp/wb_file_player_bench_" + std::to_string(getpid()) + ".wav";
        SF_INFO info{};
        info.samplerate = 44100;
        info.channels = 2;
        info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
        SNDFILE *sf = sf_open(p.c_str(), SFM_WRITE, &info);
        std::vector<short> block(2 * 4410);
        for (int at = 0; at < kFrames; at += 4410) {
            for (int k = 0; k < 4410; ++k) {
                const double t = (at + k) / 44100.0;
                block[2 * k] = static_cast<short>(12000 * std::sin(2 * M_PI * 220 * t));
                block[2 * k + 1] = static_cast<short>(12000 * std::sin(2 * M_PI * 331 * t));
            }
            sf_writef_short(sf, block.data(), 4410);
        }
        sf_close(sf);
        std::atexit([] { std::remove(TestFile().c_str()); });
        return p;
    }();
    return path;
}

// range(0): Pitch x 1000 (500: step 1.0; 550: step 2^0.5, about 1.41).
void FilePlayer(benchmark::State &state) {
    std::string error;
    static auto lib = wbhost::Library::Load(std::string(WB_PLUGIN_DIR) + "/file_player.so", &error);
    wbhost::InstanceOptions o;
    o.block_size = kBlock;
    o.record = false;
    auto inst = wbhost::Instance::Create(*lib, o, nullptr);
    const std::pair<int, float> c[] = {{kGate, 1.0f}, {kRewind, 0.0f}, {kFilePosIn, 0.0f}, {kStartAdj, 0.0f},
                                       {kEndAdj, 1.0f}, {kPitch, static_cast<float>(state.range(0)) / 1000.0f}};
    for (auto [pin, v] : c) std::fill(inst->buffer(pin), inst->buffer(pin) + kBlock, v);
    inst->SetValue(kRepeat, 1);
    inst->SetFileName(kWaveFile, TestFile());
    inst->Open();
    inst->QueueValue(kRepeat, 1, 0);
    inst->QueueStatus(kGate, PS_STREAMING, 0);
    inst->QueueStatus(kWaveFile, PS_CHANGED, 0);
    inst->Run(kBlock);
    auto *rec = static_cast<WBModuleStruct *>(inst->record());
    for (auto _ : state) {
        rec->process_function(rec->object, 0, kBlock);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kBlock);
}

void SndfileDecode(benchmark::State &state) {
    SF_INFO info{};
    SNDFILE *sf = sf_open(TestFile().c_str(), SFM_READ, &info);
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
    in.openFile(TestFile());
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

BENCHMARK(FilePlayer)->Arg(500)->Arg(550);
BENCHMARK(SndfileDecode)->Arg(500)->Arg(550);
BENCHMARK(StkFileWvIn)->Arg(500)->Arg(550);

int main(int argc, char **argv) {
    return wbbench::Main(argc, argv, {{"FilePlayer", "SndfileDecode"}, {"FilePlayer", "StkFileWvIn"}});
}
