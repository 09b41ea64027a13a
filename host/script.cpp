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

// One script run.  Every random draw comes from one generator in a fixed
// order (inputs in pin order, each one's changes in clock order), so the
// same options give the same run.
class ScriptRun {
public:
    ScriptRun(Instance &inst, const ScriptOptions &o) : m_inst(inst), m_o(o), m_rng(o.seed) {}
    void Start();
    void Block(int32_t b, ScriptResult &result);
    uint64_t hash() const { return m_hash; }

private:
    float Uniform(float lo, float hi) {
        return std::uniform_real_distribution<float>(lo, hi)(m_rng);
    }
    bool Chance(int percent) { return static_cast<int>(m_rng() % 100) < percent; }
    void Choose(InputState &s);
    int32_t NewValue(const InputState &s);
    void QueueFirstEvents();
    void DrawChanges();
    void FillInput(size_t i, int32_t b, uint32_t block_start);
    void FillSpan(InputState &s, float *buf, int32_t from, int32_t to, uint32_t clock);
    void QueueValueChanges(uint32_t block_start);
    void CheckDescriptor(ScriptResult &result);
    void HashOutputs(ScriptResult &result);

    Instance &m_inst;
    const ScriptOptions &m_o;
    std::mt19937 m_rng;
    WBTimeInfo m_ti{};
    std::vector<InputState> m_inputs;
    int m_plant = -1;
    uint64_t m_hash = 0xCBF29CE484222325ull;
    std::vector<std::pair<int32_t, size_t>> m_changes; // this block's: offset, input
};

// A sample input's new drive, level and period.
void ScriptRun::Choose(InputState &s) {
    const int k = static_cast<int>(m_rng() % 3);
    s.drive = s.seed_pin ? Drive::Held : k == 0 ? Drive::Held : k == 1 ? Drive::Noise : Drive::Gate;
    s.value = s.seed_pin ? Uniform(0.1f, 1000.0f) : Uniform(-0.2f, 1.0f);
    s.period = 2 + static_cast<int32_t>(m_rng() % 4000);
}

// An enum, bool or int input's new value: one of its items.
int32_t ScriptRun::NewValue(const InputState &s) {
    const auto &d = m_inst.declarations()[static_cast<size_t>(s.pin)];
    const auto items = EnumItems(d.list_text);
    if (d.datatype == DT_BOOL) return static_cast<int32_t>(m_rng() % 2);
    if (items.empty()) return static_cast<int32_t>(m_rng() % 8);
    return items[m_rng() % items.size()].first;
}

void ScriptRun::Start() {
    m_ti.tempo = 90.0 + static_cast<double>(m_rng() % 90);
    m_ti.timeSigNumerator = 3 + static_cast<int32_t>(m_rng() % 4);
    m_ti.timeSigDenominator = 4;
    m_ti.sampleRate = m_o.rate;
    m_ti.flags = WB_TIME_PLAYING | WB_TIME_PPQ_VALID | WB_TIME_TEMPO_VALID | WB_TIME_SIG_VALID;
    m_inst.SetTimeInfo(&m_ti);
    ConnectAll(m_inst, m_o.wav);
    for (const auto &d : m_inst.declarations()) {
        if (d.direction != DR_IN) continue;
        InputState s{d.index, d.datatype};
        // An automatic seed comes from the process, not the script: seeds
        // stay above 0, and a plant at the start makes the run repeatable.
        s.seed_pin = d.name == "Seed";
        s.noise = m_o.seed * 2654435761u + static_cast<uint32_t>(d.index) + 1;
        m_inputs.push_back(s);
    }
    m_inst.SetClock(m_o.start_clock);
    m_inst.Open();
    m_plant = m_inst.PinIndex("Plant");
    QueueFirstEvents();
}

void ScriptRun::QueueFirstEvents() {
    const uint32_t start = m_o.start_clock;
    for (auto &s : m_inputs) {
        if (s.pin == m_plant) {
            // 0 but for a rise at the first sample (written by FillInput),
            // so streaming.
            s.drive = Drive::Held;
            s.value = 0.0f;
            m_inst.QueueStatus(s.pin, PS_STREAMING, start);
        } else if (s.type == DT_FSAMPLE) {
            Choose(s);
            m_inst.QueueStatus(s.pin, s.drive == Drive::Held ? PS_CHANGED : PS_STREAMING, start);
        } else if (s.type == DT_TEXT) {
            m_inst.QueueStatus(s.pin, PS_CHANGED, start);
        } else {
            m_inst.QueueValue(s.pin, NewValue(s), start);
        }
    }
}

// This block's changes, in clock order.
void ScriptRun::DrawChanges() {
    m_changes.clear();
    if (Chance(40)) {
        const int n = 1 + static_cast<int>(m_rng() % 3);
        for (int i = 0; i < n && !m_inputs.empty(); ++i) {
            // The input first, then the offset: spelled out, so that every
            // compiler draws them in the same order.
            const size_t which = m_rng() % m_inputs.size();
            const auto offset = static_cast<int32_t>(m_rng() % static_cast<uint32_t>(m_o.block));
            m_changes.emplace_back(offset, which);
        }
    }
    std::stable_sort(m_changes.begin(), m_changes.end(),
                     [](const auto &a, const auto &c) { return a.first < c.first; });
}

// buf[from, to) as the input's drive gives it; `clock` is the buffer's
// first sample, counted from the start.
void ScriptRun::FillSpan(InputState &s, float *buf, int32_t from, int32_t to, uint32_t clock) {
    switch (s.drive) {
    case Drive::Held:
        for (int32_t k = from; k < to; ++k) buf[k] = s.value;
        break;
    case Drive::Noise:
        for (int32_t k = from; k < to; ++k)
            buf[k] = static_cast<float>(NextNoise(s.noise) >> 8) / 8388608.0f - 1.0f;
        break;
    case Drive::Gate:
        for (int32_t k = from; k < to; ++k) {
            const uint32_t at = clock + static_cast<uint32_t>(k);
            buf[k] = static_cast<int32_t>(at % static_cast<uint32_t>(s.period)) < s.period / 2
                         ? s.value
                         : 0.0f;
        }
        break;
    }
}

// A sample input filled span by span, split at its changes; each change
// queues its status event (none between two streaming drives).
void ScriptRun::FillInput(size_t i, int32_t b, uint32_t block_start) {
    InputState &s = m_inputs[i];
    float *buf = m_inst.buffer(s.pin);
    const uint32_t clock = block_start - m_o.start_clock;
    int32_t from = 0;
    for (const auto &[offset, which] : m_changes) {
        if (which != i) continue;
        FillSpan(s, buf, from, offset, clock);
        from = offset;
        const Drive before = s.drive;
        Choose(s);
        const int32_t status = s.drive == Drive::Held ? PS_CHANGED : PS_STREAMING;
        if (!(before != Drive::Held && s.drive != Drive::Held))
            m_inst.QueueStatus(s.pin, status, block_start + static_cast<uint32_t>(offset));
    }
    FillSpan(s, buf, from, m_o.block, clock);
    if (s.pin == m_plant && b == 0) buf[0] = 1.0f; // plant the seed at the start
}

void ScriptRun::QueueValueChanges(uint32_t block_start) {
    for (const auto &[offset, which] : m_changes) {
        const InputState &s = m_inputs[which];
        if (s.type == DT_ENUM || s.type == DT_BOOL || s.type == DT_INT)
            m_inst.QueueValue(s.pin, NewValue(s), block_start + static_cast<uint32_t>(offset));
    }
}

// The descriptor must name this instance's own process function.
void ScriptRun::CheckDescriptor(ScriptResult &result) {
    if (m_inst.kind() != Interface::TwoEntry) return;
    const auto *d = reinterpret_cast<const ProcessFunctionDescriptor *>(
        m_inst.Dispatch(MD_GET_PROCESS_FUNCTION));
    const auto *rec = static_cast<const WBModuleStruct *>(m_inst.record());
    if (d && (!d->reference || static_cast<const WBWord *>(d->reference)[0] !=
                                   reinterpret_cast<WBWord>(rec->process_function)))
        ++result.foreign_descriptors;
}

void ScriptRun::HashOutputs(ScriptResult &result) {
    for (const auto &d : m_inst.declarations()) {
        if (d.direction != DR_OUT || d.datatype != DT_FSAMPLE) continue;
        const float *out = m_inst.buffer(d.index);
        for (int32_t k = 0; k < m_o.block; ++k) {
            if (m_o.hash) {
                uint32_t bits;
                std::memcpy(&bits, &out[k], 4);
                Mix(m_hash, bits);
            }
            result.non_finite += !std::isfinite(out[k]);
        }
    }
}

void ScriptRun::Block(int32_t b, ScriptResult &result) {
    const uint32_t block_start =
        m_o.start_clock + static_cast<uint32_t>(b) * static_cast<uint32_t>(m_o.block);
    DrawChanges();
    for (size_t i = 0; i < m_inputs.size(); ++i)
        if (m_inputs[i].type == DT_FSAMPLE) FillInput(i, b, block_start);
    QueueValueChanges(block_start);
    m_ti.samplePos = static_cast<double>(b) * m_o.block;
    m_ti.ppqPos = m_ti.samplePos / m_o.rate * m_ti.tempo / 60.0;
    m_inst.SetClock(block_start);
    const auto t0 = std::chrono::steady_clock::now();
    m_inst.Run(m_o.block);
    if (m_o.on_block)
        m_o.on_block(b,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    CheckDescriptor(result);
    HashOutputs(result);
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
    ScriptRun run(*inst, o);
    run.Start();
    for (int32_t b = 0; b < o.blocks; ++b) run.Block(b, result);
    result.output_hash = run.hash();
    for (StatusReport r : inst->statuses) {
        r.clock -= o.start_clock;
        result.statuses.push_back(r);
    }
    for (uint32_t s : inst->sleeps) result.sleeps.push_back(s - o.start_clock);
    result.ok = true;
    return result;
}

} // namespace wb::host
