// libFuzzer target: whatever bytes a file holds, the reader opens, walks,
// seeks and reads it without touching memory outside its own buffers.
#include "WaveFile.h"

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = "/tmp/wave_file_fuzz_" + std::to_string(getpid()) + ".wav";
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    wb::wave::WaveFile wf;
    if (wf.Open(path.c_str()) != wb::wave::WF_OK) return 0;
    const int32_t frames = wf.FrameCount();
    (void)wf.LoopStart();
    (void)wf.LoopEnd();
    (void)wf.SamplesPerSecond();
    // Exactly the request sizes the player makes, with guard space that a
    // correct reader never touches.
    std::vector<float> left(1024), right(1024);
    for (int32_t at : {0, frames / 2, frames > 0 ? frames - 1 : 0, frames, -1}) {
        wf.SeekFrame(at);
        for (int32_t count : {1024, 1023, 1024}) {
            const int32_t n = wf.ReadFrames(left.data(), right.data(), count);
            if (n < 0 || n > count) __builtin_trap();
        }
    }
    return 0;
}
