// The file player's playback: the rule that turns the inputs of each
// sample into the play position, the two audio outputs, File Pos and Play
// Length, reading the file through the streaming window.
//
// Each sample (the full rule, Sample): Start Adj and End Adj give the span;
// a rising Rewind moves the position to the span's start (its end playing
// in reverse, or File Pos in Rewind Mode File Pos); the gate starts and
// stops play (Gate Mode Off/On: while it is on; Trigger: from a rise on);
// a changed File Pos moves the position and stops play without repeat;
// playing inside the span (or, repeating, wrapping at its bounds or at the
// file's loop points), the position is read from the window, interpolated
// between two frames, and steps by the pitch's speed.  A repeating run is
// softened near its seams.  A position outside the file plays silence.
//
// While every input holds and the position stays inside the window and the
// span, the steady path (SteadyRun) computes the same samples without the
// per-sample tests: runs of whole frames are copies, fractional steps are
// interpolated a chunk at a time.  The two paths share the rule's pieces:
// one span test (InsideSpan), one read from the window, one end of a
// playing sample (Advance: seam, step, File Pos, Play Length); the chunked
// runs repeat the read's arithmetic in vector form.  A table of cases runs
// through both paths and a sample at a time and holds them bit-identical
// (file_player_test.cpp, SteadyAndChangingInputsPlayAlike).
#pragma once

#include "WaveFile.h"
#include "stream_window.h"

#include <cstdint>

namespace wb::file_player {

// The pins' variables: the host writes the buffer addresses and the enum
// values into them.
struct Io {
    float *gate = nullptr, *rewind = nullptr, *file_pos_in = nullptr;
    float *start_adj = nullptr, *end_adj = nullptr, *pitch = nullptr;
    float *out_l = nullptr, *out_r = nullptr, *file_pos_out = nullptr, *play_length_out = nullptr;
    int16_t direction = 0, repeat = 1, use_file_loop = 0, rewind_mode = 0, gate_mode = 0;
    // Which sample inputs stream (their last status): only those are
    // scanned for a change, as a static input's buffer holds one value.
    enum : uint8_t {
        kGateStreams = 1,
        kRewindStreams = 2,
        kFilePosStreams = 4,
        kStartAdjStreams = 8,
        kEndAdjStreams = 16,
        kPitchStreams = 32
    };
    uint8_t streaming = 0;
};

class Playback {
public:
    explicit Playback(const Io &io) : m_io(io) {}
    ~Playback();
    Playback(const Playback &) = delete;
    Playback &operator=(const Playback &) = delete;

    // Set up at Open: the window's memory, the host's rate and the length
    // of silence after which the player counts as quiet.
    bool Allocate() { return m_window.Allocate(); }
    void SetHostRate(float rate) { m_host_rate = rate; }
    void SetQuietAfter(int32_t samples) { m_quiet_after = samples; }

    // Drops the current file and plays `path` from position 0, or nothing
    // when it does not open as a wave file the reader accepts.
    void Load(const char *path) WB_NONBLOCKING;
    // The Direction input changed: the step turns with it.
    void FollowDirection() WB_NONBLOCKING;

    // Samples offset .. offset + count - 1 of every buffer.
    template <bool kLoop>
    void Play(int32_t offset, int32_t count) WB_NONBLOCKING;

    // Output samples in a row without audio.
    int32_t IdleCount() const { return m_idle_count; }
    void ResetIdle() { m_idle_count = 0; }
    bool Playing() const { return m_playing; }
    // True, once, when a silent stretch has passed SetQuietAfter's length
    // since the last call.
    bool TakeQuiet() {
        const bool quiet = m_quiet;
        m_quiet = false;
        return quiet;
    }

private:
    // A new WaveFile for `path`, opened, with room for the window's reads;
    // false when it does not open as a file the reader plays.
    bool OpenFile(const char *path) WB_BLOCKING;
    void UpdateStep(float pitch);
    void ReadInterpolated(double position, float *left, float *right);
    void ShortFile(int32_t h, float *left, float *right);
    void Silence(float *left, float *right);
    template <bool kLoop>
    void Sample(int32_t k);
    template <bool kLoop>
    int32_t SteadyRun(int32_t k, int32_t stop);
    template <bool kLoop>
    double Advance(int32_t k, double pos, double inc, float a, float b, float scale, float length);
    void CopyFrames(int32_t k, int32_t m, double pos, double inc, double window_start, float scale,
                    float length);

    const Io &m_io;
    StreamWindow m_window;
    wave::WaveFile *m_file = nullptr;

    // The file.
    int32_t m_frame_count = 0;
    float m_frames_minus1 = 0.0f;
    float m_frame_pos_scale = 0.0f;                         // 1 / (frames - 1)
    float m_file_loop_start = 0.0f, m_file_loop_end = 0.0f; // frames
    int32_t m_file_rate = 0;

    // The play state.
    double m_position = 0.0;            // frames
    float m_start = 0.0f, m_end = 1.0f; // frames, this sample
    float m_play_length = 0.0f;         // written to Play Length (ms)
    float m_ms_factor = 0.0f;           // 100 / (|step| x host rate)
    float m_increment = 1.0f;           // signed frames per output sample
    float m_rate_ratio = 1.0f;          // file rate / host rate
    float m_host_rate = 44100.0f;
    float m_last_pitch = 0.5f;
    float m_last_rewind = 0.0f, m_last_gate = 0.0f, m_last_file_pos = 0.0f;
    bool m_playing = false;
    int32_t m_idle_count = 0;
    int32_t m_quiet_after = 0;
    bool m_quiet = false;
};

} // namespace wb::file_player
