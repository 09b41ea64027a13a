// wbhost play: a patch live, as a JACK client.  The server's rate and block
// size run the patch; each recorded output is a JACK port; "jack" sources
// and "midi" sources that name a port read the server's ports.  Changes
// come through OSC (/wb/set "inst.pin" value) and standard input, parsed
// on the main thread and handed to the process callback through a
// fixed-size single-producer single-consumer queue: the callback
// allocates nothing, takes no lock and never waits for the control side.
//
// What the main thread and the audio thread share; the callback and what
// it runs are in play.cpp, the set-up, the control loop and the tear-down
// in session.cpp, the commands in control.cpp.
#pragma once

#include "patch/patch_file.h"
#include "play/live_midi.h"
#include "wb_realtime.h"

#include <jack/jack.h>
#include <lo/lo.h>
#include <nlohmann/json.hpp>

#include <array>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace wb::cli {

// Set by a signal or the server's shutdown: the control loop ends.
extern std::atomic<bool> g_stop;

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
    std::vector<float *> out_now;
    // Between the callback and the main thread.
    std::atomic<bool> started{false}, done{false}, server_gone{false};
    std::atomic<int64_t> frames{0}, blocks{0}, xruns{0}, slowest_us{0};
    std::vector<std::atomic<float>> peaks;
    std::vector<std::atomic<bool>> nans; // a NaN reached the output since the last status
};

// JACK's callbacks (the process callback on the audio thread).
int Process(jack_nframes_t n, void *arg) WB_NONBLOCKING;
int OnBufferSize(jack_nframes_t n, void *arg);
int OnXrun(void *arg);
void OnShutdown(void *arg);
// After each block: the recorded outputs to their ports, their peaks and
// NaNs for the status line.
void AfterBlock(Live &l, int32_t n) WB_NONBLOCKING;
// The patch again at the server's new block size: new buffers, sources and
// instances (from their start), every change made so far made again.  The
// callback stays silent meanwhile.  False, with the reason, when it cannot.
bool Reopen(Live &l, int32_t block, std::string *why);

// `/wb/set "pin" value`, as typed: the value is JSON (a number, a quoted
// text, true or false) or a bare word taken as text.
bool ParseCommand(const std::string &line, std::string *pin, nlohmann::json *value,
                  std::string *error);
// A change to the callback's queue, said on standard error when it cannot go.
void Submit(Live &l, const std::string &pin, const nlohmann::json &value);
// liblo's handlers: /wb/set, any other method, and its errors.
int OscSet(const char *, const char *types, lo_arg **argv, int argc, lo_message, void *arg);
int OscOther(const char *path, const char *, lo_arg **, int, lo_message, void *);
void OscError(int num, const char *msg, const char *where);

} // namespace wb::cli
