// Standard MIDI files as a gate and a pitch: one track or channel (or all),
// monophonic with last-note priority.  The gate is high while a note is
// held and drops for one sample when a new note starts under it, so an
// envelope retriggers; the pitch is 1 V per octave, 5 V at the root note,
// and holds after the release.
#pragma once

#include "patch/signals.h"

#include <string>
#include <vector>

namespace wb::cli {

struct MidiOptions {
    int track = 0;   // 1-based; 0: every track
    int channel = 0; // 1 to 16; 0: every channel
    int root = 60;   // the note that gives 5 V
};

struct MidiNote {
    double seconds;
    bool on;
    int note;
};

// Note-ons and -offs in time order; sets *error (and answers nothing) when
// the file cannot be read as a MIDI file.
std::vector<MidiNote> ReadMidiNotes(const std::string &path, const MidiOptions &options,
                                    std::string *error);
// The same from a file's bytes.
std::vector<MidiNote> MidiNotesFromBytes(const std::string &bytes, const MidiOptions &options,
                                         std::string *error);

struct MidiSteps {
    Steps gate, pitch;
};
MidiSteps MidiToSteps(const std::vector<MidiNote> &notes, const MidiOptions &options, float rate,
                      double gate_volts);

} // namespace wb::cli
