// A JACK MIDI port as a gate and a pitch, by the rules of a MIDI file
// source (midi_file.h): monophonic, last-note priority, the gate dropping
// for one sample where a note starts under a held one or right where one
// ended, the pitch 1 V per octave with 5 V at the root.  Each event takes
// effect at its own frame of the cycle.  Nothing here allocates after
// construction.
#pragma once

#include "wb_realtime.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wb::cli {

struct MidiEvent {
    uint32_t frame; // within the cycle
    uint8_t bytes[3];
    uint8_t size;
};

class LiveMidi {
public:
    LiveMidi(int32_t block, int root, double gate_volts);
    // Renders this cycle's gate and pitch from its events (in frame order).
    void Cycle(const MidiEvent *events, size_t count, int32_t n, uint32_t clock) WB_NONBLOCKING;
    const float *gate() const WB_NONBLOCKING { return m_gate.data(); }
    const float *pitch() const WB_NONBLOCKING { return m_pitch.data(); }
    int32_t block() const { return static_cast<int32_t>(m_gate.size()); }

private:
    void Apply(const MidiEvent &e, uint32_t clock) WB_NONBLOCKING;
    void NoteOn(int note, uint32_t clock) WB_NONBLOCKING;
    void NoteOff(int note, uint32_t clock) WB_NONBLOCKING;
    float Pitch(int note) const {
        return static_cast<float>((5.0 + (note - m_root) / 12.0) / 10.0);
    }

    std::vector<float> m_gate, m_pitch;
    int m_root;
    float m_on;
    float m_g = 0.0f, m_p;
    int m_held[128];
    int m_count = 0;
    bool m_reopen = false; // the gate rises again at the next sample
    bool m_ended = false;  // a note ended at the current sample
    uint32_t m_ended_at = 0;
};

} // namespace wb::cli
