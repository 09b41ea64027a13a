// libFuzzer target for one plug-in's whole interface, named by the
// WB_FUZZ_PLUGIN environment variable.  The input is a sequence of host
// actions: dispatcher calls with any opcode and arguments, pin-status
// events of any type and status at any clock and pin index, sample inputs
// with NaN, infinities, denormals and huge values, enum values of any
// 16-bit value, transport records with any fields, and blocks of any
// length inside the buffers.  The host side stays a consistent host (its
// clocks move on with the blocks), so every finding is the plug-in's.
#include "script.h"
#include "instance.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

constexpr int32_t kBlock = 512;

struct Reader {
    const uint8_t *data;
    size_t size, at = 0;
    bool more() const { return at < size; }
    uint8_t u8() { return at < size ? data[at++] : 0; }
    uint32_t u32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(u8()) << (8 * i);
        return v;
    }
    float f32() {
        // The odd values, then plain ones, in an order the corpus relies on.
        static const float plain[] = {0.0f, 0.5f, 1.0f, -1.0f, 0.1f};
        constexpr size_t n_odd = std::size(wb::host::kOddSamples);
        static_assert(n_odd + std::size(plain) == 12);
        const uint8_t k = u8();
        if (k < 48) return k % 12 < n_odd ? wb::host::kOddSamples[k % 12] : plain[k % 12 - n_odd];
        const uint32_t bits = u32();
        float f;
        std::memcpy(&f, &bits, sizeof f);
        return f;
    }
};

wb::host::Library *g_library = nullptr;
std::string g_library_path;
std::string g_wav;

void Setup() {
    const char *path = std::getenv("WB_FUZZ_PLUGIN");
    if (!path) {
        std::fprintf(stderr, "set WB_FUZZ_PLUGIN to a plug-in file\n");
        std::abort();
    }
    if (g_library && g_library_path == path) return;
    delete g_library;
    g_library_path = path;
    std::string error;
    g_library = wb::host::Library::Load(path, &error).release();
    if (!g_library) {
        std::fprintf(stderr, "%s\n", error.c_str());
        std::abort();
    }
    // A tiny playable file for file pins.
    g_wav = "/tmp/wb_plugin_fuzz_" + std::to_string(getpid()) + ".wav";
    const uint8_t wav[] = {'R',  'I',  'F', 'F', 52,   0,    0, 0, 'W', 'A', 'V', 'E',
                           'f',  'm',  't', ' ', 16,   0,    0, 0, 1,   0,   2,   0,
                           0x44, 0xAC, 0,   0,   0x10, 0xB1, 2, 0, 4,   0,   16,  0,
                           'd',  'a',  't', 'a', 16,   0,    0, 0, 1,   0,   2,   0,
                           3,    0,    4,   0,   5,    0,    6, 0, 7,   0,   8,   0};
    if (FILE *f = std::fopen(g_wav.c_str(), "wb")) {
        std::fwrite(wav, 1, sizeof wav, f);
        std::fclose(f);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    Setup();
    Reader in{data, size};
    wb::host::InstanceOptions o;
    o.block_size = kBlock;
    o.record = false;
    o.extra_pins = in.u8() % 4;
    o.sample_rate = in.u8() % 2 ? 44100.0f : in.f32();
    std::string error;
    auto inst = wb::host::Instance::Create(*g_library, o, &error);
    if (!inst) return 0;
    WBTimeInfo ti{};
    ti.tempo = 120;
    ti.timeSigNumerator = ti.timeSigDenominator = 4;
    inst->SetTimeInfo(&ti);
    for (const auto &d : inst->declarations())
        if (d.datatype == DT_TEXT)
            inst->SetFileName(d.index, in.u8() % 4 ? g_wav : std::string(300, 'z'));
    if (in.u8() % 4 == 0) inst->Dispatch(MD_SET_BLOCK_SIZE, 0, static_cast<int32_t>(in.u32()));
    for (int pin = 0; pin < inst->pin_count(); ++pin) inst->SetConnected(pin, in.u8() % 2);
    inst->Open();
    const bool two_entry = inst->kind() == wb::host::Interface::TwoEntry;
    const int pins = inst->pin_count();
    for (int steps = 0; in.more() && steps < 256; ++steps) {
        switch (in.u8() % 7) {
        case 0: { // any dispatcher call but the ones that end or reopen the instance
            int32_t op = static_cast<int32_t>(in.u32());
            if (op == MD_OPEN || op == MD_CLOSE || (!two_entry && op == MD_ADD_EVENT)) op = 99;
            // Room for whichever record the opcode fills.
            WBWord scratch[32] = {};
            void *ptr = in.u8() % 8 ? static_cast<void *>(scratch) : nullptr;
            inst->Dispatch(op, static_cast<int32_t>(in.u32()), static_cast<int32_t>(in.u32()), ptr,
                           in.f32());
            break;
        }
        case 1: { // a status change at any pin (also beyond the pins) and clock in the next block
            const int pin = static_cast<int>(in.u8()) - 8;
            const auto status = static_cast<int32_t>(in.u8() % 5);
            const uint32_t at = inst->clock() + in.u8() % kBlock;
            if (in.u8() % 2)
                inst->QueueValue(pin, static_cast<int32_t>(in.u32()), at, status);
            else
                inst->QueueStatus(pin, status, at);
            break;
        }
        case 2: { // a sample input's buffer: one value, or noise
            const int pin = in.u8() % (pins ? pins : 1);
            float *b = inst->buffer(pin);
            if (!b) break;
            const float v = in.f32();
            const bool noisy = in.u8() % 2;
            for (int32_t k = 0; k < kBlock; ++k)
                b[k] = noisy ? v * static_cast<float>((k * 7919) % 13) : v;
            break;
        }
        case 3: { // transport fields
            ti.ppqPos = static_cast<double>(in.f32()) * 1e3;
            ti.tempo = in.f32();
            ti.samplePos = static_cast<double>(in.f32()) * 1e6;
            ti.timeSigNumerator = static_cast<int32_t>(in.u32());
            ti.timeSigDenominator = static_cast<int32_t>(in.u32());
            ti.flags = static_cast<int32_t>(in.u32());
            inst->SetTimeInfo(in.u8() % 8 ? &ti : nullptr);
            break;
        }
        case 4: { // an event of any type sent now (two-entry), or handed over (main-entry)
            const auto type = static_cast<int32_t>(in.u8() % 25);
            if (two_entry) {
                if (type == ET_RUN_FUNCTION) break; // its pointer is code by contract
                WBEvent e{
                    static_cast<WBWord>(inst->clock()), type, static_cast<int32_t>(in.u32()),
                    static_cast<int32_t>(in.u32()),
                    reinterpret_cast<void *>(static_cast<intptr_t>(static_cast<int8_t>(in.u8())))};
                inst->SendEvent(e);
            } else {
                WBHostEventV1 e{
                    static_cast<WBWord>(inst->clock() + in.u8()), type,
                    static_cast<int32_t>(in.u32()), static_cast<int32_t>(in.u32()),
                    reinterpret_cast<void *>(static_cast<intptr_t>(static_cast<int8_t>(in.u8())))};
                inst->Dispatch(MD_ADD_EVENT, 0, 0, &e);
            }
            break;
        }
        default: { // a block of any length inside the buffers
            const int32_t n = 1 + static_cast<int32_t>(in.u32() % kBlock);
            inst->Run(n);
            break;
        }
        }
    }
    return 0;
}
