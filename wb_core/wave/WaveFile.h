// WaveFile: reads 16- and 24-bit PCM RIFF WAVE files, mono or stereo, at
// any sample rate, as float frames from any position.
//
// Open walks the chunk list once (bounded by the file's end, not by the
// RIFF size), keeps the format, data and sampler chunk headers and the
// first bytes of their bodies, and leaves the file open at the data start.
// ReadFrames then converts runs of frames from the current position into a
// left and a right array: 16-bit samples x 1/32766, 24-bit x 1/8388606 (so
// the positive extreme lands just above 1.0); a mono file fills both
// arrays.  Only bytes inside the data chunk are converted, never more
// frames than asked for, and only whole frames inside the bytes read, so a
// damaged or hostile file can shorten a read but never overrun an array.
// The file is opened read-only, shared, never locked, without blocking, and
// only when it is a regular file; positions are 64-bit.
//
// Opening and reading block (WB_BLOCKING): the player does both on the
// audio thread by design, each at one exempted call.
#pragma once

#include "wb_realtime.h"

#include <cstdint>

namespace wb::wave {

enum Result : int32_t {
    WF_OK = 0,
    WF_CANNOT_OPEN = 1,
    WF_NOT_WAVE = 2,
    WF_UNSUPPORTED_FORMAT = 3,
    WF_NO_DATA = 4,
    WF_READ_ERROR = 5,
};

// The format chunk's fields, the extensible record's included (zero where
// the chunk is shorter).
struct Format {
    uint16_t tag = 0;
    uint16_t channels = 0;
    uint32_t sample_rate = 0;
    uint32_t byte_rate = 0;
    uint16_t block_align = 0;
    uint16_t bits = 0;
    uint16_t extension_size = 0;
    uint16_t valid_bits = 0;
    uint32_t channel_mask = 0;
    unsigned char sub_format[16] = {};
};

// The sampler chunk's loop count and its first loop (zero where absent).
struct Sampler {
    uint32_t loops = 0;
    uint32_t loop_start = 0;
    uint32_t loop_end = 0;
};

class WaveFile {
public:
    WaveFile() = default;
    ~WaveFile();
    WaveFile(const WaveFile &) = delete;
    WaveFile &operator=(const WaveFile &) = delete;

    // path: zero-terminated.  Called once per object.
    Result Open(const char *path) WB_BLOCKING;

    int32_t FrameCount() const WB_NONBLOCKING;
    int32_t LoopStart() const WB_NONBLOCKING;
    int32_t LoopEnd() const WB_NONBLOCKING;
    int32_t SamplesPerSecond() const WB_NONBLOCKING {
        return static_cast<int32_t>(m_format.sample_rate);
    }
    int32_t Channels() const { return m_format.channels; }
    int32_t BitsPerSample() const { return m_format.bits; }
    int32_t BlockAlign() const { return m_format.block_align; }
    // The format chunk's tag (1 PCM, 3 IEEE float, 0xFFFE extensible) and,
    // for an extensible one, the first two bytes of its sub-format.
    int32_t FormatTag() const {
        return m_format.tag == 0xFFFE ? m_format.sub_format[0] | m_format.sub_format[1] << 8
                                      : m_format.tag;
    }
    const Format &format() const { return m_format; }
    const Sampler &sampler() const { return m_sampler; }

    // Positions the next read at data start + frame x block align; false
    // when no file is open (the next read then delivers nothing).
    bool SeekFrame(int32_t frame) WB_NONBLOCKING;
    // Up to count frames into left[0..) and right[0..); answers the frames
    // delivered, 0 when the read failed or no data remained.
    int32_t ReadFrames(float *left, float *right, int32_t count) WB_BLOCKING;
    // Makes room for reads of up to `count` frames now, so that later
    // reads of that size allocate nothing (a player reads on its process
    // path).  False when the memory is not there.
    bool Reserve(int32_t count) WB_BLOCKING;

private:
    static uint16_t U16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
    static uint32_t U32(const unsigned char *p) {
        return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
               static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
    }
    bool FormatAccepted() const;
    int64_t Tell() const;
    int64_t ReadBytes(void *buffer, int64_t count) const;
    int32_t Convert16(float *left, float *right, int64_t usable, int32_t count) const;
    int32_t Convert24(float *left, float *right, int64_t usable, int32_t count) const;

    intptr_t m_fd = -1; // the platform's file handle
    bool m_have_format = false, m_have_sampler = false, m_have_data = false;
    Format m_format;
    Sampler m_sampler;
    uint32_t m_data_size = 0;
    int64_t m_data_start = 0;          // file offset of the first sample byte
    int64_t m_data_end = 0;            // data start + data size, without overflow
    int64_t m_position = 0;            // file offset of the next frame read
    unsigned char *m_buffer = nullptr; // raw bytes of the last read; only grows
    int64_t m_buffer_size = 0;
    int32_t m_bits = 0; // 16 or 24 once a format is accepted
};

} // namespace wb::wave
