// The wav source's reader on arbitrary bytes: no crash, no read past the
// data, and samples only from a file it accepts, every one finite.
#include "patch/wav_input.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    for (int32_t channel : {1, 2}) {
        wb::cli::WavInput w;
        std::string error;
        const bool ok = wb::cli::WavInputFromBytes(bytes, channel, &w, &error);
        if (ok != error.empty() || (!ok && !w.samples.empty())) std::abort();
        if (ok && (w.channels < channel || w.samples.size() > size)) std::abort();
        for (float v : w.samples)
            if (!std::isfinite(v)) std::abort();
    }
    return 0;
}
