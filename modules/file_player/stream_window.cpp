#include "stream_window.h"

#include <new>

namespace wb::file_player {

namespace {

int32_t WindowEnd(int64_t end) { return end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end); }

} // namespace

StreamWindow::~StreamWindow() {
    delete[] m_left;
    delete[] m_right;
}

bool StreamWindow::Allocate() {
    if (!m_left) m_left = new (std::nothrow) float[kWindow + 1]();
    if (!m_right) m_right = new (std::nothrow) float[kWindow + 1]();
    return Allocated();
}

int32_t StreamWindow::ReadAt(wave::WaveFile &file, int32_t frame, float *left, float *right,
                             int32_t count) {
    if (!file.SeekFrame(frame)) return 0;
    int32_t n = 0;
    // The player streams from disk on the audio thread, by design: one
    // synchronous read of at most kWindow frames into memory reserved at load.
    WB_BLOCKING_ON_AUDIO_THREAD("file player: read", n = file.ReadFrames(left, right, count));
    return n;
}

int32_t StreamWindow::Refill(wave::WaveFile &file, int32_t h, bool forward) {
    int32_t n;
    if (forward) {
        const bool carry = h == m_end && m_end > m_start && m_start + (kWindow - 1) == m_end;
        if (carry) {
            m_left[0] = m_left[kWindow - 1];
            m_right[0] = m_right[kWindow - 1];
            n = ReadAt(file, h + 1, m_left + 1, m_right + 1, kWindow - 1);
        } else {
            n = ReadAt(file, h, m_left, m_right, kWindow);
        }
        if (n <= 0) return -1;
        m_start = h;
        m_end = WindowEnd(static_cast<int64_t>(h) + n - (carry ? 0 : 1));
        return 0;
    }
    const bool carry = h == m_start - 1 && m_end > m_start;
    const int32_t s = h - (kWindow - 2) > 0 ? h - (kWindow - 2) : 0;
    if (carry) {
        m_left[kWindow - 1] = m_left[0];
        m_right[kWindow - 1] = m_right[0];
    }
    m_start = s;
    n = ReadAt(file, s, m_left, m_right, carry ? kWindow - 1 : kWindow);
    if (n <= 0) return -1;
    m_end = WindowEnd(static_cast<int64_t>(h) + 1);
    return h - s;
}

} // namespace wb::file_player
