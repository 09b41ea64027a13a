#include "patch.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace wb::host {

Patch::Patch(float sample_rate, int32_t block_size)
    : m_sample_rate(sample_rate), m_block_size(std::max(1, block_size)),
      m_tick_seconds(TickSeconds()) {}

Patch::~Patch() {
    // Downstream instances first: nothing routes into a closed instance.
    while (!m_nodes.empty()) m_nodes.pop_back();
}

int Patch::Add(Library &library, const std::string &name, InstanceOptions options,
               std::string *error) {
    options.sample_rate = m_sample_rate;
    options.block_size = m_block_size;
    auto inst = Instance::Create(library, options, error);
    if (!inst) return -1;
    const int index = static_cast<int>(m_nodes.size());
    inst->RouteStatuses(&Patch::RouteFrom, this, index);
    inst->time_process = m_timing;
    m_nodes.push_back(Node{name, std::move(inst), {}, {}, {}, false});
    return index;
}

int Patch::Find(const std::string &name) const {
    for (size_t i = 0; i < m_nodes.size(); ++i)
        if (m_nodes[i].name == name) return static_cast<int>(i);
    return -1;
}

void Patch::Connect(int src, int src_pin, int dst, int dst_pin, WireOptions options) {
    Wire w{src, src_pin, dst, dst_pin, options};
    w.value_to_sample = instance(src).PinType(src_pin) != DT_FSAMPLE &&
                        instance(dst).PinType(dst_pin) == DT_FSAMPLE;
    m_wires.push_back(w);
    if (instance(dst).PinType(dst_pin) == DT_FSAMPLE)
        instance(dst).AliasBuffer(dst_pin, instance(src).buffer(src_pin));
    if (w.value_to_sample) instance(src).StreamValueOutput(src_pin);
    instance(src).SetConnected(src_pin, true);
    instance(dst).SetConnected(dst_pin, true);
}

Patch::Source &Patch::ConstantSource(int inst, int pin) {
    for (Source &s : m_sources)
        if (s.inst == inst && s.pin == pin && !s.signal) return s;
    const float *b = instance(inst).buffer(pin);
    AddSource(Source{inst, pin, {}, b ? b[0] : 0.0f, {}, {}, {}});
    return m_sources.back();
}

void Patch::AddSource(Source s) {
    m_sources.push_back(std::move(s));
    m_live_sources.resize(m_sources.size());
    m_live_dirty = true;
}

void Patch::SetConstant(int inst, int pin, float value) {
    ConstantSource(inst, pin).constant = value;
    float *b = instance(inst).buffer(pin);
    if (b) std::fill(b, b + m_block_size, value);
}

void Patch::ScheduleConstant(int inst, int pin, float value, uint32_t clock) {
    Source &s = ConstantSource(inst, pin);
    auto it = std::upper_bound(
        s.steps.begin(), s.steps.end(), clock,
        [](uint32_t c, const std::pair<uint32_t, float> &q) { return c < q.first; });
    s.steps.insert(it, {clock, value});
    m_live_dirty = true;
    if (m_open) instance(inst).QueueStatus(pin, PS_CHANGED, m_start + clock);
}

void Patch::SetSignal(int inst, int pin, SignalFn signal,
                      std::vector<std::pair<uint32_t, int32_t>> statuses) {
    AddSource(Source{inst, pin, std::move(signal), 0.0f, {}, {}, std::move(statuses)});
}

void Patch::SetValue(int inst, int pin, int32_t value) { instance(inst).SetValue(pin, value); }

void Patch::SetFileName(int inst, int pin, const std::string &path) {
    instance(inst).SetFileName(pin, path);
}

void Patch::MarkConnected(int inst, int pin) {
    m_recorded.emplace_back(inst, pin);
    instance(inst).SetConnected(pin, true);
    if (instance(inst).PinType(pin) != DT_FSAMPLE) instance(inst).StreamValueOutput(pin);
}

void Patch::EnableTransport(const Transport &t) {
    m_transport_on = true;
    m_transport = t;
    for (auto &n : m_nodes) n.instance->SetTimeInfo(&m_time);
    m_tempo = t.tempo;
    m_song_samples = t.start_ppq * 60.0 / (t.tempo > 0 ? t.tempo : 120.0) * m_sample_rate;
    m_segment_ppq = 0.0;
    m_segment_samples = 0.0;
    m_next_tempo = 0;
}

std::vector<Patch::WireInfo> Patch::wires() const {
    std::vector<WireInfo> out;
    for (const Wire &w : m_wires)
        out.push_back(WireInfo{w.src, w.src_pin, w.dst, w.dst_pin, w.delayed});
    return out;
}

bool Patch::MixStreaming(const Mix &m) const WB_NONBLOCKING {
    for (int w : m.wires)
        if (m_wires[static_cast<size_t>(w)].streaming) return true;
    for (int s : m.sources)
        if (m_sources[static_cast<size_t>(s)].signal) return true;
    return false;
}

// A report at an output reaches every input wired to it, at its clock (one
// block later through a delayed wire).  A summed input streams while any of
// its terms streams.
void Patch::Route(int src, const StatusReport &r) WB_NONBLOCKING {
    for (int wi : m_nodes[static_cast<size_t>(src)].out_wires) {
        Wire &w = m_wires[static_cast<size_t>(wi)];
        if (w.src_pin != r.pin) continue;
        const uint32_t at = w.delayed ? r.clock + static_cast<uint32_t>(m_block_size) : r.clock;
        Instance &dst = instance(w.dst);
        const int mix = m_mix_of_wire.empty() ? -1 : m_mix_of_wire[static_cast<size_t>(wi)];
        if (mix >= 0) {
            w.streaming = r.status == PS_STREAMING;
            const int32_t status =
                MixStreaming(m_mixes[static_cast<size_t>(mix)]) ? PS_STREAMING : r.status;
            dst.QueueStatus(w.dst_pin, status, at);
        } else if (w.value_to_sample) {
            dst.QueueStatus(w.dst_pin, PS_CHANGED, at);
        } else if (r.has_value) {
            dst.QueueValue(w.dst_pin, r.value, at, r.status);
        } else {
            dst.Supersede(w.dst_pin, at);
            dst.QueueStatus(w.dst_pin, r.status, at);
        }
    }
}

void Patch::RouteFrom(void *patch, int src, const StatusReport &r) WB_NONBLOCKING {
    static_cast<Patch *>(patch)->Route(src, r);
}

// Open's phases run in this order: the mixes are known before the copies
// are chosen, the instances open before any status is queued.
void Patch::Open() {
    MarkDelayedWires();
    SumMixedInputs();
    CopyFannedOut();
    OpenInstances();
    QueueFirstStatuses();
    QueueScheduled();
    m_open = true;
}

// Wires into inputs of instances that run first close a cycle.
void Patch::MarkDelayedWires() {
    for (size_t i = 0; i < m_wires.size(); ++i) {
        Wire &w = m_wires[i];
        w.delayed = w.src >= w.dst;
        m_nodes[static_cast<size_t>(w.src)].out_wires.push_back(static_cast<int>(i));
    }
}

// Sample inputs that are not one plain wire or one source are summed.
void Patch::SumMixedInputs() {
    m_mix_of_wire.assign(m_wires.size(), -1);
    for (int i = 0; i < size(); ++i) {
        for (const PinDecl &d : instance(i).declarations()) {
            if (d.direction != DR_IN || d.datatype != DT_FSAMPLE) continue;
            bool plain = true;
            Mix m = TermsOf(i, d.index, &plain);
            if (m.wires.size() + m.sources.size() < 2 && (plain || m.wires.empty())) continue;
            AddMix(std::move(m));
        }
    }
}

// Every wire and source into a pin, in the order a mix sums them; *plain
// stays true while every wire is undelayed and unscaled.
Patch::Mix Patch::TermsOf(int inst, int pin, bool *plain) const {
    Mix m{inst, pin, {}, {}};
    for (size_t k = 0; k < m_wires.size(); ++k) {
        const Wire &w = m_wires[k];
        if (w.dst != inst || w.dst_pin != pin) continue;
        m.wires.push_back(static_cast<int>(k));
        *plain &= !w.delayed && w.options.gain == 1.0f && w.options.offset == 0.0f;
    }
    for (size_t k = 0; k < m_sources.size(); ++k)
        if (m_sources[k].inst == inst && m_sources[k].pin == pin)
            m.sources.push_back(static_cast<int>(k));
    return m;
}

// The input gets its own buffer back and every source its scratch.
void Patch::AddMix(Mix m) {
    instance(m.inst).AliasBuffer(m.pin, nullptr);
    for (int s : m.sources)
        m_sources[static_cast<size_t>(s)].scratch.assign(static_cast<size_t>(m_block_size), 0.0f);
    m_live_dirty = true;
    const int index = static_cast<int>(m_mixes.size());
    for (int w : m.wires) m_mix_of_wire[static_cast<size_t>(w)] = index;
    m_nodes[static_cast<size_t>(m.inst)].mixes.push_back(index);
    m_nodes[static_cast<size_t>(m.inst)].feeds = true;
    m_mixes.push_back(std::move(m));
}

void Patch::OpenInstances() {
    for (auto &n : m_nodes) n.instance->SetClock(m_clock);
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        m_running.store(static_cast<int>(i), std::memory_order_relaxed);
        m_nodes[i].instance->Open();
    }
    m_running.store(-1, std::memory_order_relaxed);
}

bool Patch::Wired(int inst, int pin) const WB_NONBLOCKING {
    for (const Wire &w : m_wires)
        if (w.dst == inst && w.dst_pin == pin) return true;
    return false;
}

Patch::InputDrive Patch::DriveOf(int inst, int pin) const {
    InputDrive drive;
    drive.wired = Wired(inst, pin);
    int terms = drive.wired ? 1 : 0;
    for (const Source &s : m_sources) {
        if (s.inst != inst || s.pin != pin) continue;
        drive.streaming |= static_cast<bool>(s.signal);
        drive.own = ++terms == 1 && !s.statuses.empty() ? &s : nullptr;
    }
    return drive;
}

// Every input the host drives gets its first status at clock 0; wired
// inputs hear from their source.
void Patch::QueueFirstStatuses() {
    for (int i = 0; i < size(); ++i) {
        Instance &inst = instance(i);
        for (const PinDecl &d : inst.declarations()) {
            if (d.direction != DR_IN) continue;
            const InputDrive drive = DriveOf(i, d.index);
            if (drive.wired && !drive.streaming) continue;
            if (drive.own) {
                for (const auto &[clock, status] : drive.own->statuses)
                    inst.QueueStatus(d.index, status, m_start + clock);
            } else if (d.datatype == DT_FSAMPLE) {
                inst.QueueStatus(d.index, drive.streaming ? PS_STREAMING : PS_CHANGED, m_clock);
            } else {
                inst.QueueValue(d.index, inst.Value(d.index), m_clock, PS_CHANGED);
            }
        }
    }
}

// The steps and value changes given before Open.
void Patch::QueueScheduled() {
    for (const Source &s : m_sources)
        for (const auto &step : s.steps)
            instance(s.inst).QueueStatus(s.pin, PS_CHANGED, m_start + step.first);
    for (const Scheduled &e : m_scheduled)
        instance(e.inst).QueueValue(e.pin, e.value, m_start + e.clock, PS_CHANGED);
    m_scheduled.clear();
}

// A plain wire (an input reading its source's buffer in place) whose source
// has other readers: every other wire from it into a sample input, summed
// or not, and the host when it records that output.
void Patch::CopyFannedOut() {
    for (size_t k = 0; k < m_wires.size(); ++k) {
        const Wire &w = m_wires[k];
        if (m_mix_of_wire[k] >= 0 || instance(w.dst).PinType(w.dst_pin) != DT_FSAMPLE) continue;
        size_t readers = 0;
        for (const Wire &o : m_wires)
            readers += o.src == w.src && o.src_pin == w.src_pin &&
                       instance(o.dst).PinType(o.dst_pin) == DT_FSAMPLE;
        for (const auto &[inst, pin] : m_recorded) readers += inst == w.src && pin == w.src_pin;
        if (readers < 2) continue;
        instance(w.dst).AliasBuffer(w.dst_pin, nullptr);
        m_nodes[static_cast<size_t>(w.dst)].copies.push_back(static_cast<int>(k));
        m_nodes[static_cast<size_t>(w.dst)].feeds = true;
    }
}

void Patch::ScheduleValue(int inst, int pin, int32_t value, uint32_t clock) {
    if (m_open)
        instance(inst).QueueValue(pin, value, m_start + clock, PS_CHANGED);
    else
        m_scheduled.push_back(Scheduled{inst, pin, value, clock});
}

// The record for the block about to run; the song position then moves on
// by the block while the transport plays.
void Patch::FollowTime(const WBTimeInfo *external) {
    m_external_time = external;
    for (auto &n : m_nodes) n.instance->SetTimeInfo(&m_time);
}

void Patch::PrepareLive(size_t queue_capacity) {
    for (int i = 0; i < size(); ++i) {
        Instance &inst = instance(i);
        inst.ReserveQueue(queue_capacity);
        inst.SetLive();
        for (const PinDecl &d : inst.declarations()) {
            if (d.direction != DR_IN || d.datatype != DT_FSAMPLE) continue;
            const InputDrive drive = DriveOf(i, d.index);
            if (!drive.wired && !drive.streaming) ConstantSource(i, d.index);
        }
    }
}

bool Patch::ChangeHeld(int inst, int pin, float value) WB_NONBLOCKING {
    for (Source &s : m_sources) {
        if (s.inst != inst || s.pin != pin || s.signal || !s.scratch.empty()) continue;
        s.constant = value;
        s.steps.clear(); // keeps its room
        float *b = instance(inst).buffer(pin);
        if (b) std::fill(b, b + m_block_size, value);
        instance(inst).QueueStatus(pin, PS_CHANGED, m_clock);
        return true;
    }
    return false;
}

bool Patch::ChangeValue(int inst, int pin, int32_t value) WB_NONBLOCKING {
    if (Wired(inst, pin)) return false;
    instance(inst).QueueValue(pin, value, m_clock, PS_CHANGED);
    return true;
}

void Patch::UpdateTransport(int32_t n) WB_NONBLOCKING {
    if (m_external_time) {
        m_time = *m_external_time;
        return;
    }
    if (!m_transport_on) return;
    const auto &changes = m_transport.tempo_changes;
    auto ppq_now = [&] {
        return m_segment_ppq +
               (m_song_samples - m_segment_samples) / m_sample_rate * m_tempo / 60.0;
    };
    while (m_next_tempo < changes.size() &&
           static_cast<int32_t>(changes[m_next_tempo].first - clock()) <= 0) {
        m_segment_ppq = ppq_now();
        m_segment_samples = m_song_samples;
        m_tempo = changes[m_next_tempo++].second;
    }
    double ppq = ppq_now();
    const double loop_len = m_transport.loop_end_ppq - m_transport.loop_start_ppq;
    if (m_transport.playing && loop_len > 0 && ppq >= m_transport.loop_end_ppq) {
        m_segment_ppq =
            m_transport.loop_start_ppq + std::fmod(ppq - m_transport.loop_end_ppq, loop_len);
        m_segment_samples = m_song_samples;
        ppq = m_segment_ppq;
    }
    const double tempo = m_tempo;
    const double bar_len =
        m_transport.denominator != 0 ? m_transport.numerator * 4.0 / m_transport.denominator : 4.0;
    m_time = WBTimeInfo{};
    m_time.samplePos = m_song_samples;
    m_time.sampleRate = m_sample_rate;
    m_time.ppqPos = ppq;
    m_time.tempo = tempo;
    m_time.barStartPos = bar_len > 0 ? std::floor(ppq / bar_len) * bar_len : 0.0;
    m_time.timeSigNumerator = m_transport.numerator;
    m_time.timeSigDenominator = m_transport.denominator;
    m_time.flags = WB_TIME_PPQ_VALID | WB_TIME_TEMPO_VALID | WB_TIME_SIG_VALID |
                   (m_transport.playing ? WB_TIME_PLAYING : 0);
    if (m_transport.playing) m_song_samples += n;
}

void Patch::FillSource(Source &s, float *buffer, int32_t n) WB_NONBLOCKING {
    if (s.signal) {
        s.signal(buffer, n, clock());
        return;
    }
    if (s.steps.empty() && s.scratch.empty()) return; // the buffer holds it
    // The value in force at each sample: the last step at or before it.
    float v = s.constant;
    size_t k = 0;
    const uint32_t now = clock();
    while (k < s.steps.size() && static_cast<int32_t>(s.steps[k].first - now) <= 0)
        v = s.steps[k++].second;
    int32_t from = 0;
    for (; k < s.steps.size(); ++k) {
        const uint32_t rel = s.steps[k].first - now;
        if (rel >= static_cast<uint32_t>(n)) break;
        std::fill(buffer + from, buffer + rel, v);
        from = static_cast<int32_t>(rel);
        v = s.steps[k].second;
    }
    std::fill(buffer + from, buffer + n, v);
}

// Terms in a fixed order (wires as connected, then sources), each
// value x gain + offset in float, summed from 0.
void Patch::RunMix(const Mix &m, int32_t n) WB_NONBLOCKING {
    float *out = instance(m.inst).buffer(m.pin);
    std::fill(out, out + n, 0.0f);
    for (int wi : m.wires) {
        const Wire &w = m_wires[static_cast<size_t>(wi)];
        const float *in = instance(w.src).buffer(w.src_pin);
        const float g = w.options.gain, o = w.options.offset;
        for (int32_t k = 0; k < n; ++k) out[k] += in[k] * g + o;
    }
    for (int si : m.sources) {
        const Source &s = m_sources[static_cast<size_t>(si)];
        for (int32_t k = 0; k < n; ++k) out[k] += s.scratch[static_cast<size_t>(k)];
    }
}

void Patch::Run(int64_t samples, BlockHook after_block, void *context) WB_NONBLOCKING {
    while (samples > 0) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(samples, m_block_size));
        UpdateTransport(n);
        RunBlock(n);
        m_clock += static_cast<uint32_t>(n);
        if (after_block) after_block(context, n);
        samples -= n;
    }
}

void Patch::Run(int64_t samples, const std::function<void(int32_t n)> &after_block) {
    while (samples > 0) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(samples, m_block_size));
        Run(n, nullptr, nullptr);
        if (after_block) after_block(n);
        samples -= n;
    }
}

void Patch::FillSources(int32_t n) WB_NONBLOCKING {
    if (m_live_dirty) {
        m_live_count = 0;
        for (size_t k = 0; k < m_sources.size(); ++k) {
            const Source &s = m_sources[k];
            if (s.signal || !s.steps.empty() || !s.scratch.empty())
                m_live_sources[m_live_count++] = static_cast<int>(k);
        }
        m_live_dirty = false;
    }
    for (size_t i = 0; i < m_live_count; ++i) {
        const int k = m_live_sources[i];
        Source &s = m_sources[static_cast<size_t>(k)];
        FillSource(s, s.scratch.empty() ? instance(s.inst).buffer(s.pin) : s.scratch.data(), n);
    }
}

// A node's mixed and copied inputs, before its instance runs.
void Patch::FeedNode(const Node &node, int32_t n) WB_NONBLOCKING {
    for (int m : node.mixes) RunMix(m_mixes[static_cast<size_t>(m)], n);
    for (int wi : node.copies) {
        const Wire &w = m_wires[static_cast<size_t>(wi)];
        std::memcpy(instance(w.dst).buffer(w.dst_pin), instance(w.src).buffer(w.src_pin),
                    static_cast<size_t>(n) * sizeof(float));
    }
}

void Patch::SetTiming(bool on) {
    m_timing = on;
    for (auto &node : m_nodes) node.instance->time_process = on;
}

void Patch::RunBlock(int32_t n) WB_NONBLOCKING {
    if (m_live_dirty || m_live_count > 0) {
        const uint64_t s0 = TickNow();
        FillSources(n);
        m_source_seconds += static_cast<double>(TickNow() - s0) * m_tick_seconds;
    }
    for (size_t i = 0; i < m_nodes.size(); ++i) {
        const Node &node = m_nodes[i];
        Instance &inst = *node.instance;
        inst.SetClock(m_clock);
        // An instance asleep with nothing due is passed over without a call.
        if (inst.Idle(n)) {
            inst.SkipBlock(n);
            continue;
        }
        if (node.feeds) FeedNode(node, n);
        m_running.store(static_cast<int>(i), std::memory_order_relaxed);
        inst.Run(n);
        m_running.store(-1, std::memory_order_relaxed);
    }
}

} // namespace wb::host
