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
#pragma once

#include <cstdint>

namespace wave {

enum Result : int32_t {
    WF_OK = 0,
    WF_CANNOT_OPEN = 1,
    WF_NOT_WAVE = 2,
    WF_UNSUPPORTED_FORMAT = 3,
    WF_NO_DATA = 4,
    WF_READ_ERROR = 5,
};

class WaveFile {
public:
    WaveFile() = default;
    ~WaveFile();
    WaveFile(const WaveFile &) = delete;
    WaveFile &operator=(const WaveFile &) = delete;

    // path: zero-terminated.  Called once per object.
    Result Open(const char *path);

    int32_t FrameCount() const;
    int32_t LoopStart() const;
    int32_t LoopEnd() const;
    int32_t SamplesPerSecond() const { return static_cast<int32_t>(U32(m_fmt + 4)); }
    int32_t Channels() const { return U16(m_fmt + 2); }
    int32_t BitsPerSample() const { return U16(m_fmt + 14); }
    int32_t BlockAlign() const { return U16(m_fmt + 12); }
    // The format chunk's tag (1 PCM, 3 IEEE float, 0xFFFE extensible) and,
    // for an extensible one, the first two bytes of its sub-format.
    int32_t FormatTag() const { return U16(m_fmt) == 0xFFFE ? U16(m_fmt + 24) : U16(m_fmt); }

    // Positions the next read at data start + frame x block align.
    void SeekFrame(int32_t frame);
    // Up to count frames into left[0..) and right[0..); answers the frames
    // delivered, 0 when the read failed or no data remained.
    int32_t ReadFrames(float *left, float *right, int32_t count);
    // Makes room for reads of up to `count` frames now, so that later
    // reads of that size allocate nothing (a player reads on its process
    // path).  False when the memory is not there.
    bool Reserve(int32_t count);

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
    bool m_open = false;
    unsigned char m_riff[12] = {'R', 'I', 'F', 'F'};
    uint32_t m_fmtId = 0, m_fmtSize = 0;
    unsigned char m_fmt[40] = {}; // laid out as the extensible format record
    uint32_t m_smplId = 0, m_smplSize = 0;
    unsigned char m_smpl[64] = {}; // sampler header, then the first loop
    uint32_t m_dataId = 0, m_dataSize = 0;
    int64_t m_dataStart = 0; // file offset of the first sample byte
    int64_t m_dataEnd = 0;   // data start + data size, without overflow
    int64_t m_position = 0;  // file offset of the next frame read
    unsigned char *m_buffer = nullptr; // raw bytes of the last read; only grows
    int64_t m_bufferSize = 0;
    int32_t m_bits = 0; // 16 or 24 once a format is accepted
};

} // namespace wave
