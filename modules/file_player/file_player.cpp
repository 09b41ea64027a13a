// File player: streams a 16- or 24-bit PCM wave file from disk with gated
// or triggered start, rewind, file position, start and end adjustment,
// pitch at one volt per octave, forward or reverse play and repeat, using
// the file's loop points if asked.
//
// Streaming: a window of 1024 frames per channel refills from the file
// whenever the play position leaves it, in the direction of play; a
// forward window carries its last frame into slot 0 and reads 1023 more, a
// backward one puts the frame at the position near its top.  A slot is
// carried only when it holds the frame it stands for; an empty window
// always refills with a plain read.  Positions that are not finite numbers
// count as outside the file.
#include "WBModule_base.h"
#include "pins.h"
#include "WaveFile.h"

#include <atomic>
#include <cmath>
#include <cstring>
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <new>

namespace {

using wb::wave::WaveFile;

using namespace wb::file_player_pins;

constexpr int32_t kWindow = 1024;
constexpr int32_t kPathSize = 300;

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
std::atomic<int32_t> g_open_instances{0};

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
// (p[1..m]): the rule's double arithmetic, vectorised where it can be (the
// positions themselves are summed one after another by the caller).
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
        const double l0 = wl[slot], r0 = wr[slot];
        out_l[j] = static_cast<float>(l0 + (wl[slot + 1] - l0) * f);
        out_r[j] = static_cast<float>(r0 + (wr[slot + 1] - r0) * f);
        pos_out[j] = static_cast<float>(scale * p[j + 1]);
    }
}

// How many of x[0..n) equal v (a NaN never does): whole vectors until one
// differs, then the first that differs within it.  The widest vectors the
// processor has are chosen once, at load.
int32_t LeadingEqualSse2(const float *x, int32_t n, float v) {
    int32_t j = 0;
#if defined(__SSE2__)
    const __m128 w = _mm_set1_ps(v);
    for (; j + 16 <= n; j += 16) {
        const __m128 a = _mm_cmpeq_ps(_mm_loadu_ps(x + j), w),
                     b = _mm_cmpeq_ps(_mm_loadu_ps(x + j + 4), w);
        const __m128 c = _mm_cmpeq_ps(_mm_loadu_ps(x + j + 8), w),
                     d = _mm_cmpeq_ps(_mm_loadu_ps(x + j + 12), w);
        if (_mm_movemask_ps(_mm_and_ps(_mm_and_ps(a, b), _mm_and_ps(c, d))) != 0xF) break;
    }
#endif
    while (j < n && x[j] == v) ++j;
    return j;
}

#if defined(__x86_64__) && defined(__GNUC__)
#define WB_HAVE_WIDE_SCAN 1
__attribute__((target("avx2"))) int32_t LeadingEqualAvx2(const float *x, int32_t n, float v) {
    const __m256 w = _mm256_set1_ps(v);
    int32_t j = 0;
    for (; j + 32 <= n; j += 32) {
        const __m256 a = _mm256_cmp_ps(_mm256_loadu_ps(x + j), w, _CMP_EQ_OQ);
        const __m256 b = _mm256_cmp_ps(_mm256_loadu_ps(x + j + 8), w, _CMP_EQ_OQ);
        const __m256 c = _mm256_cmp_ps(_mm256_loadu_ps(x + j + 16), w, _CMP_EQ_OQ);
        const __m256 d = _mm256_cmp_ps(_mm256_loadu_ps(x + j + 24), w, _CMP_EQ_OQ);
        if (_mm256_movemask_ps(_mm256_and_ps(_mm256_and_ps(a, b), _mm256_and_ps(c, d))) != 0xFF)
            break;
    }
    for (; j + 8 <= n; j += 8) {
        const int eq = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(x + j), w, _CMP_EQ_OQ));
        if (eq != 0xFF) return j + __builtin_ctz(~static_cast<unsigned>(eq));
    }
    while (j < n && x[j] == v) ++j;
    return j;
}

__attribute__((target("avx512f"))) int32_t LeadingEqualAvx512(const float *x, int32_t n, float v) {
    const __m512 w = _mm512_set1_ps(v);
    int32_t j = 0;
    for (; j + 32 <= n; j += 32) {
        const __mmask16 a = _mm512_cmp_ps_mask(_mm512_loadu_ps(x + j), w, _CMP_EQ_OQ);
        const __mmask16 b = _mm512_cmp_ps_mask(_mm512_loadu_ps(x + j + 16), w, _CMP_EQ_OQ);
        if ((a & b) != 0xFFFF) break;
    }
    for (; j < n; j += 16) {
        // The last vector reads only the elements that are there.
        const __mmask16 in =
            n - j >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << (n - j)) - 1);
        const __mmask16 eq =
            _mm512_mask_cmp_ps_mask(in, _mm512_maskz_loadu_ps(in, x + j), w, _CMP_EQ_OQ);
        if (eq != in) return j + __builtin_ctz(~static_cast<unsigned>(eq));
    }
    return n;
}

using LeadingEqualFn = int32_t (*)(const float *, int32_t, float);
const LeadingEqualFn g_leading_equal = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") ? LeadingEqualAvx512
           : __builtin_cpu_supports("avx2")  ? LeadingEqualAvx2
                                             : LeadingEqualSse2;
}();
#endif

inline int32_t LeadingEqual(const float *x, int32_t n, float v) {
#if WB_HAVE_WIDE_SCAN
    return g_leading_equal(x, n, v);
#else
    return LeadingEqualSse2(x, n, v);
#endif
}

inline void CountUp(int32_t &count) {
    if (count < INT32_MAX) ++count;
}

class Module final : public WBModule_base {
public:
    Module(HostCallback callback, void *host_data) : WBModule_base(callback, host_data) {}

    ~Module() override {
        delete m_wave_file;
        delete[] m_window_l;
        delete[] m_window_r;
        if (m_opened) g_open_instances.fetch_sub(1);
    }

    bool GetPinProperties(int32_t index, WBPinProperties *p) override {
        const wb::PinDeclaration pins[] = {
            {kGate, &m_gate, DR_IN, DT_FSAMPLE, "Gate", "0"},
            {kRewind, &m_rewind, DR_IN, DT_FSAMPLE, "Rewind", "0"},
            {kWaveFile, &m_file_name, DR_IN, DT_TEXT, "Wave File in", nullptr, "wav", IO_FILE_PIN},
            {kFilePosIn, &m_file_pos_in, DR_IN, DT_FSAMPLE, "File Pos", "0"},
            {kStartAdj, &m_start_adj, DR_IN, DT_FSAMPLE, "Start Adj", "0"},
            {kEndAdj, &m_end_adj, DR_IN, DT_FSAMPLE, "End Adj", "10"},
            {kPitch, &m_pitch, DR_IN, DT_FSAMPLE, "Pitch", "5"},
            {kDirection, &m_direction, DR_IN, DT_ENUM, "Direction", "0", "Fwd,Rev"},
            {kRepeat, &m_repeat, DR_IN, DT_ENUM, "Repeat", "1", "Off,On"},
            {kUseFileLoop, &m_use_file_loop, DR_IN, DT_ENUM, "Use File Loop", "0", "Off,On"},
            {kRewindMode, &m_rewind_mode, DR_IN, DT_ENUM, "Rewind Mode", "0", "Full,File Pos"},
            {kGateMode, &m_gate_mode, DR_IN, DT_ENUM, "Gate Mode", "0", "Off/On,Trigger"},
            {kOutL, &m_out_l, DR_OUT, DT_FSAMPLE, "Output L"},
            {kOutR, &m_out_r, DR_OUT, DT_FSAMPLE, "Output R"},
            {kFilePosOut, &m_file_pos_out, DR_OUT, DT_FSAMPLE, "File Pos"},
            {kPlayLength, &m_play_length_out, DR_OUT, DT_FSAMPLE, "Play Length (ms)"},
        };
        return wb::Declare<kPinCount>(pins, index, p);
    }

    void Open() override {
        SetProcessFunction(WBProcess<Module, &Module::SubProcessPlay>());
        WBModule_base::Open();
        m_block = BlockSize();
        m_host_rate = SampleRate();
        // One spare slot: the partner of the window's last frame.
        m_window_l = new (std::nothrow) float[kWindow + 1]();
        m_window_r = new (std::nothrow) float[kWindow + 1]();
        if (!m_opened) {
            m_opened = true;
            g_open_instances.fetch_add(1);
        }
    }

    void PinStatusChanged(WBPin *pin) override {
        if (PinCount() < kPinCount) return; // a host with too few pins gets silence
        if (pin->Index() == kWaveFile) LoadFile();
        if (pin->Index() == kDirection &&
            ((m_direction == 1 && m_increment > 0) || (m_direction == 0 && m_increment < 0)))
            m_increment = -m_increment;

        int32_t status = PS_CHANGED;
        for (int32_t i = kGate; i <= kGateMode; ++i)
            if (Pin(i)->Status() > status) status = Pin(i)->Status();
        m_inputs_streaming = status == PS_STREAMING;
        // The silent stretch before sleeping starts again at every change,
        // as it does for a player the host woke from sleep.
        m_idle_count = 0;
        if (status == PS_STREAMING)
            SetProcessFunction(m_repeat != 0 ? WBProcess<Module, &Module::SubProcessLoop>()
                                             : WBProcess<Module, &Module::SubProcessPlay>());
        else
            SetProcessFunction(WBProcess<Module, &Module::SubProcessIdle>());
        for (int32_t i = kOutL; i <= kPlayLength; ++i)
            Pin(i)->TransmitStatus(SampleClock(), PS_STREAMING);
    }

    void SubProcessPlay(int32_t offset, int32_t count) { Play<false>(offset, count); }
    void SubProcessLoop(int32_t offset, int32_t count) { Play<true>(offset, count); }

    void SubProcessIdle(int32_t offset, int32_t count) {
        if (m_repeat != 0)
            Play<true>(offset, count);
        else
            Play<false>(offset, count);
        if (m_idle_count > int64_t{BlockSize()} + 1000) {
            m_idle_count = 0;
            // A streaming input still moves File Pos and Play Length (and
            // a gate may start the sound), and a position playing outside
            // the file moves File Pos: settled only when neither is so.
            if (m_inputs_streaming || m_playing) return;
            for (int32_t i = kOutL; i <= kPlayLength; ++i)
                Pin(i)->TransmitStatus(SampleClock(), PS_CHANGED);
            CallHost(HC_SLEEP);
        }
    }

private:
    void LoadFile() {
        delete m_wave_file;
        m_wave_file = nullptr;
        std::memset(m_file_path, 0, sizeof m_file_path);
        CallHost(HC_GET_PIN_FILE_NAME, kWaveFile, kPathSize, m_file_path);
        m_file_path[kPathSize - 1] = '\0'; // whatever the host wrote
        m_position = 0.0;
        m_window_start = m_window_end = 0;
        m_playing = false;
        m_frames_minus1 = 0.0f;
        m_frame_pos_scale = 0.0f;
        m_frame_count = 0;
        m_last_pitch = 0.0f;
        if (!m_window_l || !m_window_r) return;
        m_wave_file = new (std::nothrow) WaveFile();
        if (!m_wave_file || m_wave_file->Open(m_file_path) != wb::wave::WF_OK) return;
        // The window's refills read at most kWindow frames: room for them
        // now, not on the process path.
        m_wave_file->Reserve(kWindow);
        m_frame_count = m_wave_file->FrameCount();
        if (m_frame_count > 1) {
            m_frames_minus1 = static_cast<float>(m_frame_count - 1);
            m_frame_pos_scale = 1.0f / static_cast<float>(m_frame_count - 1);
        }
        const int32_t old = m_file_rate;
        m_file_rate = m_wave_file->SamplesPerSecond();
        if (old != m_file_rate)
            m_ms_factor = static_cast<float>(old) / static_cast<float>(m_file_rate) * m_ms_factor;
        m_rate_ratio = m_host_rate != 0.0f ? static_cast<float>(m_file_rate) / m_host_rate : 1.0f;
        m_file_loop_start = static_cast<float>(m_wave_file->LoopStart());
        m_file_loop_end = static_cast<float>(m_wave_file->LoopEnd());
        if (m_file_loop_end <= 0.0f) m_file_loop_end = m_frames_minus1;
    }

    // Pitch in volts / 10 to a position step, from the octave table.
    void UpdateStep(float p) {
        m_last_pitch = p;
        const float y = (p + 1.0f) * 256.0f;
        if (!(y > -1.0f && y < 512.0f)) return; // outside the table (or NaN): keep the step
        const int32_t z = static_cast<int32_t>(y);
        const float f = y - static_cast<float>(z);
        const float ratio = g_octaves[z] + (g_octaves[z + 1] - g_octaves[z]) * f;
        m_increment = ratio * m_rate_ratio;
        m_ms_factor = 100.0f / (m_increment * m_host_rate);
        m_play_length = (m_end - m_start) * m_ms_factor;
        if (m_direction == 1) m_increment = -m_increment;
    }

    void Interpolate(int32_t slot, double f, float *left, float *right) const {
        const double l0 = m_window_l[slot], r0 = m_window_r[slot];
        *left = static_cast<float>(l0 + (m_window_l[slot + 1] - l0) * f);
        *right = static_cast<float>(r0 + (m_window_r[slot + 1] - r0) * f);
    }

    void ReadInterpolated(double position, float *left, float *right) {
        if (position >= m_window_start && position < m_window_end) {
            const double d = position - m_window_start;
            const auto i = static_cast<int32_t>(d);
            Interpolate(i, d - i, left, right);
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
        int32_t n;
        int32_t slot;
        if (m_increment > 0.0f) {
            // Slot 1023 holds frame m_window_end only after a full forward refill.
            const bool carry = h == m_window_end && m_window_end > m_window_start &&
                               m_window_start + (kWindow - 1) == m_window_end;
            if (carry) {
                m_window_l[0] = m_window_l[kWindow - 1];
                m_window_r[0] = m_window_r[kWindow - 1];
                n = m_wave_file->SeekFrame(h + 1)
                        ? m_wave_file->ReadFrames(m_window_l + 1, m_window_r + 1, kWindow - 1)
                        : 0;
            } else {
                n = m_wave_file->SeekFrame(h)
                        ? m_wave_file->ReadFrames(m_window_l, m_window_r, kWindow)
                        : 0;
            }
            if (n <= 0) return ShortFile(h, left, right);
            m_window_start = h;
            m_window_end = WindowEnd(static_cast<int64_t>(h) + n - (carry ? 0 : 1));
            slot = 0;
        } else {
            // Slot 0 holds frame m_window_start whenever the window is not empty.
            const bool carry = h == m_window_start - 1 && m_window_end > m_window_start;
            const int32_t s = h - (kWindow - 2) > 0 ? h - (kWindow - 2) : 0;
            if (carry) {
                m_window_l[kWindow - 1] = m_window_l[0];
                m_window_r[kWindow - 1] = m_window_r[0];
            }
            m_window_start = s;
            n = m_wave_file->SeekFrame(s)
                    ? m_wave_file->ReadFrames(m_window_l, m_window_r, carry ? kWindow - 1 : kWindow)
                    : 0;
            if (n <= 0) return ShortFile(h, left, right);
            m_window_end = WindowEnd(static_cast<int64_t>(h) + 1);
            slot = h - s;
        }
        Interpolate(slot, f, left, right);
        m_idle_count = 0;
    }

    // Softens the seam of a repeating run: the gain is 0.75 at a bound (or
    // at frame 0) and 1.0 from 1000 frames away on; q is the position as a
    // float, a and b the span's bounds.  The full rule and the steady path
    // both go through here, so they stay bit-identical.
    static void SoftenSeam(float q, float a, float b, float *left, float *right) {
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

    static int32_t WindowEnd(int64_t end) {
        return end > INT32_MAX ? INT32_MAX : static_cast<int32_t>(end);
    }

    // A refill delivered nothing: the file is shorter than it said.
    void ShortFile(int32_t h, float *left, float *right) {
        m_frame_count = h;
        m_frame_pos_scale = 1.0f / static_cast<float>(m_frame_count - 1);
        *left = *right = 0.0f;
    }

    void Silence(float *left, float *right) {
        *left = *right = 0.0f;
        CountUp(m_idle_count);
        if (m_idle_count > m_block)
            SetProcessFunction(WBProcess<Module, &Module::SubProcessIdle>());
    }

    template <bool kLoop>
    void Play(int32_t offset, int32_t count) {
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
    int32_t SteadyRun(int32_t k, int32_t stop) {
        const int32_t prev = k - 1;
        const float g = m_gate[prev], r = m_rewind[prev], fp = m_file_pos_in[prev];
        const float sa = m_start_adj[prev], ea = m_end_adj[prev], p = m_pitch[prev];
        if (fp != m_last_file_pos || p != m_last_pitch) return k;
        const double window_start = m_window_start, window_end = m_window_end;
        const bool file_loop = m_use_file_loop == 1;
        const double a = kLoop && file_loop ? m_file_loop_start : m_start;
        const double b = kLoop && file_loop ? m_file_loop_end : m_end;
        const bool forward = m_direction == 0;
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
            if (!(pos >= window_start && pos < window_end)) break;
            if constexpr (kLoop) {
                if (forward ? pos >= b : pos <= a) break;
            } else {
                if (!(a <= pos && pos <= b)) break;
            }
            if (i == steady_until) {
                // An input that changes at once (a streaming Pitch) is seen
                // here, before the other inputs are scanned to the call's end.
                if (!(m_gate[i] == g && m_rewind[i] == r && m_file_pos_in[i] == fp &&
                      m_start_adj[i] == sa && m_end_adj[i] == ea && m_pitch[i] == p))
                    break;
                int32_t n = EqualRun(m_gate + i, stop - i, g);
                n = EqualRun(m_rewind + i, n, r);
                n = EqualRun(m_file_pos_in + i, n, fp);
                n = EqualRun(m_start_adj + i, n, sa);
                n = EqualRun(m_end_adj + i, n, ea);
                n = EqualRun(m_pitch + i, n, p);
                if (n == 0) break; // an input changes here: the full rule takes it
                steady_until = i + n;
            }
            if (unit_step && pos == std::floor(pos)) {
                const int32_t m = WholeFrameRun<kLoop>(pos, inc, window_start, window_end, a, b,
                                                       steady_until - i);
                if (m > 0) {
                    CopyFrames(i, m, pos, inc, window_start, scale, length);
                    pos += m * inc; // exact: whole frames
                    i += m - 1;
                    continue;
                }
            }
            if (!unit_step) {
                // A stretch no test can end: the same arithmetic without them.
                const int32_t m = FractionalRun<kLoop>(pos, inc, forward, window_start, window_end,
                                                       a, b, steady_until - i);
                if (m > 0) {
                    pos = InterpolateRun(m_window_l, m_window_r, m_out_l + i, m_out_r + i,
                                         m_file_pos_out + i, m_play_length_out + i, m, pos, inc,
                                         window_start, scale, length);
                    i += m - 1;
                    continue;
                }
            }
            const double d = pos - window_start;
            const auto slot = static_cast<int32_t>(d);
            Interpolate(slot, d - slot, &m_out_l[i], &m_out_r[i]);
            if constexpr (kLoop)
                SoftenSeam(static_cast<float>(pos), qa, qb, &m_out_l[i], &m_out_r[i]);
            pos += inc;
            m_file_pos_out[i] = static_cast<float>(scale * pos);
            m_play_length_out[i] = length;
        }
        if (i > k) {
            m_position = pos;
            m_idle_count = 0;
        }
        return i;
    }

    // How many samples from a whole-frame position p, stepping one frame,
    // stay inside the window and the span and (repeating) away from any
    // seam where the gain applies; 0 when fewer than 8.
    template <bool kLoop>
    static int32_t WholeFrameRun(double p, double inc, double window_start, double window_end,
                                 double a, double b, int32_t limit) {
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

    // m samples interpolated from the window as Interpolate does, with the
    // position and the outputs as Sample writes them; answers the position.
    static double InterpolateRun(const float *wl, const float *wr, float *out_l, float *out_r,
                                 float *pos_out, float *length_out, int32_t m, double pos,
                                 double inc, double window_start, float scale, float length) {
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
    static constexpr int32_t kChunk = 256;

    // How many samples from p, stepping inc, surely stay inside the window
    // and the span and (repeating) away from any seam where the gain
    // applies: counted with a frame to spare (the position adds up in
    // double, so it drifts far less than that); 0 when fewer than 8.
    template <bool kLoop>
    static int32_t FractionalRun(double p, double inc, bool forward, double window_start,
                                 double window_end, double a, double b, int32_t limit) {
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

    void CopyFrames(int32_t k, int32_t m, double pos, double inc, double window_start, float scale,
                    float length) {
        const auto slot = static_cast<int32_t>(pos - window_start);
        if (inc > 0) {
            std::memcpy(m_out_l + k, m_window_l + slot, static_cast<size_t>(m) * sizeof(float));
            std::memcpy(m_out_r + k, m_window_r + slot, static_cast<size_t>(m) * sizeof(float));
        } else {
            for (int32_t j = 0; j < m; ++j) {
                m_out_l[k + j] = m_window_l[slot - j];
                m_out_r[k + j] = m_window_r[slot - j];
            }
        }
        FillPositions(m_file_pos_out + k, m_play_length_out + k, m, pos, inc, scale, length);
    }

    static int32_t EqualRun(const float *x, int32_t n, float v) { return LeadingEqual(x, n, v); }

    // One output sample by the full rule: adjustments, rewind, gate, the
    // play test, the step, the read and the four outputs.
    template <bool kLoop>
    void Sample(int32_t k) {
        const float g = m_gate[k], r = m_rewind[k], fp = m_file_pos_in[k];
        const float sa = m_start_adj[k], ea = m_end_adj[k], p = m_pitch[k];
        m_start = sa * m_frames_minus1;
        if (m_start < 0.0f) m_start = 0.0f;
        m_end = ea * m_frames_minus1;
        if (m_end > m_frames_minus1) m_end = m_frames_minus1;
        m_play_length = (m_end - m_start) * m_ms_factor;
        if (r != 0.0f && m_last_rewind == 0.0f) {
            m_position = m_start;
            if (m_rewind_mode == 1)
                m_position = static_cast<double>(fp * m_frames_minus1);
            else if (m_direction == 1)
                m_position = m_end;
        }
        m_last_rewind = r;
        if (g != 0.0f) {
            if (m_last_gate == 0.0f || m_gate_mode == 0) m_playing = true;
        } else if (m_gate_mode == 0) {
            m_playing = false;
        }
        m_last_gate = g;

        if constexpr (!kLoop) {
            if (m_playing && fp == m_last_file_pos && m_start <= m_position &&
                m_position <= m_end) {
                if (p != m_last_pitch) UpdateStep(p);
                ReadInterpolated(m_position, &m_out_l[k], &m_out_r[k]);
                m_position += m_increment;
            } else {
                if (fp != m_last_file_pos) {
                    m_position = static_cast<double>(static_cast<float>(m_frame_count - 1) * fp);
                    m_last_file_pos = fp;
                }
                m_playing = false;
                Silence(&m_out_l[k], &m_out_r[k]);
            }
        } else {
            if (m_playing && fp == m_last_file_pos) {
                const bool file_loop = m_use_file_loop == 1;
                const float a = file_loop ? m_file_loop_start : m_start;
                const float b = file_loop ? m_file_loop_end : m_end;
                if ((m_direction == 0 && m_position >= b) ||
                    (m_direction == 1 && m_position <= a)) {
                    if (m_rewind_mode == 1 && !file_loop)
                        m_position = static_cast<double>(fp * m_frames_minus1);
                    else
                        m_position = m_direction == 1 ? b : a;
                }
                if (p != m_last_pitch) UpdateStep(p);
                ReadInterpolated(m_position, &m_out_l[k], &m_out_r[k]);
                SoftenSeam(static_cast<float>(m_position), a, b, &m_out_l[k], &m_out_r[k]);
                m_position += m_increment;
            } else {
                if (fp != m_last_file_pos) {
                    m_position = static_cast<double>(m_frames_minus1 * fp);
                    m_last_file_pos = fp;
                }
                Silence(&m_out_l[k], &m_out_r[k]);
            }
        }
        m_file_pos_out[k] = static_cast<float>(m_frame_pos_scale * m_position);
        m_play_length_out[k] = m_play_length;
    }

    // Pins.
    float *m_gate = nullptr, *m_rewind = nullptr, *m_file_pos_in = nullptr;
    float *m_start_adj = nullptr, *m_end_adj = nullptr, *m_pitch = nullptr;
    float *m_out_l = nullptr, *m_out_r = nullptr, *m_file_pos_out = nullptr,
          *m_play_length_out = nullptr;
    void *m_file_name = nullptr; // the host's; the name is asked for instead
    int16_t m_direction = 0, m_repeat = 1, m_use_file_loop = 0, m_rewind_mode = 0, m_gate_mode = 0;

    // Streaming window.
    float *m_window_l = nullptr, *m_window_r = nullptr;
    int32_t m_window_start = 0; // frame in slot 0
    int32_t m_window_end = 0;   // positions below it are served from the window
    int32_t m_frame_count = 0;
    float m_frame_pos_scale = 0.0f; // 1 / (frames - 1)
    int32_t m_idle_count = 0;       // output samples in a row without audio
    WaveFile *m_wave_file = nullptr;

    // Playback.
    double m_position = 0.0;            // frames
    float m_start = 0.0f, m_end = 1.0f; // frames, this sample
    float m_frames_minus1 = 0.0f;
    float m_play_length = 0.0f; // written to Play Length (ms)
    float m_ms_factor = 0.0f;   // 100 / (|step| x host rate)
    float m_increment = 1.0f;   // signed frames per output sample
    float m_rate_ratio = 1.0f;  // file rate / host rate
    float m_host_rate = 44100.0f;
    float m_last_pitch = 0.5f;
    float m_last_rewind = 0.0f, m_last_gate = 0.0f, m_last_file_pos = 0.0f;
    bool m_playing = false;
    bool m_inputs_streaming = false;                        // any of the six signal inputs
    float m_file_loop_start = 0.0f, m_file_loop_end = 0.0f; // frames
    int32_t m_block = 0;

    char m_file_path[kPathSize] = {};
    int32_t m_file_rate = 0;
    bool m_opened = false;
};

} // namespace

// ------------------------------------------------------------------ exports

extern const WBDeliverable wb_deliverable{
    .description =
        {.name = "RV_Tapedeck2+",
         .id = "morvenz Tapedeck2+ module ",
         .about =
             "RV Tapedeck2+ V1.1.2\n"
             "\n"
             "Plays 16-bit and 24-bit PCM wave files recorded at any sample rate, with gated\n"
             "start and stop, rewind, a variable play position, variable pitch, forward and\n"
             "reverse play, adjustable start and end points, and repeat that can use the\n"
             "file's loop points.\n"
             "Gate: starts and stops play. Gate Mode Off/On plays while the gate is on;\n"
             "Trigger starts play on a rise from 0 and lets it run.\n"
             "Rewind: a rise moves the position to the start point (Rewind Mode Full; the\n"
             "end point when playing in reverse) or to File Pos (Rewind Mode File Pos).\n"
             "Wave File in: the file to play.\n"
             "File Pos: moves the play position when it changes; 0 is the start and 10 the\n"
             "end of the file. It is not a scrub control.\n"
             "Start Adj, End Adj: start and end points, 0 the start and 10 the end of the file.\n"
             "Pitch: 1 volt per octave; 5 volts plays as recorded.\n"
             "Direction: forward or reverse.\n"
             "Repeat: plays the span again and again; Use File Loop repeats between the\n"
             "file's loop points instead.\n"
             "Output L, Output R: the audio (equal for mono files).\n"
             "File Pos (output): the position, 0 at the start and 10 at the end of the file.\n"
             "Play Length (ms): the playing time from start to end, adjusted for Start Adj,\n"
             "End Adj and Pitch.",
         .magic = 0x44545652}, // "RVTD"
    .stamp_text = nullptr,
    .process_ref_words = 4,
    .contract_checks = false,
    .stamp_version_on_bad_index = true,
    .create_module = &WBCreateModule<Module>,
    .create_gui = nullptr,
};
