#include "play/live_midi.h"

namespace wb::cli {

LiveMidi::LiveMidi(int32_t block, int root, double gate_volts)
    : m_gate(static_cast<size_t>(block), 0.0f), m_pitch(static_cast<size_t>(block), 0.0f),
      m_root(root), m_on(static_cast<float>(gate_volts / 10.0)), m_p(Pitch(root)) {}

void LiveMidi::Apply(const MidiEvent &e, uint32_t clock) WB_NONBLOCKING {
    if (e.size < 3) return;
    const int kind = e.bytes[0] & 0xF0, note = e.bytes[1] & 0x7F, velocity = e.bytes[2] & 0x7F;
    if (kind == 0x90 && velocity > 0) {
        if (m_count > 0 || (m_ended && m_ended_at == clock)) {
            m_g = 0.0f;
            m_reopen = true;
        } else {
            m_g = m_on;
        }
        if (m_count < 128) m_held[m_count++] = note;
        m_p = Pitch(note);
    } else if (kind == 0x80 || kind == 0x90) {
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
}

void LiveMidi::Cycle(const MidiEvent *events, size_t count, int32_t n,
                     uint32_t clock) WB_NONBLOCKING {
    size_t e = 0;
    for (int32_t k = 0; k < n && k < static_cast<int32_t>(m_gate.size()); ++k) {
        const uint32_t now = clock + static_cast<uint32_t>(k);
        if (m_reopen) {
            m_reopen = false;
            if (m_count > 0) m_g = m_on;
        }
        for (; e < count && events[e].frame <= static_cast<uint32_t>(k); ++e) Apply(events[e], now);
        m_gate[static_cast<size_t>(k)] = m_g;
        m_pitch[static_cast<size_t>(k)] = m_p;
    }
}

} // namespace wb::cli
