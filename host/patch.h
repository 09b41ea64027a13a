// Several instances played together.
//
//  Patch     instances, wires from outputs to inputs, host-side signal
//            sources and a transport; output statuses become events at
//            every connected input at the clock the module gave.
#pragma once

#include "instance.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace wb::host {

// A host-side signal source: fills buffer[0..n) for samples starting at
// clock.  Made from any callable of that shape and copied with it, as a
// std::function is; called on the audio thread when the patch plays live,
// through a nonblocking invoker, so that each callable's call is proven
// nonblocking where it is made.
class SignalFn {
public:
    SignalFn() = default;
    SignalFn(std::nullptr_t) {}
    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SignalFn> &&
                                                !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
    SignalFn(F &&f) // converts as a std::function does
        : m_callable(new std::decay_t<F>(std::forward<F>(f))), m_ops(&kOps<std::decay_t<F>>) {}
    SignalFn(const SignalFn &o)
        : m_callable(o.m_ops ? o.m_ops->clone(o.m_callable) : nullptr), m_ops(o.m_ops) {}
    SignalFn(SignalFn &&o) noexcept : m_callable(o.m_callable), m_ops(o.m_ops) {
        o.m_callable = nullptr;
        o.m_ops = nullptr;
    }
    SignalFn &operator=(SignalFn o) noexcept {
        std::swap(m_callable, o.m_callable);
        std::swap(m_ops, o.m_ops);
        return *this;
    }
    ~SignalFn() {
        if (m_ops) m_ops->destroy(m_callable);
    }
    void operator()(float *buffer, int32_t n, uint32_t clock) const WB_NONBLOCKING {
        m_ops->invoke(m_callable, buffer, n, clock);
    }
    explicit operator bool() const WB_NONBLOCKING { return m_ops != nullptr; }

private:
    struct Ops {
        void (*invoke)(void *f, float *buffer, int32_t n, uint32_t clock) WB_NONBLOCKING;
        void *(*clone)(const void *f);
        void (*destroy)(void *f);
    };
    template <class F>
    static void Invoke(void *f, float *buffer, int32_t n, uint32_t clock) WB_NONBLOCKING {
        (*static_cast<F *>(f))(buffer, n, clock);
    }
    template <class F>
    static constexpr Ops kOps{
        &Invoke<F>, [](const void *f) -> void * { return new F(*static_cast<const F *>(f)); },
        [](void *f) { delete static_cast<F *>(f); }};
    void *m_callable = nullptr;
    const Ops *m_ops = nullptr;
};

struct Transport {
    double tempo = 120.0;
    int32_t numerator = 4, denominator = 4;
    bool playing = true;
    double start_ppq = 0.0; // song position at clock 0, in quarter notes
    double bar_start_ppq = 0.0;
    // Tempo changes, each from the first block that starts at or after its
    // clock; sorted by clock.
    std::vector<std::pair<uint32_t, double>> tempo_changes;
    // While playing, a position at or past loop_end_ppq (checked at each
    // block start) jumps back by the loop's length.  No loop when end <= start.
    double loop_start_ppq = 0.0, loop_end_ppq = 0.0;
};

// How a wire carries its signal: stream value x gain + offset (offset in
// stream units, volts / 10).
struct WireOptions {
    float gain = 1.0f;
    float offset = 0.0f;
};

class Patch {
public:
    explicit Patch(float sample_rate = 44100.0f, int32_t block_size = 1024);
    ~Patch();

    int Add(Library &library, const std::string &name, InstanceOptions options = {},
            std::string *error = nullptr); // -1 on failure
    Instance &instance(int i) { return *m_nodes[static_cast<size_t>(i)].instance; }
    const std::string &name(int i) const { return m_nodes[static_cast<size_t>(i)].name; }
    int size() const { return static_cast<int>(m_nodes.size()); }
    int Find(const std::string &name) const;

    // Before Open.  Instances run in the order they were added.  A wire
    // from an instance to itself or to one added before it closes a cycle:
    // it is delayed by one block (its samples and statuses arrive one block
    // later), as modular hosts do.  Several wires and sources into one
    // sample input are summed.  An enum, bool or int output wired to a
    // sample input carries its value in volts.  Every reader has its own
    // samples: an input whose source is also read elsewhere (by another
    // input, or by the host as a recorded output) gets a copy of them before
    // its instance runs, so a module that writes into its input buffer
    // changes nothing another reader sees; a source read once is shared.
    void Connect(int src, int src_pin, int dst, int dst_pin, WireOptions options = {});
    void SetConstant(int inst, int pin, float value);
    // `statuses`: the input's status from each clock on, when the signal
    // holds still in places (first at clock 0); empty: streaming throughout.
    void SetSignal(int inst, int pin, SignalFn signal,
                   std::vector<std::pair<uint32_t, int32_t>> statuses = {});
    // The host's sample clock when the patch starts (before Open).  Every
    // clock the patch is given (events, steps, tempo changes, the signals'
    // clock) counts from the start; the instances see start + that.
    void SetStartClock(uint32_t clock) { m_start = m_clock = clock; }
    void SetValue(int inst, int pin, int32_t value); // enum/bool/int initial value
    void SetFileName(int inst, int pin, const std::string &path);
    void MarkConnected(int inst, int pin); // an output read by the host (recorded)
    void EnableTransport(const Transport &t);
    // A held sample input steps to `value` (stream units) at `clock`.
    void ScheduleConstant(int inst, int pin, float value, uint32_t clock);

    // Live play.  The time info of every block is copied from *external
    // (updated by the caller between blocks) instead of the patch's own
    // transport.
    void FollowTime(const WBTimeInfo *external);
    // After Open: gives every host-held sample input a constant to change
    // and the instances' queues room, so that changes while playing
    // allocate nothing.
    void PrepareLive(size_t queue_capacity = 1024);
    // Changes a held sample input (stream units) or an enum, bool or int
    // input from the next block's first sample, as the pin-status event a
    // host sends.  False when a wire or a signal drives the input.
    bool ChangeHeld(int inst, int pin, float value) WB_NONBLOCKING;
    bool ChangeValue(int inst, int pin, int32_t value) WB_NONBLOCKING;

    // Opens every instance in order and queues the initial status of every
    // host-driven input at clock 0.
    void Open();
    // Schedules a value change of an enum/bool/int input.
    void ScheduleValue(int inst, int pin, int32_t value, uint32_t clock);
    // Runs whole blocks (the last one may be shorter), `after_block` after
    // each.  Live play's form: nonblocking throughout, the hook too.
    using BlockHook = void (*)(void *context, int32_t n) WB_NONBLOCKING;
    void Run(int64_t samples, BlockHook after_block, void *context) WB_NONBLOCKING;
    void Run(int64_t samples, const std::function<void(int32_t n)> &after_block = {});
    uint32_t clock() const WB_NONBLOCKING { return m_clock - m_start; } // samples since the start
    // Measure each instance's process calls (Instance::cpu_seconds): off,
    // no instance reads the clock.  The sources are timed in any case
    // (source_seconds: two clock reads a block, none in a patch without).
    void SetTiming(bool on);
    // Time spent filling the sources' buffers, over every Run.
    double source_seconds() const { return m_source_seconds; }
    const WBTimeInfo &time_info() const { return m_time; }
    // The instance being opened or run (-1 between them), for a fault
    // handler to name.
    const std::atomic<int> &running() const { return m_running; }

    struct WireInfo {
        int src, src_pin, dst, dst_pin;
        bool delayed;
    };
    // After Open: every wire, with whether it was delayed.
    std::vector<WireInfo> wires() const;

private:
    struct Wire {
        int src, src_pin, dst, dst_pin;
        WireOptions options;
        bool delayed = false;
        bool value_to_sample = false; // an enum/bool/int output into a sample input
        bool streaming = false;       // the last status its source reported
    };
    struct Source {
        int inst, pin;
        SignalFn signal; // empty: constant
        float constant;
        std::vector<std::pair<uint32_t, float>> steps; // scheduled constants
        std::vector<float> scratch;                    // when summed into a mix
        std::vector<std::pair<uint32_t, int32_t>>
            statuses; // a signal's, when not streaming throughout
    };
    // A sample input fed by more than one term, or through a delayed or
    // scaled wire: the host sums its terms into the pin's own buffer just
    // before the instance runs.
    struct Mix {
        int inst, pin;
        std::vector<int> wires, sources;
    };
    struct Node {
        std::string name;
        std::unique_ptr<Instance> instance;
        std::vector<int> mixes;     // inputs summed before it runs
        std::vector<int> copies;    // wires whose samples it gets a copy of (a shared source)
        std::vector<int> out_wires; // wires whose source it is
        bool feeds = false;         // mixes or copies to make first
    };
    // How an input is driven: by a wire, by a streaming signal, and the
    // one source whose statuses it takes (when it has them and is alone).
    struct InputDrive {
        bool wired = false, streaming = false;
        const Source *own = nullptr;
    };
    void MarkDelayedWires();
    void SumMixedInputs();
    Mix TermsOf(int inst, int pin, bool *plain) const;
    void AddMix(Mix m);
    void OpenInstances();
    bool Wired(int inst, int pin) const WB_NONBLOCKING;
    InputDrive DriveOf(int inst, int pin) const;
    void QueueFirstStatuses();
    void QueueScheduled();
    void Route(int src, const StatusReport &r) WB_NONBLOCKING;
    static void RouteFrom(void *patch, int src, const StatusReport &r) WB_NONBLOCKING;
    void UpdateTransport(int32_t n) WB_NONBLOCKING;
    Source &ConstantSource(int inst, int pin);
    void AddSource(Source s);
    void FillSource(Source &s, float *buffer, int32_t n) WB_NONBLOCKING;
    void RunMix(const Mix &m, int32_t n) WB_NONBLOCKING;
    void FillSources(int32_t n) WB_NONBLOCKING;
    void FeedNode(const Node &node, int32_t n) WB_NONBLOCKING;
    void RunBlock(int32_t n) WB_NONBLOCKING;
    bool MixStreaming(const Mix &m) const WB_NONBLOCKING;

    float m_sample_rate;
    int32_t m_block_size;
    std::vector<Node> m_nodes;
    std::vector<Wire> m_wires;
    std::vector<Source> m_sources;
    // The sources a block must fill (a signal, scheduled steps, or a mix's
    // scratch): a constant's buffer holds its value once set, so it is
    // never walked.  Rebuilt when a source changes kind, in room for every
    // source (made as each is added).
    std::vector<int> m_live_sources;
    size_t m_live_count = 0;
    bool m_live_dirty = true;
    std::vector<Mix> m_mixes;
    std::vector<int> m_mix_of_wire;              // mix index per wire, -1 if none
    std::vector<std::pair<int, int>> m_recorded; // outputs the host reads (MarkConnected)
    void CopyFannedOut();
    struct Scheduled {
        int inst, pin;
        int32_t value;
        uint32_t clock;
    };
    std::vector<Scheduled> m_scheduled; // value changes given before Open
    bool m_open = false;
    bool m_transport_on = false;
    Transport m_transport;
    WBTimeInfo m_time{};
    double m_song_samples = 0.0;    // transport position, advancing while playing
    double m_segment_ppq = 0.0;     // position where the current tempo began
    double m_segment_samples = 0.0; // m_song_samples there
    double m_tempo = 120.0;
    size_t m_next_tempo = 0;
    uint32_t m_clock = 0;
    double m_source_seconds = 0.0;
    double m_tick_seconds; // TickSeconds(), read when made (its first read measures)
    bool m_timing = false;
    uint32_t m_start = 0;
    const WBTimeInfo *m_external_time = nullptr;
    std::atomic<int> m_running{-1};
};

} // namespace wb::host
