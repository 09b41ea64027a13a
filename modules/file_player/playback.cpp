#include "playback.h"

#include "wb_simd.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

namespace wb::file_player {

namespace {

// Speed ratios 2^((i/256 - 1) x 10 - 5), indexed by (Pitch + 1) x 256;
// shared by every instance.  Built while the library loads, before any
// instance exists, so that no thread can read it half-built.
struct OctaveTable {
    float ratio[513];
    OctaveTable() {
        for (int i = 0; i <= 512; ++i)
            ratio[i] = static_cast<float>(std::exp2((i / 256.0 - 1.0) * 10.0 - 5.0));
    }
};
const OctaveTable g_octave_table;
const float (&g_octaves)[513] = g_octave_table.ratio;

// The File Pos and Play Length outputs of a run of whole frames, in double
// as the rule computes them; compiled for the widest vectors the processor
// has (chosen at load where the platform can), the same bits everywhere.
#if defined(__linux__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void FillPositions(float *pos_out, float *length_out, int32_t m, double pos, double inc, float scale, float length) {
    for (int32_t j = 0; j < m; ++j) {
        pos_out[j] = static_cast<float>(scale * (pos + (j + 1) * inc));
        length_out[j] = length;
    }
}

// Interpolated frames at the positions p[0..m) of a window (slot 0 holding
// frame `start`), and the File Pos output from the positions after them
// (p[1..m]): the window's Mix, vectorised where it can be (the positions
// themselves are summed one after another by the caller).
#if defined(__linux__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
__attribute__((target_clones("avx512f", "avx2", "default")))
#endif
void InterpolateAt(const float *__restrict wl, const float *__restrict wr, const double *__restrict p, int32_t m,
                   double start, float scale, float *__restrict out_l, float *__restrict out_r,
                   float *__restrict pos_out) {
    for (int32_t j = 0; j < m; ++j) {
        const double d = p[j] - start;
        const auto slot = static_cast<int32_t>(d);
        const double f = d - slot;
        out_l[j] = Mix(wl[slot], wl[slot + 1], f);
        out_r[j] = Mix(wr[slot], wr[slot + 1], f);
        pos_out[j] = static_cast<float>(scale * p[j + 1]);
    }
}

inline void CountUp(int32_t &count) {
    if (count < INT32_MAX) ++count;
}

// Softens the seam of a repeating run: the gain is 0.75 at a bound (or
// at frame 0) and 1.0 from 1000 frames away on; q is the position as a
// float, a and b the span's bounds.  The full rule and the steady path
// both go through here, so they stay bit-identical.
void SoftenSeam(float q, float a, float b, float *left, float *right) {
    float d = q;
    if (q > 1000.0f) {
        d = std::fabs(q - b);
        if (d > 1000.0f) d = std::fabs(q - a);
    }
    if (d < 1000.0f) {
        const float gain = 0.75f + 0.00025f * d;
        *left *= gain;
        *right *= gain;
    }
}

// Whether the position plays on inside the span: between its bounds or,
// repeating, short of the bound it runs towards (where it wraps).
template <bool kLoop>
bool InsideSpan(double pos, double a, double b, int16_t direction) {
    if constexpr (kLoop)
        return !((direction == 0 && pos >= b) || (direction == 1 && pos <= a));
    else
        return a <= pos && pos <= b;
}

// How many samples from a whole-frame position p, stepping one frame,
// stay inside the window and the span and (repeating) away from any
// seam where the gain applies; 0 when fewer than 8.
template <bool kLoop>
int32_t WholeFrameRun(double p, double inc, double window_start, double window_end, double a,
                      double b, int32_t limit) {
    double m = limit;
    if (inc > 0) {
        m = std::min(m, window_end - p);
        m = std::min(m, kLoop ? std::ceil(b - p) - 1000.0 - 2.0 : std::floor(b - p) + 1.0);
        if (kLoop && !(p - 1000.0 > 2.0 && p - a > 1002.0)) return 0;
    } else {
        m = std::min(m, p - window_start + 1.0);
        m = std::min(m, kLoop ? std::ceil(p - a) - 1000.0 - 2.0 : std::floor(p - a) + 1.0);
        if (kLoop && !(p - m > 1002.0 && b - p > 1002.0)) return 0;
    }
    // The seam test works on the position as a float, exact below 2^24.
    if (kLoop && !(p + m < 16777216.0 && p - m > -16777216.0)) return 0;
    return m >= 8 ? static_cast<int32_t>(m) : 0;
}

constexpr int32_t kChunk = 256;

// m samples interpolated from the window as Interpolate does, with the
// position and the outputs as Sample writes them; answers the position.
double InterpolateRun(const float *wl, const float *wr, float *out_l, float *out_r, float *pos_out,
                      float *length_out, int32_t m, double pos, double inc, double window_start,
                      float scale, float length) {
    double p[kChunk + 1];
    for (int32_t at = 0; at < m; at += kChunk) {
        const int32_t n = m - at < kChunk ? m - at : kChunk;
        p[0] = pos;
        for (int32_t j = 0; j < n; ++j) p[j + 1] = pos += inc; // the sum's own order
        InterpolateAt(wl, wr, p, n, window_start, scale, out_l + at, out_r + at, pos_out + at);
    }
    std::fill(length_out, length_out + m, length);
    return pos;
}

// How many samples from p, stepping inc, surely stay inside the window
// and the span and (repeating) away from any seam where the gain
// applies: counted with a frame to spare (the position adds up in
// double, so it drifts far less than that); 0 when fewer than 8.
template <bool kLoop>
int32_t FractionalRun(double p, double inc, bool forward, double window_start, double window_end,
                      double a, double b, int32_t limit) {
    if (!(inc != 0.0 && std::fabs(inc) < 1e6) || (inc > 0) != forward) return 0;
    double room; // frames the position may travel
    if (inc > 0) {
        room = std::min(window_end - 1.0, b - 1.0) - p;
        if (kLoop) {
            if (!(p > 1002.0 && p > a + 1002.0)) return 0;
            room = std::min(room, b - 1002.0 - p);
        }
    } else {
        room = p - std::max(window_start + 1.0, a + 1.0);
        if (kLoop) {
            if (!(p < b - 1002.0)) return 0;
            room = std::min(room, p - std::max(1002.0, a + 1002.0));
        }
    }
    // The seam test works on the position as a float, exact below 2^24.
    if (kLoop && !(p + std::fabs(room) < 16777216.0)) return 0;
    const double steps = std::floor(room / std::fabs(inc));
    if (!(steps >= 8.0) || limit < 8) return 0; // NaN too
    return steps < limit ? static_cast<int32_t>(steps) : limit;
}

} // namespace

Playback::~Playback() { delete m_file; }

bool Playback::OpenFile(const char *path) {
    m_file = new (std::nothrow) wave::WaveFile();
    if (!m_file || m_file->Open(path) != wave::WF_OK) return false;
    // The window's refills read at most kWindow frames: room for them
    // now, not on the process path.
    m_file->Reserve(kWindow);
    return true;
}

// A new file name arrives as a pin change, on the audio thread; the player
// closes the old file and opens the new one right there, by design.
void Playback::Load(const char *path) {
    WB_BLOCKING_ON_AUDIO_THREAD("file player: close", delete m_file);
    m_file = nullptr;
    m_position = 0.0;
    m_window.Clear();
    m_playing = false;
    m_frames_minus1 = 0.0f;
    m_frame_pos_scale = 0.0f;
    m_frame_count = 0;
    m_last_pitch = 0.0f;
    if (!m_window.Allocated()) return;
    bool opened = false;
    WB_BLOCKING_ON_AUDIO_THREAD("file player: open", opened = OpenFile(path));
    if (!opened) return;
    m_frame_count = m_file->FrameCount();
    if (m_frame_count > 1) {
        m_frames_minus1 = static_cast<float>(m_frame_count - 1);
        m_frame_pos_scale = 1.0f / static_cast<float>(m_frame_count - 1);
    }
    const int32_t old = m_file_rate;
    m_file_rate = m_file->SamplesPerSecond();
    if (old != m_file_rate)
        m_ms_factor = static_cast<float>(old) / static_cast<float>(m_file_rate) * m_ms_factor;
    m_rate_ratio = m_host_rate != 0.0f ? static_cast<float>(m_file_rate) / m_host_rate : 1.0f;
    m_file_loop_start = static_cast<float>(m_file->LoopStart());
    m_file_loop_end = static_cast<float>(m_file->LoopEnd());
    if (m_file_loop_end <= 0.0f) m_file_loop_end = m_frames_minus1;
}

void Playback::FollowDirection() {
    if ((m_io.direction == 1 && m_increment > 0) || (m_io.direction == 0 && m_increment < 0))
        m_increment = -m_increment;
}

// Pitch in volts / 10 to a position step, from the octave table.
void Playback::UpdateStep(float p) {
    m_last_pitch = p;
    const float y = (p + 1.0f) * 256.0f;
    if (!(y > -1.0f && y < 512.0f)) return; // outside the table (or NaN): keep the step
    const int32_t z = static_cast<int32_t>(y);
    const float f = y - static_cast<float>(z);
    const float ratio = g_octaves[z] + (g_octaves[z + 1] - g_octaves[z]) * f;
    m_increment = ratio * m_rate_ratio;
    m_ms_factor = 100.0f / (m_increment * m_host_rate);
    m_play_length = (m_end - m_start) * m_ms_factor;
    if (m_io.direction == 1) m_increment = -m_increment;
}

void Playback::ReadInterpolated(double position, float *left, float *right) {
    if (m_window.Holds(position)) {
        m_window.Read(position, left, right);
        m_idle_count = 0;
        return;
    }
    if (!(position >= 0.0 && position < m_frame_count)) { // NaN too
        *left = *right = 0.0f;
        CountUp(m_idle_count);
        return;
    }
    const auto h = static_cast<int32_t>(position);
    const double f = position - h;
    const int32_t slot = m_window.Refill(*m_file, h, m_increment > 0.0f);
    if (slot < 0) return ShortFile(h, left, right);
    m_window.Interpolate(slot, f, left, right);
    m_idle_count = 0;
}

// A refill delivered nothing: the file is shorter than it said.
void Playback::ShortFile(int32_t h, float *left, float *right) {
    m_frame_count = h;
    m_frame_pos_scale = 1.0f / static_cast<float>(m_frame_count - 1);
    *left = *right = 0.0f;
}

void Playback::Silence(float *left, float *right) {
    *left = *right = 0.0f;
    CountUp(m_idle_count);
    if (m_idle_count > m_quiet_after) m_quiet = true;
}

// The end of every playing sample, on either path, its frames read: the
// seam softened (repeating, between a and b), the position stepped, File
// Pos and Play Length written; answers the new position.
template <bool kLoop>
double Playback::Advance(int32_t k, double pos, double inc, float a, float b, float scale,
                         float length) {
    if constexpr (kLoop) SoftenSeam(static_cast<float>(pos), a, b, &m_io.out_l[k], &m_io.out_r[k]);
    pos += inc;
    m_io.file_pos_out[k] = static_cast<float>(scale * pos);
    m_io.play_length_out[k] = length;
    return pos;
}

template <bool kLoop>
void Playback::Play(int32_t offset, int32_t count) {
    if (count <= 0) return;
    const int32_t stop = offset + count;
    for (int32_t k = offset; k < stop;) {
        Sample<kLoop>(k++);
        if (m_playing && k < stop) k = SteadyRun<kLoop>(k, stop);
    }
}

// While every input holds the value it had at the sample before and
// the position stays inside the window and the span, each sample is
// an interpolation from the window: the same arithmetic as Sample,
// with the state in registers.
template <bool kLoop>
int32_t Playback::SteadyRun(int32_t k, int32_t stop) {
    const int32_t prev = k - 1;
    const float g = m_io.gate[prev], r = m_io.rewind[prev], fp = m_io.file_pos_in[prev];
    const float sa = m_io.start_adj[prev], ea = m_io.end_adj[prev], p = m_io.pitch[prev];
    if (fp != m_last_file_pos || p != m_last_pitch) return k;
    const double window_start = m_window.Start(), window_end = m_window.End();
    const bool file_loop = m_io.use_file_loop == 1;
    const double a = kLoop && file_loop ? m_file_loop_start : m_start;
    const double b = kLoop && file_loop ? m_file_loop_end : m_end;
    const int16_t direction = m_io.direction;
    const bool forward = direction == 0;
    const double inc = m_increment;
    const float scale = m_frame_pos_scale, length = m_play_length;
    const auto qa = static_cast<float>(a), qb = static_cast<float>(b);
    // A step of exactly one frame from a whole frame stays on whole
    // frames: each sample is then a window slot as it stands.
    const bool unit_step = (inc == 1.0 || inc == -1.0) && (inc > 0) == forward;
    double pos = m_position;
    int32_t i = k;
    // How long every input holds, found once for the rest of the call:
    // each input is scanned only as far as the ones before it held.
    int32_t steady_until = k;
    for (; i < stop; ++i) {
        // The position's tests first: they are cheap, and a position
        // outside the window (silence outside the file) would otherwise
        // scan the inputs to the call's end at every sample.
        if (!m_window.Holds(pos)) break;
        if (!InsideSpan<kLoop>(pos, a, b, direction)) break;
        if (i == steady_until) {
            // An input that changes at once (a streaming Pitch) is seen
            // here, before the other inputs are scanned to the call's end.
            if (!(m_io.gate[i] == g && m_io.rewind[i] == r && m_io.file_pos_in[i] == fp &&
                  m_io.start_adj[i] == sa && m_io.end_adj[i] == ea && m_io.pitch[i] == p))
                break;
            const uint8_t streams = m_io.streaming;
            int32_t n = stop - i;
            if (streams & Io::kGateStreams) n = simd::LeadingEqual(m_io.gate + i, n, g);
            if (streams & Io::kRewindStreams) n = simd::LeadingEqual(m_io.rewind + i, n, r);
            if (streams & Io::kFilePosStreams) n = simd::LeadingEqual(m_io.file_pos_in + i, n, fp);
            if (streams & Io::kStartAdjStreams) n = simd::LeadingEqual(m_io.start_adj + i, n, sa);
            if (streams & Io::kEndAdjStreams) n = simd::LeadingEqual(m_io.end_adj + i, n, ea);
            if (streams & Io::kPitchStreams) n = simd::LeadingEqual(m_io.pitch + i, n, p);
            if (n == 0) break; // an input changes here: the full rule takes it
            steady_until = i + n;
        }
        if (unit_step && pos == std::floor(pos)) {
            const int32_t m =
                WholeFrameRun<kLoop>(pos, inc, window_start, window_end, a, b, steady_until - i);
            if (m > 0) {
                CopyFrames(i, m, pos, inc, window_start, scale, length);
                pos += m * inc; // exact: whole frames
                i += m - 1;
                continue;
            }
        }
        if (!unit_step) {
            // A stretch no test can end: the same arithmetic without them.
            const int32_t m = FractionalRun<kLoop>(pos, inc, forward, window_start, window_end, a,
                                                   b, steady_until - i);
            if (m > 0) {
                pos =
                    InterpolateRun(m_window.Left(), m_window.Right(), m_io.out_l + i,
                                   m_io.out_r + i, m_io.file_pos_out + i, m_io.play_length_out + i,
                                   m, pos, inc, window_start, scale, length);
                i += m - 1;
                continue;
            }
        }
        m_window.Read(pos, &m_io.out_l[i], &m_io.out_r[i]);
        pos = Advance<kLoop>(i, pos, inc, qa, qb, scale, length);
    }
    if (i > k) {
        m_position = pos;
        m_idle_count = 0;
    }
    return i;
}

void Playback::CopyFrames(int32_t k, int32_t m, double pos, double inc, double window_start,
                          float scale, float length) {
    const auto slot = static_cast<int32_t>(pos - window_start);
    if (inc > 0) {
        std::memcpy(m_io.out_l + k, m_window.Left() + slot, static_cast<size_t>(m) * sizeof(float));
        std::memcpy(m_io.out_r + k, m_window.Right() + slot,
                    static_cast<size_t>(m) * sizeof(float));
    } else {
        for (int32_t j = 0; j < m; ++j) {
            m_io.out_l[k + j] = m_window.Left()[slot - j];
            m_io.out_r[k + j] = m_window.Right()[slot - j];
        }
    }
    FillPositions(m_io.file_pos_out + k, m_io.play_length_out + k, m, pos, inc, scale, length);
}

// One output sample by the full rule: adjustments, rewind, gate, the
// play test, the step, the read and the four outputs.
template <bool kLoop>
void Playback::Sample(int32_t k) {
    const float g = m_io.gate[k], r = m_io.rewind[k], fp = m_io.file_pos_in[k];
    const float sa = m_io.start_adj[k], ea = m_io.end_adj[k], p = m_io.pitch[k];
    m_start = sa * m_frames_minus1;
    if (m_start < 0.0f) m_start = 0.0f;
    m_end = ea * m_frames_minus1;
    if (m_end > m_frames_minus1) m_end = m_frames_minus1;
    m_play_length = (m_end - m_start) * m_ms_factor;
    if (r != 0.0f && m_last_rewind == 0.0f) {
        m_position = m_start;
        if (m_io.rewind_mode == 1)
            m_position = static_cast<double>(fp * m_frames_minus1);
        else if (m_io.direction == 1)
            m_position = m_end;
    }
    m_last_rewind = r;
    if (g != 0.0f) {
        if (m_last_gate == 0.0f || m_io.gate_mode == 0) m_playing = true;
    } else if (m_io.gate_mode == 0) {
        m_playing = false;
    }
    m_last_gate = g;

    if constexpr (!kLoop) {
        if (m_playing && fp == m_last_file_pos &&
            InsideSpan<false>(m_position, m_start, m_end, m_io.direction)) {
            if (p != m_last_pitch) UpdateStep(p);
            ReadInterpolated(m_position, &m_io.out_l[k], &m_io.out_r[k]);
            m_position = Advance<false>(k, m_position, m_increment, m_start, m_end,
                                        m_frame_pos_scale, m_play_length);
            return;
        } else {
            if (fp != m_last_file_pos) {
                m_position = static_cast<double>(static_cast<float>(m_frame_count - 1) * fp);
                m_last_file_pos = fp;
            }
            m_playing = false;
            Silence(&m_io.out_l[k], &m_io.out_r[k]);
        }
    } else {
        if (m_playing && fp == m_last_file_pos) {
            const bool file_loop = m_io.use_file_loop == 1;
            const float a = file_loop ? m_file_loop_start : m_start;
            const float b = file_loop ? m_file_loop_end : m_end;
            if (!InsideSpan<true>(m_position, a, b, m_io.direction)) {
                if (m_io.rewind_mode == 1 && !file_loop)
                    m_position = static_cast<double>(fp * m_frames_minus1);
                else
                    m_position = m_io.direction == 1 ? b : a;
            }
            if (p != m_last_pitch) UpdateStep(p);
            ReadInterpolated(m_position, &m_io.out_l[k], &m_io.out_r[k]);
            m_position =
                Advance<true>(k, m_position, m_increment, a, b, m_frame_pos_scale, m_play_length);
            return;
        } else {
            if (fp != m_last_file_pos) {
                m_position = static_cast<double>(m_frames_minus1 * fp);
                m_last_file_pos = fp;
            }
            Silence(&m_io.out_l[k], &m_io.out_r[k]);
        }
    }
    m_io.file_pos_out[k] = static_cast<float>(m_frame_pos_scale * m_position);
    m_io.play_length_out[k] = m_play_length;
}

template void Playback::Play<false>(int32_t, int32_t);
template void Playback::Play<true>(int32_t, int32_t);

} // namespace wb::file_player
