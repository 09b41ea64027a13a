// The project's host: loads plug-ins of either interface the way a real host
// does and drives them sample-exactly.
//
//  Library   one loaded shared library (dlopen), its entry points and kind.
//  Instance  one module instance: owns its pin buffers, answers every host
//            operation, keeps a time-ordered queue of pin-status changes and
//            runs blocks split at their clocks (two-entry) or hands them over
//            ahead with MD_ADD_EVENT (main-entry).  It records every host
//            call with its sample clock so tests can assert on them.
//  Patch     several instances, wires from outputs to inputs, host-side
//            signal sources and a transport; output statuses become events
//            at every connected input at the clock the module gave.
#pragma once

#include "wb_abi.h"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wb::host {

enum class Interface { TwoEntry, MainEntry };

struct PinDecl {
    int32_t index = 0; // host index
    std::string name;
    int32_t direction = DR_IN;
    int32_t datatype = DT_FSAMPLE;
    bool has_default = false, has_list = false;
    std::string default_value; // as declared, e.g. "10.00"
    std::string list_text;
    uint32_t flags = 0;
    void *variable = nullptr;
};

struct ModuleInfo {
    std::string name, id, about;
    int64_t sdk_version = 0;
    std::vector<PinDecl> pins;
};

class Library {
public:
    // Answers null and sets *error when the file cannot be loaded or exports
    // neither interface.
    static std::unique_ptr<Library> Load(const std::string &path, std::string *error);
    ~Library();
    Library(const Library &) = delete;
    Library &operator=(const Library &) = delete;

    Interface kind() const { return m_kind; }
    const std::string &path() const { return m_path; }
    // Name, id, about text and pin table, read through the ABI from a
    // temporary instance.
    bool Describe(ModuleInfo *info, std::string *error);

    WBGetModulePropertiesFn get_module_properties = nullptr;
    WBMakeModuleFn make_module = nullptr;
    WBMainFn main_entry = nullptr;

private:
    Library() = default;
    void *m_handle = nullptr;
    Interface m_kind = Interface::TwoEntry;
    std::string m_path;
};

struct HostCall {
    uint32_t clock;
    int32_t opcode;
    int32_t index;
    intptr_t value;
    intptr_t pointer;
    bool in_process; // made from inside a process call
};

struct StatusReport {
    uint32_t clock; // the clock the module gave (pointer argument)
    int32_t pin;
    int32_t status;
    // Enum, bool and int outputs: the variable's value at the report, which
    // is what connected inputs receive.
    bool has_value = false;
    int32_t value = 0;
    bool operator==(const StatusReport &) const = default;
};

struct InstanceOptions {
    float sample_rate = 44100.0f;
    int32_t block_size = 1024;
    int32_t extra_pins = 0; // host pins beyond the declarations
    int32_t pin_count = -1; // exact host pin count; -1: declarations + extra_pins
    bool record = true;     // keep the call log (off in benchmarks)
    bool log_calls = true;  // with record: every host call too, not only statuses and sleeps
    // A host may ignore HC_SLEEP and go on calling; a module's outputs must
    // not tell the difference.
    bool honour_sleep = true;
    // Non-zero: every block is also cut into process calls at random
    // offsets (seeded), as a host may; outputs must not tell the difference.
    uint32_t cut_seed = 0;
};

// True on a thread while a module's process function runs there, false
// again while it calls the host: lets a tool see what process functions
// themselves do (allocate, lock, make system calls).
inline thread_local bool in_module_process = false;

class Instance {
public:
    static std::unique_ptr<Instance> Create(Library &library, const InstanceOptions &options,
                                            std::string *error);
    ~Instance(); // MD_CLOSE
    Instance(const Instance &) = delete;
    Instance &operator=(const Instance &) = delete;

    Interface kind() const { return m_kind; }
    const std::vector<PinDecl> &declarations() const { return m_decls; }
    int32_t pin_count() const { return static_cast<int32_t>(m_pins.size()); }
    int32_t block_size() const { return m_options.block_size; }
    float sample_rate() const { return m_options.sample_rate; }
    int PinIndex(const std::string &name) const; // -1 if none
    int32_t PinType(int pin) const;

    // MD_SET_SAMPLE_RATE, MD_SET_BLOCK_SIZE, MD_OPEN.
    void Open();
    bool opened() const { return m_opened; }

    // Host-side pin state.
    float *buffer(int pin);
    void AliasBuffer(int pin, float *buffer); // a wired input reads the source's buffer
    void SetValue(int pin, int32_t value);    // enum/bool/int value, written now
    int32_t Value(int pin) const;
    void SetFileName(int pin, const std::string &name);
    void SetConnected(int pin, bool connected);
    void SetTimeInfo(const WBTimeInfo *info) { m_time_info = info; }
    // An enum, bool or int output whose value the host also keeps as a
    // sample stream (value in volts, so value / 10 in the stream) in the
    // pin's buffer, stepping at the clock of each report; for recording it
    // or wiring it to a sample input.
    void StreamValueOutput(int pin);

    // Queues a pin-status change at `clock`; a value, when given, is written
    // into the pin's variable (two-entry) or carried by the event
    // (main-entry) at that clock.
    void QueueStatus(int pin, int32_t status, uint32_t clock);
    void QueueValue(int pin, int32_t value, uint32_t clock, int32_t status = PS_CHANGED);
    bool has_pending() const { return !m_queue.empty(); }
    void ReserveQueue(size_t n) {
        m_queue.reserve(n);
        m_delivered.reserve(n);
    }
    // Played live: the host's answers to the module must not block either
    // (the realtime sanitizer checks them; offline they may log and grow).
    void SetLive() { m_live = true; }

    // Runs n samples (n <= block size) from the current clock, buffers from
    // index 0.  Two-entry: pieces split at queued clocks; main-entry: events
    // handed over with MD_ADD_EVENT, then one process call.  A sleeping
    // instance gets no process calls until a status event reaches it.
    void Run(int32_t n);
    // Asleep, its outputs already holding their value over the whole
    // buffer, and nothing due before the block's end: the block can be
    // passed over without touching the instance (SkipBlock).
    bool Idle(int32_t n) const {
        return asleep && m_outputs_held &&
               (m_queue.empty() || static_cast<int32_t>(m_queue.front().clock -
                                                        (m_clock + static_cast<uint32_t>(n))) >= 0);
    }
    void SkipBlock(int32_t n) {
        m_clock += static_cast<uint32_t>(n);
        ++run_blocks;
        ++slept_blocks;
    }

    // Raw access for tests.
    intptr_t Dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0,
                      void *pointer = nullptr, float opt = 0.0f);
    void ProcessPiece(int32_t offset, int32_t count); // at the current clock
    void SendEvent(WBEvent event);                    // two-entry, at event.time_stamp
    void SetClock(uint32_t clock) { m_clock = clock; }
    // The clock of the first sample of the buffers, as a block's Run sets it.
    void SetBlockStart(uint32_t clock) { m_block_start = clock; }
    uint32_t clock() const { return m_clock; }
    void *record() const { return m_record; }
    void *object() const;
    WBProcessFunction current_process_function() const { return m_process; }

    // What the module did.
    std::vector<HostCall> calls;
    std::vector<StatusReport> statuses;
    std::vector<uint32_t> sleeps; // clock of every HC_SLEEP
    bool asleep = false;
    int64_t process_calls = 0;
    int64_t slept_blocks = 0; // Run calls skipped while asleep
    int64_t run_blocks = 0;
    // Time each process call into cpu_seconds (two clock reads a call):
    // the module's own time, none of the host's (events, mixing) in it.
    bool time_process = false;
    double cpu_seconds = 0.0; // time spent in process calls, with time_process on
    std::function<void(const StatusReport &)> on_status;
    void ClearLog();
    int CountCalls(int32_t opcode) const;

    // Host callback entry (public for the C trampoline).
    intptr_t OnHostCall(int32_t opcode, int32_t index, intptr_t value, void *pointer, float opt);

private:
    Instance() = default;
    struct Pending {
        uint32_t clock;
        int32_t pin;
        int32_t status;
        bool has_value;
        int32_t value;
    };
    // Samples of room before and after each pin buffer the host owns.
    static constexpr size_t kBufferSlack = 16;
    struct PinState {
        std::vector<float> own; // the buffer with its slack on both sides
        float *home() { return own.data() + kBufferSlack; }
        float *buffer = nullptr;
        int32_t value = 0;
        bool connected = false;
        std::string file_name;
        float last = 0.0f; // output: last sample of the previous block
        bool stream_value = false;
        int32_t streamed = 0;                              // the value at the end of the last block
        std::vector<std::pair<uint32_t, int32_t>> changes; // this block's reports
    };
    void HoldOutputs(uint32_t from, uint32_t to);
    void KeepLastOutputs(int32_t n);
    void EndBlockOutputs(int32_t n);
    void FillValueOutputs(uint32_t start, int32_t n);
    int32_t ReadVariable(int pin, bool *ok) const;
    void WriteVariable(int pin);
    void Deliver(const Pending &p, uint32_t at);
    void DrainDue(uint32_t pos);
    void Send(WBEvent &event); // in place: a copy of a just-built event waits on its stores
    void RunTwoEntry(int32_t n);
    void RunMainEntry(int32_t n);

    Library *m_library = nullptr;
    Interface m_kind = Interface::TwoEntry;
    InstanceOptions m_options;
    void *m_record = nullptr;
    WBProcessFunction m_process = nullptr; // as last announced by the module
    std::vector<PinDecl> m_decls;
    std::vector<PinState> m_pins;
    // Sorted by clock (by distance, so across the wrap), stable; taken from
    // the front without moving the rest.  The taken front is given back
    // before the vector would grow, so the queue's room follows what is
    // pending, never what has passed: a queue that is never empty (a
    // feedback wire keeps a change one block ahead) stays as small as one
    // that empties.
    class PendingQueue {
    public:
        bool empty() const { return m_head == m_items.size(); }
        const Pending &front() const { return m_items[m_head]; }
        void pop_front() {
            if (++m_head == m_items.size()) m_items.clear(), m_head = 0;
        }
        void reserve(size_t n) { m_items.reserve(n); }
        size_t capacity() const { return m_items.capacity(); }
        void insert(const Pending &p) {
            // At least a quarter taken: moving the rest down costs no more
            // than the inserts that filled the room.
            if (m_items.size() == m_items.capacity() && m_head > 0 &&
                4 * m_head >= m_items.size()) {
                m_items.erase(m_items.begin(),
                              m_items.begin() + static_cast<std::ptrdiff_t>(m_head));
                m_head = 0;
            }
            const auto first = m_items.begin() + static_cast<std::ptrdiff_t>(m_head);
            if (first == m_items.end() ||
                static_cast<int32_t>(p.clock - m_items.back().clock) >= 0) {
                m_items.push_back(p);
                return;
            }
            m_items.insert(std::upper_bound(first, m_items.end(), p.clock,
                                            [](uint32_t c, const Pending &q) {
                                                return static_cast<int32_t>(c - q.clock) < 0;
                                            }),
                           p);
        }

    private:
        std::vector<Pending> m_items;
        size_t m_head = 0;
    };
    PendingQueue m_queue;
    std::vector<Pending> m_delivered; // in the current drain
    const WBTimeInfo *m_time_info = nullptr;
    WBTimeInfo m_call_time{}; // the record moved on to a call inside a block
    const WBTimeInfo *CallTime();
    uint32_t m_clock = 0;
    uint32_t m_block_start = 0;
    bool m_in_process = false;
    bool m_opened = false;
    bool m_live = false;
    bool m_outputs_held =
        false; // asleep through a whole block: every output buffer holds one value
    // The sample outputs' last samples (PinState::last) are read only when
    // a sleeping instance holds them, so an awake one leaves them in its
    // buffers: 0 kept, else the length of the block they end.
    int32_t m_last_pending = 0;
    std::vector<int> m_stream_values; // value outputs streamed as samples
    uint32_t m_cut_state = 0;         // cut_seed's generator
    int32_t RandomCut(int32_t left);
};

// The items of an enum pin's list text: "A,B,C" numbers them 0, 1, 2; a
// first item "N=text" numbers them from N.
std::vector<std::pair<int32_t, std::string>> EnumItems(const std::string &list_text);

// Reads the declarations through MD_GET_PIN_PROPERTIES (stops at the first
// index answered 0, or after `limit`).
std::vector<PinDecl> ReadPinTable(WBDispatcher dispatcher, void *record, int limit = 4096);

// ------------------------------------------------------------------ patch

// A host-side signal source: fills buffer[0..n) for samples starting at clock.
using SignalFn = std::function<void(float *buffer, int32_t n, uint32_t clock)>;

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
    bool ChangeHeld(int inst, int pin, float value);
    bool ChangeValue(int inst, int pin, int32_t value);

    // Opens every instance in order and queues the initial status of every
    // host-driven input at clock 0.
    void Open();
    // Schedules a value change of an enum/bool/int input.
    void ScheduleValue(int inst, int pin, int32_t value, uint32_t clock);
    // Runs whole blocks (the last one may be shorter).
    void Run(int64_t samples, const std::function<void(int32_t n)> &after_block = {});
    uint32_t clock() const { return m_clock - m_start; } // samples since the start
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
    };
    void Route(int src, const StatusReport &r);
    void UpdateTransport(int32_t n);
    Source &ConstantSource(int inst, int pin);
    void FillSource(Source &s, float *buffer, int32_t n);
    void RunMix(const Mix &m, int32_t n);
    void FillSources(int32_t n);
    bool PassOver(Node &node, int32_t n);
    void RunNode(Node &node, int32_t n);
    void RunBlock(int32_t n);
    bool MixStreaming(const Mix &m) const;

    float m_sample_rate;
    int32_t m_block_size;
    std::vector<Node> m_nodes;
    std::vector<Wire> m_wires;
    std::vector<Source> m_sources;
    // The sources a block must fill (a signal, scheduled steps, or a mix's
    // scratch): a constant's buffer holds its value once set, so it is
    // never walked.  Rebuilt when a source changes kind.
    std::vector<int> m_live_sources;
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
    bool m_timing = false;
    uint32_t m_start = 0;
    const WBTimeInfo *m_external_time = nullptr;
    std::atomic<int> m_running{-1};
};

} // namespace wb::host
