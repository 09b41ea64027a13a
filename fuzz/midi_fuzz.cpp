// wbhost's MIDI file reader on arbitrary bytes: no crash, no read past the
// data, and notes only from a file it accepts.
#include "patch/midi_file.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    for (int track : {0, 1}) {
        std::string error;
        const auto notes =
            wb::cli::MidiNotesFromBytes(bytes, wb::cli::MidiOptions{track, 0, 60}, &error);
        if (!error.empty() && !notes.empty()) std::abort();
        double last = 0.0;
        for (const auto &n : notes) {
            if (!(n.seconds >= last) || !std::isfinite(n.seconds) || n.note < 0 || n.note > 127)
                std::abort();
            last = n.seconds;
        }
        wb::cli::MidiToSteps(notes, wb::cli::MidiOptions{}, 48000.0f, 10.0);
    }
    return 0;
}
