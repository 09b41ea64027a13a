#include "play/live_midi.h"

#include <algorithm>

namespace wb::cli {

LiveMidi::LiveMidi(int32_t block, int root, double gate_volts)
    : m_gate(static_cast<size_t>(block), 0.0f), m_pitch(static_cast<size_t>(block), 0.0f),
      m_root(root), m_on(static_cast<float>(gate_volts / 10.0)), m_p(Pitch(root)) {}

// Under a held note, or right where one ended, the gate drops for one
// sample before it rises for the new note.
void LiveMidi::NoteOn(int note, uint32_t clock) WB_NONBLOCKING {
    if (m_count > 0 || (m_ended && m_ended_at == clock)) {
        m_g = 0.0f;
        m_reopen = true;
    } else {
        m_g = m_on;
    }
    if (m_count < 128) m_held[m_count++] = note;
    m_p = Pitch(note);
}

// The last note released closes the gate; the top one released, the pitch
// falls back to the one held before it.
void LiveMidi::NoteOff(int note, uint32_t clock) WB_NONBLOCKING {
    int at = -1;
    for (int i = 0; i < m_count; ++i)
        if (m_held[i] == note) at = i;
    if (at < 0) return;
    const bool top = at == m_count - 1;
    for (int i = at; i + 1 < m_count; ++i) m_held[i] = m_held[i + 1];
    --m_count;
    if (m_count == 0) {
        m_g = 0.0f;
        m_reopen = false;
        m_ended = true;
        m_ended_at = clock;
    } else if (top) {
        m_p = Pitch(m_held[m_count - 1]);
    }
}

void LiveMidi::Apply(const MidiEvent &e, uint32_t clock) WB_NONBLOCKING {
    if (e.size < 3) return;
    const int kind = e.bytes[0] & 0xF0, note = e.bytes[1] & 0x7F, velocity = e.bytes[2] & 0x7F;
    if (kind == 0x90 && velocity > 0)
        NoteOn(note, clock);
    else if (kind == 0x80 || kind == 0x90)
        NoteOff(note, clock);
}

// The cycle in spans between its events' frames: at the start of each, a
// gate that dipped rises again and the events due take effect; the gate and
// pitch then hold to the next event (a dip, for its one sample).
void LiveMidi::Cycle(const MidiEvent *events, size_t count, int32_t n,
                     uint32_t clock) WB_NONBLOCKING {
    const int32_t end = std::min(n, block());
    size_t e = 0;
    for (int32_t k = 0; k < end;) {
        if (m_reopen) {
            m_reopen = false;
            if (m_count > 0) m_g = m_on;
        }
        const uint32_t now = clock + static_cast<uint32_t>(k);
        for (; e < count && events[e].frame <= static_cast<uint32_t>(k); ++e) Apply(events[e], now);
        int32_t until = end;
        if (m_reopen)
            until = k + 1;
        else if (e < count && events[e].frame < static_cast<uint32_t>(end))
            until = static_cast<int32_t>(events[e].frame);
        std::fill(m_gate.begin() + k, m_gate.begin() + until, m_g);
        std::fill(m_pitch.begin() + k, m_pitch.begin() + until, m_p);
        k = until;
    }
}

} // namespace wb::cli
