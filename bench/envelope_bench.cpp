// The envelope per sample in each stage and over a whole note, against the
// floors its arithmetic allows (a serial ramp, the sustain's memory
// traffic) and the Synthesis ToolKit's ADSR, in the same run.  The module
// and the floors work on buffers of one fixed layout (Arena): left to the
// heap, where an input happened to lie just below an output modulo 4 KiB
// a run measured the processor's false store-to-load waits, not the code.
// Each subject's output is checked once per run against a twin envelope
// run one sample per call.
#include "envelope_hahdsr/pins.h"
#include "envelope_hahdsr/stages.h"
#include "instance.h"
#include "ratio.h"
#include "twin.h"

#include <stk/ADSR.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace wb::envelope_hahdsr_pins;

wb::host::Library &Lib() {
    static std::unique_ptr<wb::host::Library> lib = [] {
        std::string error;
        auto l =
            wb::host::Library::Load(std::string(WB_PLUGIN_DIR) + "/envelope_hahdsr.so", &error);
        if (!l) std::fprintf(stderr, "%s\n", error.c_str()), std::exit(1);
        return l;
    }();
    return *lib;
}

// Buffers of up to 1024 samples, each on pages of its own and 256 bytes
// further from the page start than the one before: no input lies less than
// 256 bytes (64 samples, more than a loop runs ahead) below an output
// modulo 4 KiB, so no load waits on an unrelated store.
class Arena {
public:
    explicit Arena(int count) : m_memory(static_cast<size_t>(count + 1) * 2048) {}
    float *operator[](int i) {
        const auto at = reinterpret_cast<uintptr_t>(m_memory.data());
        float *page = m_memory.data() + ((4096 - (at & 4095)) & 4095) / sizeof(float);
        return page + i * (2048 + 64);
    }

private:
    std::vector<float> m_memory;
};

struct Times {
    float hold1, attack, hold2, decay, sustain, release;
};

std::unique_ptr<wb::host::Instance> Envelope(int32_t block, int16_t contour, const Times &t) {
    wb::host::InstanceOptions o;
    o.block_size = block;
    o.record = false;
    auto inst = wb::host::Instance::Create(Lib(), o, nullptr);
    // Kept for the program's life, as the instances are.
    static std::vector<std::unique_ptr<Arena>> arenas;
    Arena &arena = *arenas.emplace_back(std::make_unique<Arena>(kPinCount));
    for (int pin = 0; pin < kPinCount; ++pin) inst->AliasBuffer(pin, arena[pin]);
    const std::pair<int, float> c[] = {
        {kHold1, t.hold1}, {kAttack, t.attack},   {kHold2, t.hold2},
        {kDecay, t.decay}, {kSustain, t.sustain}, {kRelease, t.release},
        {kVolume, 0.8f},   {kTimeScaler, 0.1f},   {kGate, 1.0f}};
    for (auto [pin, v] : c) std::fill(inst->buffer(pin), inst->buffer(pin) + block, v);
    inst->Open();
    inst->QueueStatus(kGate, PS_STREAMING, 0);
    inst->QueueStatus(kVolume, PS_STREAMING, 0);
    inst->QueueValue(kContour, contour, 0);
    return inst;
}

// range(0): block; range(1): contour (0 Linear, 1 Exp, 12 I.Exp+Exp);
// range(2): stage 3 Attack, 5 Decay, 6 Sustain, 1 Release.
void Stage(benchmark::State &state) {
    const auto n = static_cast<int32_t>(state.range(0));
    const auto contour = static_cast<int16_t>(state.range(1));
    const auto stage = state.range(2);
    const float forever = 1e6f; // a ramp that never ends in the run
    Times t{0, 0, 0, 0, 0.5f, 0};
    if (stage == 3) t.attack = forever;
    if (stage == 5) t.decay = forever;
    if (stage == 1) t.release = forever;
    const auto prepare = [&] {
        auto inst = Envelope(n, contour, t);
        inst->Run(n);
        if (stage == 1) {
            std::fill(inst->buffer(kGate), inst->buffer(kGate) + n, 0.0f);
            inst->Run(n);
        }
        return inst;
    };
    auto inst = prepare();
    auto *rec = static_cast<WBModuleStruct *>(inst->record());
    wb::bench::CheckAgainstTwin(state, *inst, *prepare(), n,
                                [&] { rec->process_function(rec->object, 0, n); });
    for (auto _ : state) {
        rec->process_function(rec->object, 0, n);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}
void Ramp(benchmark::State &state) { Stage(state); }
void Sustain(benchmark::State &state) { Stage(state); }

// The floor of a bit-exact ramp: one dependent float add per sample,
// stored (and times the volume, which the envelope reads per sample).
void SerialRamp(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    Arena arena(2);
    float *volume = arena[0], *out = arena[1];
    std::fill(volume, volume + n, 0.8f);
    float level = 0.25f;
    for (auto _ : state) {
        const float inc = 1e-9f;
        for (size_t k = 0; k < n; ++k) {
            level += inc;
            out[k] = level * volume[k];
        }
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(level);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// Everything a ramp must do per sample, in a plain loop: the gate read and
// tested, the level's add, the test for the ramp's end, the contour's shape
// of the stage (the module's own shape functions) and the volume product.
// Against this a ramp shows what the stage machine costs beyond its own
// arithmetic (the I.Exp+Exp attack's shape is 1 - (1 - L)^2: more than
// the serial add's floor).  Same arguments as Ramp.
template <class C, bool kAttack, bool kGateHigh>
void ShapedRampOf(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    Arena arena(3);
    float *gate = arena[0], *volume = arena[1], *out = arena[2];
    std::fill(gate, gate + n, kGateHigh ? 1.0f : 0.0f);
    std::fill(volume, volume + n, 0.8f);
    float level = 0.5f;
    for (auto _ : state) {
        const float inc = kAttack ? 1e-9f : -1e-9f;
        for (size_t k = 0; k < n; ++k) {
            if (wb::envelope::High(gate[k]) != kGateHigh) break;
            level += inc;
            if (kAttack ? level >= 1.0f : level <= 0.0f) break;
            out[k] = (kAttack ? C::Attack(level) : C::Decay(level)) * volume[k];
        }
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(level);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}
template <class C>
void ShapedRampStage(benchmark::State &state) {
    switch (state.range(2)) {
    case 3: return ShapedRampOf<C, true, true>(state);
    case 5: return ShapedRampOf<C, false, true>(state);
    default: return ShapedRampOf<C, false, false>(state); // Release
    }
}
void ShapedRamp(benchmark::State &state) {
    using namespace wb::envelope;
    switch (state.range(1)) {
    case 1: return ShapedRampStage<Uniform<Exp>>(state);
    case 12: return ShapedRampStage<IExpExp>(state);
    default: return ShapedRampStage<Uniform<Linear>>(state);
    }
}

// Sustain's traffic: the gate watched, sustain and volume read, c x vol written.
void SustainLoop(benchmark::State &state) {
    const auto n = static_cast<size_t>(state.range(0));
    Arena arena(4);
    float *gate = arena[0], *sustain = arena[1], *volume = arena[2], *out = arena[3];
    std::fill(gate, gate + n, 1.0f);
    std::fill(sustain, sustain + n, 0.5f);
    std::fill(volume, volume + n, 0.8f);
    for (auto _ : state) {
        int32_t low = 0;
        for (size_t k = 0; k < n; ++k) {
            low |= !(gate[k] > 0.0f);
            out[k] = sustain[k] * volume[k];
        }
        benchmark::DoNotOptimize(low);
        benchmark::DoNotOptimize(out);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * n));
}

// A note at 44.1 kHz in blocks of 64: attack 10 ms, decay 50 ms, sustain
// 0.5, gate on for 0.3 s, release 100 ms, then idle to 0.5 s.
constexpr int32_t kBlock = 64;
constexpr int32_t kOn = 13230, kTotal = 22050;

void WholeNoteLinear(benchmark::State &state) {
    const auto prepare = [] {
        // Stream values: seconds / 10 with the scaler at 1.0 (display 10.00 would be 10x).
        auto inst = Envelope(kBlock, 0, Times{0, 0.001f, 0, 0.005f, 0.5f, 0.01f});
        std::fill(inst->buffer(kGate), inst->buffer(kGate) + kBlock, 0.0f);
        inst->Run(kBlock);
        return inst;
    };
    auto inst = prepare();
    auto *rec = static_cast<WBModuleStruct *>(inst->record());
    float *gate = inst->buffer(kGate);
    {
        // One note as the loop plays it, against a twin's one sample per call.
        auto twin = prepare();
        std::vector<float> got, want;
        for (int32_t at = 0; at < kTotal; at += kBlock) {
            const float g = at < kOn ? 1.0f : 0.0f;
            std::fill(gate, gate + kBlock, g);
            std::fill(twin->buffer(kGate), twin->buffer(kGate) + kBlock, g);
            rec->process_function(rec->object, 0, kBlock);
            for (int32_t k = 0; k < kBlock; ++k) twin->ProcessPiece(k, 1);
            got.insert(got.end(), inst->buffer(kOut), inst->buffer(kOut) + kBlock);
            want.insert(want.end(), twin->buffer(kOut), twin->buffer(kOut) + kBlock);
        }
        // And the note's shape: the sustain level (0.5 x volume 0.8) held, silence at the end.
        if (wb::bench::CheckSame(state, got.data(), want.data(), got.size(),
                                 "a note against one sample per call"))
            wb::bench::Check(state, got[kOn - 1] == 0.4f && got.back() == 0.0f,
                             "sustain at 0.4 and silence after the release");
    }
    for (auto _ : state) {
        for (int32_t at = 0; at < kTotal; at += kBlock) {
            const float g = at < kOn ? 1.0f : 0.0f;
            if (gate[0] != g) std::fill(gate, gate + kBlock, g);
            rec->process_function(rec->object, 0, kBlock);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kTotal);
}

void WholeNoteStkAdsr(benchmark::State &state) {
    stk::Stk::setSampleRate(44100.0);
    stk::ADSR adsr;
    adsr.setAllTimes(0.01, 0.05, 0.5, 0.1);
    stk::StkFrames frames(kBlock, 1);
    for (auto _ : state) {
        adsr.keyOn();
        for (int32_t at = 0; at < kTotal; at += kBlock) {
            if (at == kOn - kOn % kBlock) adsr.keyOff();
            adsr.tick(frames);
        }
        benchmark::DoNotOptimize(&frames[0]);
    }
    state.SetItemsProcessed(state.iterations() * kTotal);
}

} // namespace

BENCHMARK(Ramp)->ArgsProduct({{64, 1024}, {0, 1, 12}, {3, 5, 1}});
BENCHMARK(Sustain)->ArgsProduct({{64, 1024}, {0, 1, 12}, {6}});
BENCHMARK(SerialRamp)->Arg(64)->Arg(1024);
BENCHMARK(ShapedRamp)->ArgsProduct({{64, 1024}, {0, 1, 12}, {3, 5, 1}});
BENCHMARK(SustainLoop)->Arg(64)->Arg(1024);
BENCHMARK(WholeNoteLinear);
BENCHMARK(WholeNoteStkAdsr);

int main(int argc, char **argv) {
    return wb::bench::Main(argc, argv,
                           {{"Ramp", "SerialRamp"},
                            {"Ramp", "ShapedRamp"},
                            {"Sustain", "SustainLoop"},
                            {"WholeNoteLinear", "WholeNoteStkAdsr"}});
}
