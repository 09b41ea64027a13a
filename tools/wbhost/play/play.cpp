// wbhost play's audio thread: the process callback and what it runs, the
// server's other callbacks, and the re-opening of the patch they ask for.
#include "play/live.h"
#include "common/rt_watch.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/transport.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace wb::cli {

namespace {

// What the callback calls that the compiler's effect analysis cannot see
// into: each call alone in a function of its own, trusted there and only
// there, so that the analysis proves everything else.  The realtime
// sanitizer still checks them at run time.
//
// JACK's process-thread functions, real-time safe by JACK's contract but
// declared without effects.
namespace rt_jack {
WB_EFFECTS_OFF
// The server's clock in microseconds.
jack_time_t Time() WB_NONBLOCKING { return jack_get_time(); }
// A port's buffer for this cycle.
void *Buffer(jack_port_t *p, jack_nframes_t n) WB_NONBLOCKING { return jack_port_get_buffer(p, n); }
// How many connections a port has.
int Connected(const jack_port_t *p) WB_NONBLOCKING { return jack_port_connected(p); }
// How many MIDI events a port's buffer holds this cycle.
uint32_t MidiCount(void *buf) WB_NONBLOCKING { return jack_midi_get_event_count(buf); }
// One of them.
int ReadMidi(jack_midi_event_t *e, void *buf, uint32_t i) WB_NONBLOCKING {
    return jack_midi_event_get(e, buf, i);
}
// The transport's state and position.
jack_transport_state_t Transport(const jack_client_t *c, jack_position_t *pos) WB_NONBLOCKING {
    return jack_transport_query(c, pos);
}
WB_EFFECTS_ON
} // namespace rt_jack

void Silence(Live &l, jack_nframes_t n) WB_NONBLOCKING {
    for (jack_port_t *p : l.outs) std::memset(rt_jack::Buffer(p, n), 0, n * sizeof(float));
}

// Marks a cycle that may use the patch: the main thread re-opens it only
// when none is running (it sets the block size to 0 first, then waits).
struct InCycle {
    explicit InCycle(Live &l) WB_NONBLOCKING : m_l(l) { m_l.in_cycle.store(true); }
    ~InCycle() WB_NONBLOCKING { m_l.in_cycle.store(false); }
    Live &m_l;
};

} // namespace

void AfterBlock(Live &l, int32_t n) WB_NONBLOCKING {
    for (size_t c = 0; c < l.outs.size(); ++c) {
        const Output &o = l.lp.outputs[c];
        const float *b = l.lp.patch->instance(o.instance).buffer(o.pin);
        std::memcpy(l.out_now[c], b, static_cast<size_t>(n) * sizeof(float));
        // The peak keeps infinities (fabs and max do); a NaN, which
        // every comparison drops, is counted apart.
        float pk = 0.0f;
        bool nan = false;
        for (int32_t k = 0; k < n; ++k) {
            pk = std::max(pk, std::fabs(b[k]));
            nan |= b[k] != b[k];
        }
        if (pk > l.peaks[c].load(std::memory_order_relaxed))
            l.peaks[c].store(pk, std::memory_order_relaxed);
        if (nan) l.nans[c].store(true, std::memory_order_relaxed);
    }
}

namespace {

void FollowTransport(Live &l) WB_NONBLOCKING {
    jack_position_t pos;
    const jack_transport_state_t state = rt_jack::Transport(l.client, &pos);
    WBTimeInfo &t = l.time;
    t.samplePos = pos.frame;
    t.sampleRate = l.rate;
    t.flags = state == JackTransportRolling ? WB_TIME_PLAYING : 0;
    if (pos.valid & JackPositionBBT) {
        const double beats = static_cast<float>(pos.bar - 1) * pos.beats_per_bar +
                             static_cast<float>(pos.beat - 1) + pos.tick / pos.ticks_per_beat;
        t.tempo = pos.beats_per_minute;
        t.ppqPos = beats * 4.0 / pos.beat_type;
        t.barStartPos = static_cast<float>(pos.bar - 1) * pos.beats_per_bar * 4.0 / pos.beat_type;
        t.timeSigNumerator = static_cast<int32_t>(pos.beats_per_bar);
        t.timeSigDenominator = static_cast<int32_t>(pos.beat_type);
        t.flags |= WB_TIME_PPQ_VALID | WB_TIME_TEMPO_VALID | WB_TIME_SIG_VALID;
    } else {
        t.tempo = 120.0;
        t.ppqPos = pos.frame / static_cast<double>(l.rate) * 2.0;
        t.timeSigNumerator = t.timeSigDenominator = 4;
    }
}

} // namespace

namespace {

// Whether this cycle runs the patch: the server's block is the patch's, play
// has not ended, and (with --start-on-connect) every output is connected.
bool ReadyToRun(Live &l, jack_nframes_t n) WB_NONBLOCKING {
    if (static_cast<int32_t>(n) != l.block.load() || l.done.load(std::memory_order_relaxed))
        return false;
    if (l.started.load(std::memory_order_relaxed)) return true;
    bool all = true;
    for (jack_port_t *p : l.outs) all &= !l.start_on_connect || rt_jack::Connected(p) > 0;
    if (all) l.started.store(true);
    return all;
}

// The changes from OSC and standard input, each at this block's first sample.
void ApplyLiveChanges(Live &l, wb::host::Patch &patch) WB_NONBLOCKING {
    LiveChange c;
    while (l.queue.pop(c)) {
        if (c.sample)
            patch.ChangeHeld(c.inst, c.pin, c.stream);
        else
            patch.ChangeValue(c.inst, c.pin, c.value);
    }
}

// The cycle's MIDI events, at most kMaxEvents a port, rendered by each
// port's source at their frames.
void ReadMidi(Live &l, jack_nframes_t n, uint32_t clock) WB_NONBLOCKING {
    for (MidiIn *m : l.midi_list) {
        void *buf = rt_jack::Buffer(m->port, n);
        const uint32_t count = rt_jack::MidiCount(buf);
        size_t used = 0;
        for (uint32_t i = 0; i < count && used < kMaxEvents; ++i) {
            jack_midi_event_t e;
            if (rt_jack::ReadMidi(&e, buf, i) != 0) continue;
            MidiEvent &me = m->events[used++];
            me.frame = e.time;
            me.size = static_cast<uint8_t>(e.size < 3 ? e.size : 3);
            std::memcpy(me.bytes, e.buffer, me.size);
        }
        m->midi->Cycle(m->events.data(), used, static_cast<int32_t>(n), clock);
    }
}

// Frames played, the call counter switched on after the first block, the
// end of a --seconds play and the slowest cycle.
void Account(Live &l, jack_nframes_t n, jack_time_t t0) WB_NONBLOCKING {
    const int64_t played = l.frames.fetch_add(n) + n;
    if (l.blocks.fetch_add(1) == 0 && l.count_calls) {
        rtwatch::Reset();
        rtwatch::Count(true);
    }
    if (l.limit > 0 && played >= l.limit) l.done.store(true);
    const auto took = static_cast<int64_t>(rt_jack::Time() - t0);
    if (took > l.slowest_us.load(std::memory_order_relaxed))
        l.slowest_us.store(took, std::memory_order_relaxed);
}

} // namespace

// The audio thread's callback: WB_NONBLOCKING, so that the compiler's
// analysis proves it and everything of wbhost's it calls, the host
// library's block loop included, and the realtime sanitizer reports
// anything that blocks in it, the patch's modules included.
int Process(jack_nframes_t n, void *arg) WB_NONBLOCKING {
    Live &l = *static_cast<Live *>(arg);
    rtwatch::Watch(l.count_calls);
    const jack_time_t t0 = rt_jack::Time();
    const InCycle cycle(l);
    if (!ReadyToRun(l, n)) {
        Silence(l, n);
        rtwatch::Watch(false);
        return 0;
    }
    wb::host::Patch &patch = *l.lp.patch;
    ApplyLiveChanges(l, patch);
    for (AudioIn *a : l.audio_list)
        a->current = static_cast<const float *>(rt_jack::Buffer(a->port, n));
    ReadMidi(l, n, patch.clock());
    if (l.jack_transport) FollowTransport(l);
    for (size_t i = 0; i < l.outs.size(); ++i)
        l.out_now[i] = static_cast<float *>(rt_jack::Buffer(l.outs[i], n));
    patch.Run(
        static_cast<int32_t>(n),
        [](void *live, int32_t k) WB_NONBLOCKING { AfterBlock(*static_cast<Live *>(live), k); },
        &l);
    Account(l, n, t0);
    rtwatch::Watch(false);
    return 0;
}

int OnBufferSize(jack_nframes_t n, void *arg) {
    static_cast<Live *>(arg)->server_block.store(static_cast<int32_t>(n));
    return 0;
}

int OnXrun(void *arg) {
    static_cast<Live *>(arg)->xruns.fetch_add(1);
    return 0;
}

void OnShutdown(void *arg) {
    static_cast<Live *>(arg)->server_gone.store(true);
    g_stop.store(true);
}

bool Reopen(Live &l, int32_t block, std::string *why) {
    const int32_t was = l.block.exchange(0);
    while (l.in_cycle.load()) ::usleep(1000);
    l.opening_block = block;
    l.load.block = block;
    LoadedPatch lp;
    try {
        lp = LoadPatchText(l.source.text, l.source.name, l.source.base_dir, l.load);
    } catch (const PatchError &e) {
        *why = e.what();
        return false;
    }
    wb::host::Patch &patch = *lp.patch;
    if (l.jack_transport) patch.FollowTime(&l.time);
    patch.Open();
    patch.PrepareLive();
    for (const auto &[at, c] : l.changed) {
        if (c.sample)
            patch.ChangeHeld(c.inst, c.pin, c.stream);
        else
            patch.ChangeValue(c.inst, c.pin, c.value);
    }
    l.lp = std::move(lp); // the old instances closed
    if (l.count_calls) {
        rtwatch::Count(false); // counted again after the new patch's first block
        l.blocks.store(0);
    }
    l.block.store(block);
    std::fprintf(stderr,
                 "wbhost play: the server's block size changed from %d to %d: the patch "
                 "re-opened at %d (its instances from their start, the changes made so far "
                 "kept), a budget of %.3f ms\n",
                 was, block, block, block / static_cast<double>(l.rate) * 1000.0);
    return true;
}

} // namespace wb::cli
