// wbhost play on the main thread, in phases: the client, the patch and its
// ports, the control side, activation, the control loop (commands, the
// server's block size, a status line a second) and the tear-down.
#include "commands.h"
#include "common/describe.h"
#include "common/rt_watch.h"
#include "play/live.h"

#include <jack/jack.h>
#include <lo/lo.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>

namespace wb::cli {

std::atomic<bool> g_stop{false};

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<int> g_signal{0}; // the one that stopped the play
void OnSignal(int sig) {
    g_signal.store(sig);
    g_stop.store(true);
}

const char *SignalName(int sig) {
    return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : sig == SIGHUP ? "SIGHUP" : "";
}

// A set-up that cannot go on: the exit code and what to say.
struct PlayError {
    int code;
    std::string message;
};

// The main thread's side: OSC, standard input and the status file.
struct Controls {
    lo_server osc = nullptr;
    std::FILE *json_status = nullptr;
    bool stdin_open = false;
    std::string pending; // standard input's text short of a line's end
};

// ------------------------------------------------------------- sources

// A "jack" source: the port's buffer of this cycle, silence before the first.
struct AudioInSignal {
    const AudioIn *in;
    void operator()(float *b, int32_t n, uint32_t) const {
        if (in->current)
            std::memcpy(b, in->current, static_cast<size_t>(n) * sizeof(float));
        else
            std::memset(b, 0, static_cast<size_t>(n) * sizeof(float));
    }
};

// A "midi" source that names a port: its gate or its pitch this cycle.
struct MidiSignal {
    const LiveMidi *midi;
    const float *(LiveMidi::*read)() const WB_NONBLOCKING;
    void operator()(float *b, int32_t n, uint32_t) const {
        std::memcpy(b, (midi->*read)(), static_cast<size_t>(n) * 4);
    }
};

// A port of the client's own that a source reads; `what` names it in the
// message when the server refuses it.
jack_port_t *InputPort(Live &l, const std::string &name, const char *type, const char *what) {
    jack_port_t *p = jack_port_register(l.client, name.c_str(), type, JackPortIsInput, 0);
    if (!p) throw PatchError(std::string("cannot make the JACK ") + what + " " + name);
    return p;
}

wb::host::SignalFn AudioPort(Live &l, const std::string &name) {
    auto &a = l.audio_in[name];
    if (!a) {
        a = std::make_unique<AudioIn>();
        a->port = InputPort(l, name, JACK_DEFAULT_AUDIO_TYPE, "input port");
        l.audio_list.push_back(a.get());
    }
    return AudioInSignal{a.get()};
}

std::pair<wb::host::SignalFn, wb::host::SignalFn> MidiPort(Live &l, const std::string &name,
                                                           int root, double level) {
    auto &m = l.midi_in[name];
    if (!m) {
        m = std::make_unique<MidiIn>();
        m->port = InputPort(l, name, JACK_DEFAULT_MIDI_TYPE, "MIDI port");
        m->events.resize(kMaxEvents);
        l.midi_list.push_back(m.get());
    }
    if (!m->midi || m->midi->block() != l.opening_block)
        m->midi = std::make_unique<LiveMidi>(l.opening_block, root, level);
    const LiveMidi *midi = m->midi.get();
    return {MidiSignal{midi, &LiveMidi::gate}, MidiSignal{midi, &LiveMidi::pitch}};
}

// -------------------------------------------------------------- set-up

void OpenClient(const LiveOptions &o, Live &l) {
    jack_status_t status;
    l.client = jack_client_open(o.client_name.c_str(), JackNoStartServer, &status);
    if (!l.client) {
        char text[160];
        std::snprintf(text, sizeof text,
                      "no JACK server to play on (status 0x%x); start one (jackd, or PipeWire's "
                      "JACK)",
                      static_cast<unsigned>(status));
        throw PlayError{kOutputError, text};
    }
    l.rate = static_cast<float>(jack_get_sample_rate(l.client));
    l.opening_block = static_cast<int32_t>(jack_get_buffer_size(l.client));
    l.server_block = l.opening_block;
    l.jack_transport = o.transport == "jack";
    l.start_on_connect = o.start_on_connect;
    l.count_calls = o.count_calls && rtwatch::Available();
}

// The patch at the server's rate and block size, its live sources on ports
// of their own.
void LoadLive(const LiveOptions &o, Live &l) {
    LoadOptions &lo = l.load;
    lo.plugin_dirs = PluginSearchPath(o.plugin_dirs);
    lo.allow_plugin_paths = o.allow_plugin_paths;
    lo.vet = VetLibrary;
    lo.rate = l.rate;
    lo.block = l.opening_block;
    lo.seconds = 3600; // live: the patch's length does not end the play
    lo.audio_port = std::bind_front(AudioPort, std::ref(l));
    lo.midi_port = std::bind_front(MidiPort, std::ref(l));
    try {
        l.source = ReadPatch(o.patch);
        l.lp = LoadPatchText(l.source.text, l.source.name, l.source.base_dir, lo);
    } catch (const PatchError &e) {
        throw PlayError{kInputError, e.what()};
    }
    std::fprintf(stderr,
                 "wbhost play: %s at the server's %.0f Hz in blocks of %d (the patch's own rate, "
                 "block and length do not apply)\n",
                 Printable(o.patch).c_str(), static_cast<double>(l.rate), l.opening_block);
}

// A port for each recorded output, and the patch opened for live play.
void OpenOutputs(const LiveOptions &o, Live &l) {
    for (const auto &out : l.lp.outputs) {
        jack_port_t *p = jack_port_register(l.client, PortName(out.label).c_str(),
                                            JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        if (!p) throw PlayError{kOutputError, "cannot make the JACK port " + Printable(out.label)};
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
}

// Standard input takes commands when it is a terminal, a pipe or a file.
bool StdinTakesCommands() {
    if (::isatty(0)) return true;
    struct stat st;
    return ::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISREG(st.st_mode));
}

// The control side: OSC and standard input, on this thread only.
void OpenControls(const LiveOptions &o, Live &l, Controls *c) {
    if (!o.osc_port.empty()) {
        c->osc = lo_server_new(o.osc_port.c_str(), OscError);
        if (!c->osc) throw PlayError{kUsage, "cannot listen for OSC on port " + o.osc_port};
        if (lo_server_get_port(c->osc) != std::stoi(o.osc_port)) // 1 to 65535, checked
            throw PlayError{kUsage, "asked for OSC on port " + o.osc_port + ", the system gave " +
                                        std::to_string(lo_server_get_port(c->osc))};
        lo_server_add_method(c->osc, "/wb/set", nullptr, OscSet, &l);
        lo_server_add_method(c->osc, nullptr, nullptr, OscOther, &l);
    }
    if (!o.json_status.empty() && !(c->json_status = std::fopen(o.json_status.c_str(), "a")))
        throw PlayError{kOutputError, "cannot write " + o.json_status};
}

// The first two outputs to the system's playback ports.
void ConnectPlayback(Live &l) {
    const char **playback = jack_get_ports(l.client, nullptr, JACK_DEFAULT_AUDIO_TYPE,
                                           JackPortIsPhysical | JackPortIsInput);
    for (size_t i = 0; playback && playback[i] && i < 2 && i < l.outs.size(); ++i)
        if (jack_connect(l.client, jack_port_name(l.outs[i]), playback[i]) != 0)
            std::fprintf(stderr, "wbhost play: cannot connect %s to %s\n",
                         jack_port_name(l.outs[i]), playback[i]);
    if (playback) jack_free(playback);
}

void Activate(const LiveOptions &o, Live &l, Controls *c) {
    jack_set_process_callback(l.client, Process, &l);
    jack_set_xrun_callback(l.client, OnXrun, &l);
    jack_set_buffer_size_callback(l.client, OnBufferSize, &l);
    jack_on_shutdown(l.client, OnShutdown, &l);
    for (int sig : {SIGINT, SIGTERM, SIGHUP})
        if (std::signal(sig, OnSignal) == SIG_IGN) std::signal(sig, SIG_IGN); // nohup stays
    if (jack_activate(l.client) != 0)
        throw PlayError{kOutputError, "cannot activate the JACK client"};
    if (o.connect) ConnectPlayback(l);
    std::fprintf(stderr, "wbhost play: playing as \"%s\"%s%s; Ctrl-C stops\n",
                 Printable(jack_get_client_name(l.client)).c_str(), c->osc ? ", OSC on port " : "",
                 c->osc ? o.osc_port.c_str() : "");
    c->stdin_open = StdinTakesCommands();
}

// -------------------------------------------------------- control loop

// Until standard input or OSC has something, or a tenth of a second.
void Wait(const Controls &c, pollfd (&fds)[2]) {
    int nfds = 0;
    if (c.stdin_open) fds[nfds++] = pollfd{0, POLLIN, 0};
    if (c.osc) fds[nfds++] = pollfd{lo_server_get_socket_fd(c.osc), POLLIN, 0};
    if (nfds)
        ::poll(fds, static_cast<nfds_t>(nfds), 100);
    else
        ::usleep(100000);
}

// Standard input's new text, each whole line a command.
void ReadCommands(Live &l, Controls *c) {
    char buf[4096];
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n <= 0)
        c->stdin_open = false;
    else
        c->pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = c->pending.find('\n')) != std::string::npos;
         c->pending.erase(0, nl + 1)) {
        std::string pin, error;
        nlohmann::json value;
        if (ParseCommand(c->pending.substr(0, nl), &pin, &value, &error))
            Submit(l, pin, value);
        else if (!error.empty())
            std::fprintf(stderr, "wbhost play: %s\n", error.c_str());
    }
}

// The patch re-opened where the server's block size changed; false when it
// cannot be.
bool FollowBlockSize(Live &l) {
    const int32_t size = l.server_block.load();
    if (size == l.block.load()) return true;
    std::string why;
    if (Reopen(l, size, &why)) return true;
    std::fprintf(stderr,
                 "wbhost play: the server's block size changed to %d and the patch cannot "
                 "re-open at it: %s\n",
                 size, why.c_str());
    return false;
}

// One output's peak since the last status, for the JSON line and the meters.
void AddPeak(Live &l, size_t c, nlohmann::ordered_json *peaks, std::string *meters) {
    const float pk = l.peaks[c].exchange(0.0f);
    const bool nan = l.nans[c].exchange(false);
    const std::string &label = l.lp.outputs[c].label;
    // Non-finite output said as such: JSON has no number for it.
    if (nan)
        (*peaks)[label] = "NaN";
    else if (std::isinf(pk))
        (*peaks)[label] = "inf";
    else
        (*peaks)[label] = std::round(static_cast<double>(pk) * 10000.0) / 10000.0;
    char m[64];
    if (nan || std::isinf(pk))
        std::snprintf(m, sizeof m, "   %s dB", nan ? "NaN" : "inf");
    else
        std::snprintf(m, sizeof m, " %5.1f dB",
                      pk > 0 ? 20 * std::log10(static_cast<double>(pk)) : -99.0);
    *meters += ' ';
    *meters += Printable(label);
    *meters += m;
}

// The status: a JSON line to the status file, a line on a terminal.
void Status(Live &l, const Controls &c, bool tty, double seconds) {
    const double load = l.server_gone.load() ? 0.0 : jack_cpu_load(l.client);
    const double slowest = static_cast<double>(l.slowest_us.exchange(0)) / 1000.0,
                 budget = l.block.load() / static_cast<double>(l.rate) * 1000.0;
    nlohmann::ordered_json line;
    line["seconds"] = std::round(seconds * 10) / 10;
    line["dsp_load"] = std::round(load * 10) / 10;
    line["xruns"] = l.xruns.load();
    line["slowest_ms"] = std::round(slowest * 1000) / 1000;
    line["budget_ms"] = std::round(budget * 1000) / 1000;
    nlohmann::ordered_json peaks = nlohmann::ordered_json::object();
    std::string meters;
    for (size_t i = 0; i < l.outs.size(); ++i) AddPeak(l, i, &peaks, &meters);
    line["peaks"] = peaks;
    if (c.json_status) {
        std::fprintf(c.json_status, "%s\n", line.dump().c_str());
        std::fflush(c.json_status);
    }
    if (tty)
        std::fprintf(stderr, "\rDSP %4.1f %% | xruns %lld | slowest %.2f of %.2f ms |%s   ", load,
                     static_cast<long long>(l.xruns.load()), slowest, budget, meters.c_str());
}

// Until stopped, the play's length reached or the patch unable to follow
// the server: the exit code.
int ControlLoop(Live &l, Controls *c, bool tty) {
    auto last_status = Clock::now();
    const auto begun = last_status;
    while (!g_stop.load() && !l.done.load()) {
        pollfd fds[2];
        Wait(*c, fds);
        if (c->osc)
            while (lo_server_recv_noblock(c->osc, 0) > 0) {}
        if (c->stdin_open && (fds[0].revents & (POLLIN | POLLHUP))) ReadCommands(l, c);
        if (!FollowBlockSize(l)) return kFailed;
        const auto now = Clock::now();
        if (now - last_status < std::chrono::seconds(1)) continue;
        last_status = now;
        Status(l, *c, tty, std::chrono::duration<double>(now - begun).count());
    }
    return kOk;
}

// ----------------------------------------------------------- tear-down

// What the process callback asked of the C library after its first block.
void ReportCalls() {
    rtwatch::Count(false);
    std::string calls;
    for (const auto &[name, count] : rtwatch::Take())
        if (!rtwatch::IsFileRead(name))
            calls += (calls.empty() ? "" : ", ") + name + " x" + std::to_string(count);
    std::fprintf(stderr, "wbhost play: the process callback after its first block: %s\n",
                 calls.empty() ? "no allocation, lock or system call" : calls.c_str());
}

void Stop(Live &l, int exit_code) {
    const bool gone = l.server_gone.load();
    if (!gone) jack_deactivate(l.client);
    if (l.count_calls) ReportCalls();
    const int sig = g_signal.load();
    const std::string why = gone        ? "the JACK server went away"
                            : sig != 0  ? std::string("stopped by ") + SignalName(sig)
                            : exit_code ? "ended"
                                        : "stopped";
    std::fprintf(stderr, "wbhost play: %s after %.1f s of audio, %lld xruns\n", why.c_str(),
                 static_cast<double>(l.frames.load()) / l.rate,
                 static_cast<long long>(l.xruns.load()));
}

void Close(Live &l, Controls &c) {
    if (l.client) jack_client_close(l.client);
    l.lp.patch.reset(); // every instance closed
    if (c.osc) lo_server_free(c.osc);
    if (c.json_status) std::fclose(c.json_status);
}

} // namespace

int Play(const LiveOptions &o) {
    auto live = std::make_unique<Live>();
    Live &l = *live;
    Controls controls;
    try {
        OpenClient(o, l);
        LoadLive(o, l);
        OpenOutputs(o, l);
        OpenControls(o, l, &controls);
        Activate(o, l, &controls);
    } catch (const PlayError &e) {
        std::fprintf(stderr, "wbhost play: %s\n", e.message.c_str());
        Close(l, controls);
        return e.code;
    }
    const bool tty = ::isatty(2) && !o.quiet;
    const int exit_code = ControlLoop(l, &controls, tty);
    if (tty) std::fputc('\n', stderr);
    Stop(l, exit_code);
    Close(l, controls);
    return exit_code;
}

} // namespace wb::cli
