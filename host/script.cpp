#include "script.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <random>

namespace wb::host {

void ConnectAll(Instance &inst, const std::string &wav) {
    for (const auto &d : inst.declarations()) {
        if (d.direction == DR_OUT) inst.SetConnected(d.index, true);
        if (d.datatype == DT_TEXT) inst.SetFileName(d.index, wav);
    }
}

WBTimeInfo PlayingTransport(double tempo) {
    WBTimeInfo ti{};
    ti.tempo = tempo;
    ti.timeSigNumerator = 4;
    ti.timeSigDenominator = 4;
    ti.flags = WB_TIME_PLAYING;
    return ti;
}

namespace {

enum class Drive { Held, Noise, Gate };

struct InputState {
    int pin;
    int32_t type;
    Drive drive = Drive::Held;
    float value = 0.0f;  // held value, or the gate's high level
    int32_t period = 64; // gate period in samples
    uint32_t noise = 1;  // noise generator state
    bool seed_pin = false;
};

uint32_t NextNoise(uint32_t &s) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
}

void Mix(uint64_t &h, uint64_t v) {
    h ^= v;
    h *= 0x100000001B3ull;
}

} // namespace

ScriptResult RunScript(Library &library, const ScriptOptions &o) {
    ScriptResult result;
    InstanceOptions io;
    io.sample_rate = o.rate;
    io.block_size = o.block;
    io.record = o.record;
    auto inst = Instance::Create(library, io, &result.error);
    if (!inst) return result;
    std::mt19937 rng(o.seed);
    auto uniform = [&](float lo, float hi) {
        return std::uniform_real_distribution<float>(lo, hi)(rng);
    };
    auto chance = [&](int percent) { return static_cast<int>(rng() % 100) < percent; };

    WBTimeInfo ti{};
    ti.tempo = 90.0 + static_cast<double>(rng() % 90);
    ti.timeSigNumerator = 3 + static_cast<int32_t>(rng() % 4);
    ti.timeSigDenominator = 4;
    ti.sampleRate = o.rate;
    ti.flags = WB_TIME_PLAYING | WB_TIME_PPQ_VALID | WB_TIME_TEMPO_VALID | WB_TIME_SIG_VALID;
    inst->SetTimeInfo(&ti);
    ConnectAll(*inst, o.wav);
    std::vector<InputState> inputs;
    for (const auto &d : inst->declarations()) {
        if (d.direction != DR_IN) continue;
        InputState s{d.index, d.datatype};
        // An automatic seed comes from the process, not the script: seeds
        // stay above 0, and a plant at the start makes the run repeatable.
        s.seed_pin = d.name == "Seed";
        s.noise = o.seed * 2654435761u + static_cast<uint32_t>(d.index) + 1;
        inputs.push_back(s);
    }
    inst->SetClock(o.start_clock);
    inst->Open();

    auto choose = [&](InputState &s) {
        const int k = static_cast<int>(rng() % 3);
        s.drive = s.seed_pin ? Drive::Held
                  : k == 0   ? Drive::Held
                  : k == 1   ? Drive::Noise
                             : Drive::Gate;
        s.value = s.seed_pin ? uniform(0.1f, 1000.0f) : uniform(-0.2f, 1.0f);
        s.period = 2 + static_cast<int32_t>(rng() % 4000);
    };
    auto new_value = [&](const InputState &s) {
        const auto &d = inst->declarations()[static_cast<size_t>(s.pin)];
        const auto items = EnumItems(d.list_text);
        if (d.datatype == DT_BOOL) return static_cast<int32_t>(rng() % 2);
        if (items.empty()) return static_cast<int32_t>(rng() % 8);
        return items[rng() % items.size()].first;
    };
    const uint32_t start = o.start_clock;
    const int plant = inst->PinIndex("Plant");
    for (auto &s : inputs) {
        if (s.pin == plant) {
            // 0 but for a rise at the first sample (written below), so streaming.
            s.drive = Drive::Held;
            s.value = 0.0f;
            inst->QueueStatus(s.pin, PS_STREAMING, start);
        } else if (s.type == DT_FSAMPLE) {
            choose(s);
            inst->QueueStatus(s.pin, s.drive == Drive::Held ? PS_CHANGED : PS_STREAMING, start);
        } else if (s.type == DT_TEXT) {
            inst->QueueStatus(s.pin, PS_CHANGED, start);
        } else {
            inst->QueueValue(s.pin, new_value(s), start);
        }
    }
    uint64_t hash = 0xCBF29CE484222325ull;
    std::vector<std::pair<int32_t, size_t>> changes; // offset, input
    for (int32_t b = 0; b < o.blocks; ++b) {
        const uint32_t block_start =
            start + static_cast<uint32_t>(b) * static_cast<uint32_t>(o.block);
        // This block's changes, in clock order.
        changes.clear();
        if (chance(40)) {
            const int n = 1 + static_cast<int>(rng() % 3);
            for (int i = 0; i < n && !inputs.empty(); ++i) {
                // The input first, then the offset: spelled out, so that every
                // compiler draws them in the same order.
                const size_t which = rng() % inputs.size();
                const auto offset = static_cast<int32_t>(rng() % static_cast<uint32_t>(o.block));
                changes.emplace_back(offset, which);
            }
        }
        std::stable_sort(changes.begin(), changes.end(),
                         [](const auto &a, const auto &c) { return a.first < c.first; });
        // Fill every sample input piece by piece; queue each change's event.
        for (size_t i = 0; i < inputs.size(); ++i) {
            InputState &s = inputs[i];
            if (s.type != DT_FSAMPLE) continue;
            float *buf = inst->buffer(s.pin);
            int32_t from = 0;
            auto fill = [&](int32_t to) {
                for (int32_t k = from; k < to; ++k) {
                    const uint32_t clock = block_start + static_cast<uint32_t>(k) - start;
                    switch (s.drive) {
                    case Drive::Held: buf[k] = s.value; break;
                    case Drive::Noise:
                        buf[k] = static_cast<float>(NextNoise(s.noise) >> 8) / 8388608.0f - 1.0f;
                        break;
                    case Drive::Gate:
                        buf[k] = static_cast<int32_t>(clock % static_cast<uint32_t>(s.period)) <
                                         s.period / 2
                                     ? s.value
                                     : 0.0f;
                        break;
                    }
                }
                from = to;
            };
            for (const auto &[offset, which] : changes) {
                if (which != i) continue;
                fill(offset);
                const Drive before = s.drive;
                choose(s);
                const int32_t status = s.drive == Drive::Held ? PS_CHANGED : PS_STREAMING;
                if (!(before != Drive::Held && s.drive != Drive::Held))
                    inst->QueueStatus(s.pin, status, block_start + static_cast<uint32_t>(offset));
            }
            fill(o.block);
            if (s.pin == plant && b == 0) buf[0] = 1.0f; // plant the seed at the start
        }
        for (const auto &[offset, which] : changes) {
            const InputState &s = inputs[which];
            if (s.type == DT_ENUM || s.type == DT_BOOL || s.type == DT_INT)
                inst->QueueValue(s.pin, new_value(s), block_start + static_cast<uint32_t>(offset));
        }
        ti.samplePos = static_cast<double>(b) * o.block;
        ti.ppqPos = ti.samplePos / o.rate * ti.tempo / 60.0;
        inst->SetClock(block_start);
        const auto t0 = std::chrono::steady_clock::now();
        inst->Run(o.block);
        if (o.on_block)
            o.on_block(
                b, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
        if (inst->kind() == Interface::TwoEntry) {
            // The descriptor must name this instance's own process function.
            const auto *d = reinterpret_cast<const ProcessFunctionDescriptor *>(
                inst->Dispatch(MD_GET_PROCESS_FUNCTION));
            const auto *rec = static_cast<const WBModuleStruct *>(inst->record());
            if (d && (!d->reference || static_cast<const WBWord *>(d->reference)[0] !=
                                           reinterpret_cast<WBWord>(rec->process_function)))
                ++result.foreign_descriptors;
        }
        for (const auto &d : inst->declarations()) {
            if (d.direction != DR_OUT || d.datatype != DT_FSAMPLE) continue;
            const float *out = inst->buffer(d.index);
            for (int32_t k = 0; k < o.block; ++k) {
                if (o.hash) {
                    uint32_t bits;
                    std::memcpy(&bits, &out[k], 4);
                    Mix(hash, bits);
                }
                result.non_finite += !std::isfinite(out[k]);
            }
        }
    }
    result.output_hash = hash;
    for (StatusReport r : inst->statuses) {
        r.clock -= start;
        result.statuses.push_back(r);
    }
    for (uint32_t s : inst->sleeps) result.sleeps.push_back(s - start);
    result.ok = true;
    return result;
}

} // namespace wb::host
