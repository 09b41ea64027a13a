// WAV files as bytes, laid out chunk by chunk: the one writer of the
// tests, the tools and the examples' material (wbhost's render has its own,
// streaming writer).  Any layout, odd or hostile ones included, is a list of
// chunks, each with its declared size.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wb::wav {

using Bytes = std::vector<uint8_t>;

inline void Put16(Bytes &b, uint32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
}
inline void Put32(Bytes &b, uint32_t v) {
    Put16(b, v & 0xFFFF);
    Put16(b, v >> 16);
}
inline void Put24(Bytes &b, int32_t v) {
    b.push_back(static_cast<uint8_t>(v));
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v >> 16));
}

struct Chunk {
    std::string id; // four letters
    Bytes body;
    int64_t size = -1; // declared size; -1: the body's
};

// A format chunk body; block_align 0 means channels x bytes per sample.
inline Bytes Fmt(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits,
                 uint16_t block_align = 0, bool extensible_body = false, uint16_t valid_bits = 0,
                 bool pcm_guid = true) {
    if (!block_align) block_align = static_cast<uint16_t>(channels * bits / 8);
    Bytes b;
    Put16(b, tag);
    Put16(b, channels);
    Put32(b, rate);
    Put32(b, rate * block_align);
    Put16(b, block_align);
    Put16(b, bits);
    if (extensible_body) {
        Put16(b, 22);
        Put16(b, valid_bits ? valid_bits : bits);
        Put32(b, channels == 2 ? 3 : 4);
        const uint8_t guid[16] = {0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x00,
                                  0x80, 0x00, 0x00, 0xAA, 0x00, 0x38, 0x9B, 0x71};
        for (int i = 0; i < 16; ++i) b.push_back(pcm_guid || i != 0 ? guid[i] : 0x03);
    }
    return b;
}

inline Bytes Pcm16(const std::vector<int16_t> &samples) {
    Bytes b;
    for (int16_t s : samples) Put16(b, static_cast<uint16_t>(s));
    return b;
}
inline Bytes Pcm24(const std::vector<int32_t> &samples) {
    Bytes b;
    for (int32_t s : samples) Put24(b, s);
    return b;
}

// A sampler chunk body with one loop (or none when loops is 0).
inline Bytes Smpl(uint32_t loop_start, uint32_t loop_end, uint32_t loops = 1) {
    Bytes b;
    for (int i = 0; i < 7; ++i) Put32(b, 0);
    Put32(b, loops);
    Put32(b, 0);
    Put32(b, 0); // cue point id
    Put32(b, 0); // type
    Put32(b, loop_start);
    Put32(b, loop_end);
    Put32(b, 0);
    Put32(b, 0);
    return b;
}

// A chunk's header alone: its four letters and a declared size.
inline Bytes ChunkHead(const std::string &id, uint32_t size) {
    Bytes b(id.begin(), id.end());
    Put32(b, size);
    return b;
}

// The whole file; riff_size -1 declares the true size.
inline Bytes Riff(const std::vector<Chunk> &chunks, const char *form = "WAVE",
                  const char *riff = "RIFF", int64_t riff_size = -1) {
    Bytes body;
    for (const Chunk &c : chunks) {
        const Bytes head = ChunkHead(
            c.id,
            static_cast<uint32_t>(c.size >= 0 ? c.size : static_cast<int64_t>(c.body.size())));
        body.insert(body.end(), head.begin(), head.end());
        body.insert(body.end(), c.body.begin(), c.body.end());
        if (c.body.size() & 1) body.push_back(0); // pad byte
    }
    Bytes b(riff, riff + 4);
    Put32(b, static_cast<uint32_t>(riff_size >= 0 ? riff_size
                                                  : static_cast<int64_t>(body.size() + 4)));
    b.insert(b.end(), form, form + 4);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

} // namespace wb::wav
