// The file player's streaming window: kWindow frames per channel of the
// file, read on demand, from which every output sample is interpolated.
//
// Invariants:
// - Positions p with Start() <= p < End() are served from the window: slot
//   p - Start() and the slot after it hold frames floor(p) and floor(p) + 1.
//   An empty window (Start() == End()) serves nothing.
// - Slot 0 holds frame Start() whenever the window is not empty.
// - Slot kWindow - 1 holds frame End() only after a full forward refill
//   (End() == Start() + kWindow - 1).
// - A refill never reads more than kWindow frames, so the reader's room
//   reserved at load is all it needs: no allocation on the process path.
//
// Refill rules, in the direction of play:
// - Forward, to frame h: when h is End() after a full forward refill, the
//   last slot's frame is carried into slot 0 and kWindow - 1 more are read
//   from h + 1; otherwise kWindow frames are read from h.
// - Backward, to frame h: the window ends just above h (h sits near its
//   top); when h is Start() - 1, slot 0's frame is carried into the last
//   slot and one frame fewer is read.
// A slot is carried only when it holds the frame it stands for; an empty
// window always refills with a plain read.
#pragma once

#include "WaveFile.h"

#include <cstdint>

namespace wb::file_player {

constexpr int32_t kWindow = 1024;

// Frame a and the frame after it, b, mixed by f in double: the one
// interpolation every path of the playback uses.
inline float Mix(float a, float b, double f) {
    const double a0 = a;
    return static_cast<float>(a0 + (b - a0) * f);
}

class StreamWindow {
public:
    StreamWindow() = default;
    ~StreamWindow();
    StreamWindow(const StreamWindow &) = delete;
    StreamWindow &operator=(const StreamWindow &) = delete;

    // The slots (one spare: the partner of the last frame); false without
    // memory, and the window then serves nothing.
    bool Allocate();
    bool Allocated() const { return m_left && m_right; }
    void Clear() { m_start = m_end = 0; }

    int32_t Start() const { return m_start; }
    int32_t End() const { return m_end; }
    const float *Left() const { return m_left; }
    const float *Right() const { return m_right; }
    bool Holds(double position) const { return position >= m_start && position < m_end; }

    // The frames of slot and slot + 1, mixed by f, in double.
    void Interpolate(int32_t slot, double f, float *left, float *right) const {
        *left = Mix(m_left[slot], m_left[slot + 1], f);
        *right = Mix(m_right[slot], m_right[slot + 1], f);
    }
    // A position the window holds.
    void Read(double position, float *left, float *right) const {
        const double d = position - m_start;
        const auto slot = static_cast<int32_t>(d);
        Interpolate(slot, d - slot, left, right);
    }

    // Refills so that frame h (inside the file) is served, by the rules
    // above; answers h's slot, or -1 when the file delivered nothing (it is
    // shorter than it said).
    int32_t Refill(wave::WaveFile &file, int32_t h, bool forward) WB_NONBLOCKING;

private:
    // count frames from `frame` into the slots from `slot` on: the file
    // read, on the audio thread.
    static int32_t ReadAt(wave::WaveFile &file, int32_t frame, float *left, float *right,
                          int32_t count) WB_NONBLOCKING;

    float *m_left = nullptr, *m_right = nullptr;
    int32_t m_start = 0; // frame in slot 0
    int32_t m_end = 0;   // positions below it are served from the window
};

} // namespace wb::file_player
