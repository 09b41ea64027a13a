#include "WaveFile.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstring>
#include <new>

namespace wb::wave {

namespace {

// The platform's byte-level file interface: open an existing file for
// reading (shared for reading and writing by others, never locked), read,
// position, close.  A file is an integer handle, -1 when none.
enum Whence { kFromStart, kFromHere };

#ifdef _WIN32
// A name that is valid UTF-8 opens as Unicode, so any character works; other
// bytes are taken in the system's code page, as a host of the older kind
// passes them (plain ASCII means the same either way).
intptr_t OsOpen(const char *path) {
    wchar_t wide[1024]; // names are under 300 bytes, so under 300 UTF-16 units
    const int n = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path, -1, wide, 1024);
    HANDLE h = n > 0 ? ::CreateFileW(wide, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)
                     : ::CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                     nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return -1;
    // Only files on disk: a pipe or a device could block every read.
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        return -1;
    }
    return reinterpret_cast<intptr_t>(h);
}
int64_t OsRead(intptr_t f, void *buffer, int64_t count) {
    DWORD got = 0;
    const DWORD want = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    if (!::ReadFile(reinterpret_cast<HANDLE>(f), buffer, want, &got, nullptr)) return -1;
    return got;
}
int64_t OsSeek(intptr_t f, int64_t offset, Whence whence) {
    LARGE_INTEGER to, now;
    to.QuadPart = offset;
    if (!::SetFilePointerEx(reinterpret_cast<HANDLE>(f), to, &now,
                            whence == kFromStart ? FILE_BEGIN : FILE_CURRENT))
        return -1;
    return now.QuadPart;
}
int64_t OsReadAt(intptr_t f, void *buffer, int64_t count, int64_t offset) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
    at.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
    DWORD got = 0;
    const DWORD want = count > 0x40000000 ? 0x40000000 : static_cast<DWORD>(count);
    if (!::ReadFile(reinterpret_cast<HANDLE>(f), buffer, want, &got, &at))
        return ::GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    return got;
}
void OsClose(intptr_t f) { ::CloseHandle(reinterpret_cast<HANDLE>(f)); }
#else
// Non-blocking, so that a FIFO cannot hold the open (it runs where a host
// delivers pin changes); then only a regular file is kept.  O_NONBLOCK has
// no effect on a regular file's reads.
intptr_t OsOpen(const char *path) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return -1;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}
int64_t OsRead(intptr_t f, void *buffer, int64_t count) {
    return ::read(static_cast<int>(f), buffer, static_cast<size_t>(count));
}
int64_t OsSeek(intptr_t f, int64_t offset, Whence whence) {
    return ::lseek(static_cast<int>(f), static_cast<off_t>(offset),
                   whence == kFromStart ? SEEK_SET : SEEK_CUR);
}
int64_t OsReadAt(intptr_t f, void *buffer, int64_t count, int64_t offset) {
    return ::pread(static_cast<int>(f), buffer, static_cast<size_t>(count),
                   static_cast<off_t>(offset));
}
void OsClose(intptr_t f) { ::close(static_cast<int>(f)); }
#endif

constexpr uint32_t FourCC(const char (&s)[5]) {
    return static_cast<uint32_t>(static_cast<unsigned char>(s[0])) |
           static_cast<uint32_t>(static_cast<unsigned char>(s[1])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[2])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(s[3])) << 24;
}

constexpr float kScale16 = 1.0f / 32766.0f;
constexpr float kScale24 = 1.0f / 8388606.0f;

// 00000001-0000-0010-8000-00AA00389B71 as stored in the file.
constexpr unsigned char kPcmSubFormat[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                             0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};

} // namespace

WaveFile::~WaveFile() {
    if (m_fd >= 0) OsClose(m_fd);
    delete[] m_buffer;
}

int64_t WaveFile::Tell() const { return OsSeek(m_fd, 0, kFromHere); }

// Reads until count bytes or the end of the file; -1 on a read error.
int64_t WaveFile::ReadBytes(void *buffer, int64_t count) const {
    auto *p = static_cast<unsigned char *>(buffer);
    int64_t got = 0;
    while (got < count) {
        const int64_t r = OsRead(m_fd, p + got, count - got);
        if (r < 0) return got > 0 ? got : -1;
        if (r == 0) break;
        got += r;
    }
    return got;
}

bool WaveFile::FormatAccepted() const {
    const Format &f = m_format;
    if (f.tag == 0xFFFE) {
        if (f.valid_bits != f.bits || std::memcmp(f.sub_format, kPcmSubFormat, 16) != 0)
            return false;
    } else if (f.tag != 1) {
        return false;
    }
    return (f.channels == 1 || f.channels == 2) && (f.bits == 16 || f.bits == 24);
}

Result WaveFile::Open(const char *path) {
    m_fd = OsOpen(path);
    if (m_fd < 0) return WF_CANNOT_OPEN;
    unsigned char riff[12];
    if (ReadBytes(riff, 12) != 12 || std::memcmp(riff, "RIFF", 4) != 0 ||
        std::memcmp(riff + 8, "WAVE", 4) != 0)
        return WF_NOT_WAVE;

    Result result;
    for (;;) {
        if (m_have_format && m_have_data && m_have_sampler) {
            result = WF_OK;
            break;
        }
        unsigned char header[8];
        const int64_t got = ReadBytes(header, 8);
        if (got < 0) {
            result = WF_READ_ERROR;
            break;
        }
        const uint32_t id = U32(header), size = U32(header + 4);
        // The list ends at the file's end, at a zero or "negative" id, and
        // at a chunk of size 0 (or above 2 GiB).
        if (got < 8 || static_cast<int32_t>(id) <= 0 || static_cast<int32_t>(size) <= 0) {
            result = m_have_format && m_have_data ? WF_OK : WF_NO_DATA;
            break;
        }
        const int64_t padded = static_cast<int64_t>(size) + (size & 1);
        if (id == FourCC("fmt ")) {
            m_have_format = true;
            unsigned char fmt[40] = {}; // as far as the extensible record goes
            const int64_t read = ReadBytes(fmt, sizeof fmt);
            if (read < 0) {
                result = WF_READ_ERROR;
                break;
            }
            if (read != padded) OsSeek(m_fd, padded - read, kFromHere);
            m_format =
                Format{U16(fmt),      U16(fmt + 2),  U32(fmt + 4),  U32(fmt + 8),  U16(fmt + 12),
                       U16(fmt + 14), U16(fmt + 16), U16(fmt + 18), U32(fmt + 20), {}};
            std::memcpy(m_format.sub_format, fmt + 24, 16);
            if (!FormatAccepted()) {
                result = WF_UNSUPPORTED_FORMAT;
                break;
            }
            m_bits = m_format.bits;
        } else if (id == FourCC("data")) {
            if (!m_have_format) {
                result = WF_NO_DATA;
                break;
            }
            m_have_data = true;
            m_data_size = size;
            m_data_start = Tell();
            m_data_end = m_data_start + size;
            OsSeek(m_fd, m_data_end + (size & 1), kFromStart);
        } else if (id == FourCC("smpl")) {
            m_have_sampler = true;
            unsigned char smpl[64] = {}; // the header, then the first loop
            const int64_t read = ReadBytes(smpl, sizeof smpl);
            if (read < 0) {
                result = WF_READ_ERROR;
                break;
            }
            m_sampler = Sampler{U32(smpl + 28), U32(smpl + 44), U32(smpl + 48)};
            if (m_have_format && m_have_data) {
                result = WF_OK;
                break;
            }
            OsSeek(m_fd, padded - read, kFromHere);
        } else {
            OsSeek(m_fd, padded, kFromHere);
        }
    }
    OsSeek(m_fd, m_data_start, kFromStart);
    m_position = m_data_start;
    return result;
}

int32_t WaveFile::FrameCount() const {
    const uint32_t align = m_format.block_align;
    if (!m_have_data || align == 0) return 0;
    return static_cast<int32_t>(m_data_size / align); // < 2^31: data size is below 2 GiB
}

int32_t WaveFile::LoopStart() const {
    return m_have_sampler && m_sampler.loops != 0 ? static_cast<int32_t>(m_sampler.loop_start) : 0;
}

int32_t WaveFile::LoopEnd() const {
    return m_have_sampler && m_sampler.loops != 0 ? static_cast<int32_t>(m_sampler.loop_end) : 0;
}

// The position is kept here, not in the file: a read names its offset, so
// streaming costs one system call a refill.
bool WaveFile::SeekFrame(int32_t frame) {
    if (m_fd < 0) return false;
    const int64_t at = m_data_start + static_cast<int64_t>(frame) * m_format.block_align;
    m_position = at < 0 ? 0 : at;
    return true;
}

bool WaveFile::Reserve(int32_t count) {
    if (m_fd < 0 || count <= 0 || m_bits == 0) return false;
    const int64_t wanted = static_cast<int64_t>(m_format.block_align) * count;
    if (wanted <= m_buffer_size) return true;
    delete[] m_buffer;
    m_buffer = new (std::nothrow) unsigned char[static_cast<size_t>(wanted)];
    m_buffer_size = m_buffer ? wanted : 0;
    return m_buffer != nullptr;
}

int32_t WaveFile::ReadFrames(float *left, float *right, int32_t count) {
    if (m_fd < 0 || count <= 0 || m_bits == 0) return 0;
    const int64_t wanted = static_cast<int64_t>(m_format.block_align) * count;
    if (wanted <= 0) return 0;
    // Grown only, and a player reserves its largest read when it opens.
    if (wanted > m_buffer_size && !Reserve(count)) return 0;
    const int64_t p = m_position;
    int64_t got = 0;
    while (got < wanted) {
        const int64_t r = OsReadAt(m_fd, m_buffer + got, wanted - got, p + got);
        if (r <= 0) break;
        got += r;
    }
    m_position = p + got;
    if (got <= 0) return 0;
    int64_t usable = got < m_data_end - p ? got : m_data_end - p;
    if (usable <= 0) return 0;
    return m_bits == 16 ? Convert16(left, right, usable, count)
                        : Convert24(left, right, usable, count);
}

namespace {

#if defined(__linux__) && defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define WB_WIDEST_VECTORS __attribute__((target_clones("avx512f", "avx2", "default")))
#else
#define WB_WIDEST_VECTORS
#endif

// Little-endian samples to floats, one loop per layout so that none tests
// the layout per sample; compiled for the widest vectors the processor has.
WB_WIDEST_VECTORS void Stereo16(const unsigned char *__restrict b, float *__restrict left,
                                float *__restrict right, int64_t frames) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // A frame read as one little-endian word, left in its low half: two
    // shifts split it, where byte shuffles would cost several steps.
    for (int64_t k = 0; k < frames; ++k) {
        uint32_t w;
        std::memcpy(&w, b + 4 * k, 4);
        left[k] = static_cast<float>(static_cast<int32_t>(w << 16) >> 16) * kScale16;
        right[k] = static_cast<float>(static_cast<int32_t>(w) >> 16) * kScale16;
    }
#else
    for (int64_t k = 0; k < frames; ++k) {
        const auto l = static_cast<int16_t>(static_cast<uint16_t>(b[4 * k] | b[4 * k + 1] << 8));
        const auto r =
            static_cast<int16_t>(static_cast<uint16_t>(b[4 * k + 2] | b[4 * k + 3] << 8));
        left[k] = l * kScale16;
        right[k] = r * kScale16;
    }
#endif
}

WB_WIDEST_VECTORS void Mono16(const unsigned char *__restrict b, float *__restrict left,
                              float *__restrict right, int64_t frames) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    for (int64_t k = 0; k < frames; ++k) {
        int16_t v;
        std::memcpy(&v, b + 2 * k, 2);
        left[k] = right[k] = v * kScale16;
    }
#else
    for (int64_t k = 0; k < frames; ++k) {
        const auto v = static_cast<int16_t>(static_cast<uint16_t>(b[2 * k] | b[2 * k + 1] << 8));
        left[k] = right[k] = v * kScale16;
    }
#endif
}

// Sign-extended from bit 23.
inline float Sample24(const unsigned char *p) {
    const int32_t v =
        static_cast<int32_t>(static_cast<uint32_t>(p[0]) << 8 | static_cast<uint32_t>(p[1]) << 16 |
                             static_cast<uint32_t>(p[2]) << 24) >>
        8;
    return static_cast<float>(v) * kScale24;
}

// Frames `step` bytes apart (the block align, which may exceed the six
// bytes the two samples take).
WB_WIDEST_VECTORS void Stereo24(const unsigned char *__restrict b, int64_t step,
                                float *__restrict left, float *__restrict right, int64_t frames) {
    for (int64_t k = 0; k < frames; ++k) {
        left[k] = Sample24(b + k * step);
        right[k] = Sample24(b + k * step + 3);
    }
}

WB_WIDEST_VECTORS void Mono24(const unsigned char *__restrict b, float *__restrict left,
                              float *__restrict right, int64_t frames) {
    for (int64_t k = 0; k < frames; ++k) left[k] = right[k] = Sample24(b + 3 * k);
}

} // namespace

int32_t WaveFile::Convert16(float *left, float *right, int64_t usable, int32_t count) const {
    const int64_t samples = usable / 2;
    const bool stereo = m_format.channels == 2;
    int64_t frames = stereo ? samples / 2 : samples;
    if (frames > count) frames = count;
    if (stereo)
        Stereo16(m_buffer, left, right, frames);
    else
        Mono16(m_buffer, left, right, frames);
    return static_cast<int32_t>(frames);
}

int32_t WaveFile::Convert24(float *left, float *right, int64_t usable, int32_t count) const {
    const bool stereo = m_format.channels == 2;
    const int64_t step = stereo ? m_format.block_align : 3;
    // A frame is whole when both its block and the bytes it reads lie
    // inside the usable bytes (a block align below 6 claims less than a
    // stereo frame reads).
    const int64_t span = stereo && step < 6 ? 6 : step;
    if (step <= 0 || usable < span) return 0;
    int64_t frames = (usable - span) / step + 1;
    if (frames > count) frames = count;
    if (stereo)
        Stereo24(m_buffer, step, left, right, frames);
    else
        Mono24(m_buffer, left, right, frames);
    return static_cast<int32_t>(frames);
}

} // namespace wb::wave
