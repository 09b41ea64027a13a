// wbhost play: a patch live, as a JACK client.  The server's rate and block
// size run the patch; each recorded output is a JACK port; "jack" sources
// and "midi" sources that name a port read the server's ports.  Changes
// come through OSC (/wb/set "inst.pin" value) and standard input, parsed
// on the main thread and handed to the process callback through a
// fixed-size single-producer single-consumer queue: the callback
// allocates nothing, takes no lock and never waits for the control side.
#include "commands.h"
#include "common/describe.h"
#include "play/live_midi.h"
#include "patch/patch_file.h"
#include "common/rt_watch.h"
#include "wb_realtime.h"

#include <jack/jack.h>
#include <jack/midiport.h>
#include <jack/transport.h>
#include <lo/lo.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>

namespace wb::cli {

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_signal{0}; // the one that stopped the play
void OnSignal(int sig) {
    g_signal.store(sig);
    g_stop.store(true);
}

const char *SignalName(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "";
}

// One producer (the main thread), one consumer (the process callback).
template <class T, size_t N>
class SpscQueue {
public:
    bool push(const T &v) {
        const size_t head = m_head.load(std::memory_order_relaxed);
        const size_t next = (head + 1) % N;
        if (next == m_tail.load(std::memory_order_acquire)) return false;
        m_items[head] = v;
        m_head.store(next, std::memory_order_release);
        return true;
    }
    bool pop(T &v) {
        const size_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail == m_head.load(std::memory_order_acquire)) return false;
        v = m_items[tail];
        m_tail.store((tail + 1) % N, std::memory_order_release);
        return true;
    }

private:
    std::array<T, N> m_items{};
    std::atomic<size_t> m_head{0}, m_tail{0};
};

struct AudioIn {
    jack_port_t *port = nullptr;
    const float *current = nullptr; // this cycle's buffer
};

struct MidiIn {
    jack_port_t *port = nullptr;
    std::unique_ptr<LiveMidi> midi;
    std::vector<MidiEvent> events; // this cycle's, room for kMaxEvents
};
constexpr size_t kMaxEvents = 1024;

struct Live {
    jack_client_t *client = nullptr;
    PatchSource source; // re-loaded when the server's block size changes
    LoadOptions load;
    LoadedPatch lp;
    // The block size the patch runs at, 0 while it is re-opened; the
    // callback runs the patch only in cycles of exactly this size.
    std::atomic<int32_t> block{0};
    std::atomic<int32_t> server_block{0}; // the server's, from its callback
    std::atomic<bool> in_cycle{false};    // the callback is using the patch
    int32_t opening_block = 0;            // the size sources are made for (main thread)
    std::map<std::pair<int, int>, LiveChange> changed; // every change made, for a re-open
    float rate = 0;
    std::vector<jack_port_t *> outs;
    std::map<std::string, std::unique_ptr<AudioIn>> audio_in;
    std::map<std::string, std::unique_ptr<MidiIn>> midi_in;
    std::vector<AudioIn *> audio_list; // the same, for the callback
    std::vector<MidiIn *> midi_list;
    SpscQueue<LiveChange, 256> queue;
    WBTimeInfo time{};
    bool jack_transport = false;
    bool start_on_connect = false;
    bool count_calls = false;
    int64_t limit = 0; // frames to play, 0: until stopped
    std::function<void(int32_t)> after_block;
    std::vector<float *> out_now;
    // Between the callback and the main thread.
    std::atomic<bool> started{false}, done{false}, server_gone{false};
    std::atomic<int64_t> frames{0}, blocks{0}, xruns{0}, slowest_us{0};
    std::vector<std::atomic<float>> peaks;
    std::vector<std::atomic<bool>> nans; // a NaN reached the output since the last status
};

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

// The host library's entries live play uses.  Its block loop reaches the
// patch's modules through the interface's function pointers, which carry
// no effects, and is not annotated itself: the play tests under the
// sanitizer check it, modules included.
namespace rt_host {
WB_EFFECTS_OFF
// The patch's next `n` samples, `after` at the end of each block.
void Run(wb::host::Patch &p, int32_t n, const std::function<void(int32_t)> &after) WB_NONBLOCKING {
    p.Run(n, after);
}
// A change from the control side: a held sample input ...
void Held(wb::host::Patch &p, const LiveChange &c) WB_NONBLOCKING {
    p.ChangeHeld(c.inst, c.pin, c.stream);
}
// ... or a value input.
void Value(wb::host::Patch &p, const LiveChange &c) WB_NONBLOCKING {
    p.ChangeValue(c.inst, c.pin, c.value);
}
// A recorded output's buffer.
const float *OutputBuffer(wb::host::Patch &p, const wb::cli::Output &o) WB_NONBLOCKING {
    return p.instance(o.instance).buffer(o.pin);
}
WB_EFFECTS_ON
} // namespace rt_host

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

// After each block: the recorded outputs to their ports, their peaks and
// NaNs for the status line.
void AfterBlock(Live &l, int32_t n) WB_NONBLOCKING {
    for (size_t c = 0; c < l.outs.size(); ++c) {
        const float *b = rt_host::OutputBuffer(*l.lp.patch, l.lp.outputs[c]);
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

// The audio thread's callback: WB_NONBLOCKING, so that the compiler's
// analysis proves it and everything of wbhost's it calls, and the realtime
// sanitizer reports anything that blocks in it, the patch's modules
// included.
int Process(jack_nframes_t n, void *arg) WB_NONBLOCKING {
    Live &l = *static_cast<Live *>(arg);
    rtwatch::Watch(l.count_calls);
    const jack_time_t t0 = rt_jack::Time();
    const InCycle cycle(l);
    if (static_cast<int32_t>(n) != l.block.load() || l.done.load(std::memory_order_relaxed)) {
        Silence(l, n);
        rtwatch::Watch(false);
        return 0;
    }
    if (!l.started.load(std::memory_order_relaxed)) {
        bool all = true;
        for (jack_port_t *p : l.outs) all &= !l.start_on_connect || rt_jack::Connected(p) > 0;
        if (!all) {
            Silence(l, n);
            rtwatch::Watch(false);
            return 0;
        }
        l.started.store(true);
    }
    wb::host::Patch &patch = *l.lp.patch;
    LiveChange c;
    while (l.queue.pop(c)) {
        if (c.sample)
            rt_host::Held(patch, c);
        else
            rt_host::Value(patch, c);
    }
    for (AudioIn *a : l.audio_list)
        a->current = static_cast<const float *>(rt_jack::Buffer(a->port, n));
    const uint32_t clock = patch.clock();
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
    if (l.jack_transport) FollowTransport(l);
    for (size_t i = 0; i < l.outs.size(); ++i)
        l.out_now[i] = static_cast<float *>(rt_jack::Buffer(l.outs[i], n));
    rt_host::Run(patch, static_cast<int32_t>(n), l.after_block);
    const int64_t played = l.frames.fetch_add(n) + n;
    if (l.blocks.fetch_add(1) == 0 && l.count_calls) {
        rtwatch::Reset();
        rtwatch::Count(true);
    }
    if (l.limit > 0 && played >= l.limit) l.done.store(true);
    const auto took = static_cast<int64_t>(rt_jack::Time() - t0);
    if (took > l.slowest_us.load(std::memory_order_relaxed))
        l.slowest_us.store(took, std::memory_order_relaxed);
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

// `/wb/set "pin" value`, as typed: the value is JSON (a number, a quoted
// text, true or false) or a bare word taken as text.
bool ParseCommand(const std::string &line, std::string *pin, nlohmann::json *value,
                  std::string *error) {
    std::istringstream in(line);
    std::string verb;
    in >> verb;
    if (verb.empty()) return false;
    if (verb != "/wb/set") {
        *error = "unknown command \"" + verb + "\" (commands: /wb/set \"instance.pin\" value)";
        return false;
    }
    in >> std::ws;
    std::string rest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    try {
        size_t used = 0;
        if (!rest.empty() && rest[0] == '"') {
            const size_t close = rest.find('"', 1);
            if (close == std::string::npos) throw std::runtime_error("");
            *pin = rest.substr(1, close - 1);
            used = close + 1;
        } else {
            used = rest.find(' ');
            if (used == std::string::npos) throw std::runtime_error("");
            *pin = rest.substr(0, used);
        }
        std::string v = rest.substr(used);
        const size_t a = v.find_first_not_of(" \t"), b = v.find_last_not_of(" \t\r");
        if (a == std::string::npos) throw std::runtime_error("");
        v = v.substr(a, b - a + 1);
        *value = nlohmann::json::parse(v, nullptr, false);
        if (value->is_discarded()) *value = v;
        return true;
    } catch (const std::exception &) {
        *error = "/wb/set takes \"instance.pin\" and a value";
        return false;
    }
}

void Submit(Live &l, const std::string &pin, const nlohmann::json &value) {
    try {
        const LiveChange c = ResolveLiveChange(*l.lp.patch, pin, value);
        if (!l.queue.push(c))
            std::fprintf(stderr, "wbhost play: too many changes at once; \"%s\" dropped\n",
                         Printable(pin).c_str());
        else
            l.changed[{c.inst, c.pin}] = c;
    } catch (const PatchError &e) {
        std::fprintf(stderr, "wbhost play: %s\n", e.what());
    }
}

int OscSet(const char *, const char *types, lo_arg **argv, int argc, lo_message, void *arg) {
    Live &l = *static_cast<Live *>(arg);
    if (argc != 2 || types[0] != 's') {
        std::fprintf(stderr,
                     "wbhost play: /wb/set takes a pin name and a value (got types \"%s\")\n",
                     Printable(types).c_str());
        return 0;
    }
    // Arguments lie 4-byte aligned in the message: read them bytewise.
    const auto *raw = reinterpret_cast<const char *>(argv[1]);
    auto read = [raw](auto v) {
        std::memcpy(&v, raw, sizeof v);
        return v;
    };
    nlohmann::json value;
    switch (types[1]) {
    case 's': value = std::string(raw); break;
    case 'i': value = read(int32_t{}); break;
    case 'h': value = read(int64_t{}); break;
    case 'f': value = read(float{}); break;
    case 'd': value = read(double{}); break;
    case 'T': value = true; break;
    case 'F': value = false; break;
    default:
        std::fprintf(stderr, "wbhost play: /wb/set cannot take a value of type '%s'\n",
                     Printable(std::string(1, types[1])).c_str());
        return 0;
    }
    Submit(l, reinterpret_cast<const char *>(argv[0]), value);
    return 0;
}

int OscOther(const char *path, const char *, lo_arg **, int, lo_message, void *) {
    std::fprintf(stderr, "wbhost play: no OSC method %s (there is /wb/set)\n",
                 Printable(path).c_str());
    return 0;
}

void OscError(int num, const char *msg, const char *where) {
    std::fprintf(stderr, "wbhost play: OSC error %d: %s%s%s\n", num,
                 Printable(msg ? msg : "").c_str(), where ? " at " : "",
                 Printable(where ? where : "").c_str());
}

// The patch again at the server's new block size: new buffers, sources and
// instances (from their start), every change made so far made again.  The
// callback stays silent meanwhile.  False, with the reason, when it cannot.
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

} // namespace

int Play(const LiveOptions &o) {
    jack_status_t status;
    auto live = std::make_unique<Live>();
    Live &l = *live;
    l.client = jack_client_open(o.client_name.c_str(), JackNoStartServer, &status);
    if (!l.client) {
        std::fprintf(stderr,
                     "wbhost play: no JACK server to play on (status 0x%x); start one (jackd, or "
                     "PipeWire's JACK)\n",
                     static_cast<unsigned>(status));
        return kOutputError;
    }
    l.rate = static_cast<float>(jack_get_sample_rate(l.client));
    l.opening_block = static_cast<int32_t>(jack_get_buffer_size(l.client));
    l.server_block = l.opening_block;
    l.jack_transport = o.transport == "jack";
    l.start_on_connect = o.start_on_connect;
    l.count_calls = o.count_calls && rtwatch::Available();

    LoadOptions &lo = l.load;
    lo.plugin_dirs = PluginSearchPath(o.plugin_dirs);
    lo.allow_plugin_paths = o.allow_plugin_paths;
    lo.vet = VetLibrary;
    lo.rate = l.rate;
    lo.block = l.opening_block;
    lo.seconds = 3600; // live: the patch's length does not end the play
    lo.audio_port = [&l](const std::string &name) -> wb::host::SignalFn {
        auto &a = l.audio_in[name];
        if (!a) {
            a = std::make_unique<AudioIn>();
            a->port = jack_port_register(l.client, name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                         JackPortIsInput, 0);
            if (!a->port) throw PatchError("cannot make the JACK input port " + name);
            l.audio_list.push_back(a.get());
        }
        AudioIn *in = a.get();
        return [in](float *b, int32_t n, uint32_t) {
            if (in->current)
                std::memcpy(b, in->current, static_cast<size_t>(n) * sizeof(float));
            else
                std::memset(b, 0, static_cast<size_t>(n) * sizeof(float));
        };
    };
    lo.midi_port = [&l](const std::string &name, int root, double level) {
        auto &m = l.midi_in[name];
        if (!m) {
            m = std::make_unique<MidiIn>();
            m->port = jack_port_register(l.client, name.c_str(), JACK_DEFAULT_MIDI_TYPE,
                                         JackPortIsInput, 0);
            if (!m->port) throw PatchError("cannot make the JACK MIDI port " + name);
            m->events.resize(kMaxEvents);
            l.midi_list.push_back(m.get());
        }
        if (!m->midi || m->midi->block() != l.opening_block)
            m->midi = std::make_unique<LiveMidi>(l.opening_block, root, level);
        const LiveMidi *midi = m->midi.get();
        wb::host::SignalFn gate = [midi](float *b, int32_t n, uint32_t) {
            std::memcpy(b, midi->gate(), static_cast<size_t>(n) * 4);
        };
        wb::host::SignalFn pitch = [midi](float *b, int32_t n, uint32_t) {
            std::memcpy(b, midi->pitch(), static_cast<size_t>(n) * 4);
        };
        return std::make_pair(gate, pitch);
    };
    try {
        l.source = ReadPatch(o.patch);
        l.lp = LoadPatchText(l.source.text, l.source.name, l.source.base_dir, lo);
    } catch (const PatchError &e) {
        std::fprintf(stderr, "wbhost play: %s\n", e.what());
        jack_client_close(l.client);
        return kInputError;
    }
    std::fprintf(stderr,
                 "wbhost play: %s at the server's %.0f Hz in blocks of %d (the patch's own rate, "
                 "block and length do not apply)\n",
                 Printable(o.patch).c_str(), static_cast<double>(l.rate), l.opening_block);
    for (const auto &out : l.lp.outputs) {
        jack_port_t *p = jack_port_register(l.client, PortName(out.label).c_str(),
                                            JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!p) {
            std::fprintf(stderr, "wbhost play: cannot make the JACK port %s\n",
                         Printable(out.label).c_str());
            jack_client_close(l.client);
            return kOutputError;
        }
        l.outs.push_back(p);
    }
    l.out_now.assign(l.outs.size(), nullptr);
    l.peaks = std::vector<std::atomic<float>>(l.outs.size());
    l.nans = std::vector<std::atomic<bool>>(l.outs.size());
    l.limit = o.seconds > 0 ? static_cast<int64_t>(std::llround(o.seconds * l.rate)) : 0;
    wb::host::Patch &patch = *l.lp.patch;
    if (l.jack_transport) patch.FollowTime(&l.time);
    patch.Open();
    patch.PrepareLive();
    l.block = l.opening_block;
    l.after_block = [&l](int32_t n) { AfterBlock(l, n); };

    // The control side: OSC and standard input, on this thread only.
    lo_server osc = nullptr;
    if (!o.osc_port.empty()) {
        osc = lo_server_new(o.osc_port.c_str(), OscError);
        if (!osc) {
            std::fprintf(stderr, "wbhost play: cannot listen for OSC on port %s\n",
                         o.osc_port.c_str());
            jack_client_close(l.client);
            return kUsage;
        }
        if (lo_server_get_port(osc) != std::stoi(o.osc_port)) { // 1 to 65535, checked
            std::fprintf(stderr, "wbhost play: asked for OSC on port %s, the system gave %d\n",
                         o.osc_port.c_str(), lo_server_get_port(osc));
            lo_server_free(osc);
            jack_client_close(l.client);
            return kUsage;
        }
        lo_server_add_method(osc, "/wb/set", nullptr, OscSet, &l);
        lo_server_add_method(osc, nullptr, nullptr, OscOther, &l);
    }
    std::FILE *json_status = nullptr;
    if (!o.json_status.empty() && !(json_status = std::fopen(o.json_status.c_str(), "a"))) {
        std::fprintf(stderr, "wbhost play: cannot write %s\n", o.json_status.c_str());
        if (osc) lo_server_free(osc);
        jack_client_close(l.client);
        return kOutputError;
    }

    jack_set_process_callback(l.client, Process, &l);
    jack_set_xrun_callback(l.client, OnXrun, &l);
    jack_set_buffer_size_callback(l.client, OnBufferSize, &l);
    jack_on_shutdown(l.client, OnShutdown, &l);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (std::signal(sig, OnSignal) == SIG_IGN) std::signal(sig, SIG_IGN); // nohup stays
    int exit_code = kOk;
    if (jack_activate(l.client) != 0) {
        std::fprintf(stderr, "wbhost play: cannot activate the JACK client\n");
        jack_client_close(l.client);
        return kOutputError;
    }
    if (o.connect) {
        const char **playback = jack_get_ports(l.client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsPhysical | JackPortIsInput);
        for (size_t i = 0; playback && playback[i] && i < 2 && i < l.outs.size(); ++i)
            if (jack_connect(l.client, jack_port_name(l.outs[i]), playback[i]) != 0)
                std::fprintf(stderr, "wbhost play: cannot connect %s to %s\n",
                             jack_port_name(l.outs[i]), playback[i]);
        if (playback) jack_free(playback);
    }
    std::fprintf(stderr, "wbhost play: playing as \"%s\"%s%s; Ctrl-C stops\n",
                 Printable(jack_get_client_name(l.client)).c_str(), osc ? ", OSC on port " : "",
                 osc ? o.osc_port.c_str() : "");

    const bool commands = ::isatty(0) || [] {
        struct stat st;
        return ::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode));
    }();
    const bool tty = ::isatty(2) && !o.quiet;
    std::string pending;
    auto last_status = std::chrono::steady_clock::now();
    const auto begun = last_status;
    bool stdin_open = commands;
    while (!g_stop.load() && !l.done.load()) {
        pollfd fds[2];
        int nfds = 0;
        if (stdin_open) fds[nfds++] = pollfd{0, POLLIN, 0};
        if (osc) fds[nfds++] = pollfd{lo_server_get_socket_fd(osc), POLLIN, 0};
        if (nfds)
            ::poll(fds, static_cast<nfds_t>(nfds), 100);
        else
            ::usleep(100000);
        if (osc)
            while (lo_server_recv_noblock(osc, 0) > 0) {}
        if (stdin_open && (fds[0].revents & (POLLIN | POLLHUP))) {
            char buf[4096];
            const ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0)
                stdin_open = false;
            else
                pending.append(buf, static_cast<size_t>(n));
            for (size_t nl; (nl = pending.find('\n')) != std::string::npos;
                 pending.erase(0, nl + 1)) {
                std::string pin, error;
                nlohmann::json value;
                if (ParseCommand(pending.substr(0, nl), &pin, &value, &error))
                    Submit(l, pin, value);
                else if (!error.empty())
                    std::fprintf(stderr, "wbhost play: %s\n", error.c_str());
            }
        }
        if (const int32_t size = l.server_block.load(); size != l.block.load()) {
            std::string why;
            if (!Reopen(l, size, &why)) {
                std::fprintf(stderr,
                             "wbhost play: the server's block size changed to %d and the patch "
                             "cannot re-open at it: %s\n",
                             size, why.c_str());
                exit_code = kFailed;
                break;
            }
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - last_status < std::chrono::seconds(1)) continue;
        last_status = now;
        const double load = l.server_gone.load() ? 0.0 : jack_cpu_load(l.client);
        const double slowest = static_cast<double>(l.slowest_us.exchange(0)) / 1000.0,
                     budget = l.block.load() / static_cast<double>(l.rate) * 1000.0;
        nlohmann::ordered_json line;
        line["seconds"] = std::round(std::chrono::duration<double>(now - begun).count() * 10) / 10;
        line["dsp_load"] = std::round(load * 10) / 10;
        line["xruns"] = l.xruns.load();
        line["slowest_ms"] = std::round(slowest * 1000) / 1000;
        line["budget_ms"] = std::round(budget * 1000) / 1000;
        nlohmann::ordered_json peaks = nlohmann::ordered_json::object();
        std::string meters;
        for (size_t c = 0; c < l.outs.size(); ++c) {
            const float pk = l.peaks[c].exchange(0.0f);
            const bool nan = l.nans[c].exchange(false);
            const std::string &label = l.lp.outputs[c].label;
            // Non-finite output said as such: JSON has no number for it.
            if (nan)
                peaks[label] = "NaN";
            else if (std::isinf(pk))
                peaks[label] = "inf";
            else
                peaks[label] = std::round(static_cast<double>(pk) * 10000.0) / 10000.0;
            char m[64];
            if (nan || std::isinf(pk))
                std::snprintf(m, sizeof m, "   %s dB", nan ? "NaN" : "inf");
            else
                std::snprintf(m, sizeof m, " %5.1f dB",
                              pk > 0 ? 20 * std::log10(static_cast<double>(pk)) : -99.0);
            meters += ' ';
            meters += Printable(label);
            meters += m;
        }
        line["peaks"] = peaks;
        if (json_status) {
            std::fprintf(json_status, "%s\n", line.dump().c_str());
            std::fflush(json_status);
        }
        if (tty)
            std::fprintf(stderr, "\rDSP %4.1f %% | xruns %lld | slowest %.2f of %.2f ms |%s   ",
                         load, static_cast<long long>(l.xruns.load()), slowest, budget,
                         meters.c_str());
    }
    if (tty) std::fputc('\n', stderr);
    const bool gone = l.server_gone.load();
    if (!gone) jack_deactivate(l.client);
    if (l.count_calls) {
        rtwatch::Count(false);
        std::string calls;
        for (const auto &[name, count] : rtwatch::Take())
            if (!rtwatch::IsFileRead(name))
                calls += (calls.empty() ? "" : ", ") + name + " x" + std::to_string(count);
        std::fprintf(stderr, "wbhost play: the process callback after its first block: %s\n",
                     calls.empty() ? "no allocation, lock or system call" : calls.c_str());
    }
    const int sig = g_signal.load();
    const std::string why = gone        ? "the JACK server went away"
                            : sig != 0  ? std::string("stopped by ") + SignalName(sig)
                            : exit_code ? "ended"
                                        : "stopped";
    std::fprintf(stderr, "wbhost play: %s after %.1f s of audio, %lld xruns\n", why.c_str(),
                 static_cast<double>(l.frames.load()) / l.rate,
                 static_cast<long long>(l.xruns.load()));
    jack_client_close(l.client);
    live->lp.patch.reset(); // every instance closed
    if (osc) lo_server_free(osc);
    if (json_status) std::fclose(json_status);
    return exit_code;
}

} // namespace wb::cli
