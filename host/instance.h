// One module instance, driven the way a real host drives it.
//
//  Instance  owns its pin buffers, answers every host operation, keeps a
//            time-ordered queue of pin-status changes and runs blocks split
//            at their clocks (two-entry) or hands them over ahead with
//            MD_ADD_EVENT (main-entry).  It records every host call with its
//            sample clock so tests can assert on them.
#pragma once

#include "library.h"
#include "wb_realtime.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86))
#include <intrin.h>
#elif defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#else
#include <chrono>
#endif

namespace wb::host {

// The clock process calls are timed by: the processor's time-stamp counter
// where there is one (a few ns to read, where the system's clock takes tens,
// and a call of a cheap module takes about as long), else the steady clock.
inline uint64_t TickNow() WB_NONBLOCKING {
#if defined(_MSC_VER) && (defined(_M_X64) || defined(_M_IX86)) || defined(__x86_64__) ||           \
    defined(__i386__)
    return __rdtsc();
#else
    return static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
#endif
}
// One tick in seconds, measured against the steady clock over 2 ms the
// first time it is asked for.
double MeasureTick();
inline double TickSeconds() {
    static const double seconds = MeasureTick();
    return seconds;
}

// A library's name, id, about text and pin table, read through the ABI from
// a temporary instance.
bool Describe(Library &library, ModuleInfo *info, std::string *error);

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

// The live path's reads and writes of that flag.  The analysis takes every
// thread-local access as blocking (a library loaded at run time may get its
// block on first use); in wbhost, which links the host in, it is a load or
// store at the thread pointer.
WB_EFFECTS_OFF
inline bool InModuleProcess() WB_NONBLOCKING { return in_module_process; }
inline void SetInModuleProcess(bool on) WB_NONBLOCKING { in_module_process = on; }
WB_EFFECTS_ON

// The module's own entry points, reached through its record's function
// pointers, which carry no effects: each call alone here, trusted.  The
// module's code is proven by its framework's annotations and checked at
// run time by the realtime sanitizer.
namespace rt_module {
WB_EFFECTS_OFF
// A two-entry process call.
inline void Process(WBProcessFunction f, void *object, int32_t offset,
                    int32_t count) WB_NONBLOCKING {
    f(object, offset, count);
}
// A main-entry process call.
inline void ProcessV1(WBProcessV1 f, void *record, int32_t start, int32_t count) WB_NONBLOCKING {
    f(record, start, count);
}
// A two-entry event.
inline void Event(WBEventFunction f, void *object, WBEvent *event) WB_NONBLOCKING {
    f(object, event);
}
// A dispatcher opcode the module answers on the audio thread
// (MD_ADD_EVENT, MD_RESYNC_EVENTS).
inline intptr_t Dispatch(WBDispatcher d, void *record, int32_t opcode,
                         void *pointer) WB_NONBLOCKING {
    return d(record, opcode, 0, 0, pointer, 0.0f);
}
WB_EFFECTS_ON
} // namespace rt_module

// Where a log or a list the live path writes must grow: free offline; live,
// where its room was made at PrepareLive, a blocking call the design makes
// on the audio thread only past that room.
#define WB_HOST_GROW(live, site, ...)                                                              \
    do {                                                                                           \
        if (live)                                                                                  \
            WB_BLOCKING_ON_AUDIO_THREAD(site, __VA_ARGS__);                                        \
        else                                                                                       \
            WB_NOT_LIVE(__VA_ARGS__);                                                              \
    } while (0)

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
    float *buffer(int pin) WB_NONBLOCKING;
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
    void QueueStatus(int pin, int32_t status, uint32_t clock) WB_NONBLOCKING;
    void QueueValue(int pin, int32_t value, uint32_t clock,
                    int32_t status = PS_CHANGED) WB_NONBLOCKING;
    // A report from an input's one source supersedes what that source said
    // before about later clocks: it holds from its clock on.
    void Supersede(int pin, uint32_t clock) WB_NONBLOCKING { m_queue.DropAfter(pin, clock); }
    bool has_pending() const { return !m_queue.empty(); }
    void ReserveQueue(size_t n) { m_queue.reserve(n); }
    // Played live: the host's answers to the module must not block either
    // (the realtime sanitizer checks them; offline they may log and grow).
    void SetLive() { m_live = m_queue.live = true; }

    // Runs n samples (n <= block size) from the current clock, buffers from
    // index 0.  Two-entry: pieces split at queued clocks; main-entry: events
    // handed over with MD_ADD_EVENT, then one process call.  A sleeping
    // instance gets no process calls until a status event reaches it.
    void Run(int32_t n) WB_NONBLOCKING {
        // Awake with nothing due in the block: one call, none of the
        // piece loop's bookkeeping.
        if (m_plain && n > 0 && n <= m_options.block_size && !asleep &&
            (m_queue.empty() || static_cast<int32_t>(m_queue.front().clock -
                                                     (m_clock + static_cast<uint32_t>(n))) >= 0)) {
            RunWhole(n);
            return;
        }
        RunPieces(n);
    }
    // Asleep, its outputs already holding their value over the whole
    // buffer, and nothing due before the block's end: the block can be
    // passed over without touching the instance (SkipBlock).
    bool Idle(int32_t n) const WB_NONBLOCKING {
        return asleep && m_outputs_held &&
               (m_queue.empty() || static_cast<int32_t>(m_queue.front().clock -
                                                        (m_clock + static_cast<uint32_t>(n))) >= 0);
    }
    void SkipBlock(int32_t n) WB_NONBLOCKING {
        m_clock += static_cast<uint32_t>(n);
        ++run_blocks;
        ++slept_blocks;
    }

    // Raw access for tests.
    intptr_t Dispatch(int32_t opcode, int32_t index = 0, intptr_t value = 0,
                      void *pointer = nullptr, float opt = 0.0f);
    void ProcessPiece(int32_t offset, int32_t count); // at the current clock
    void SendEvent(WBEvent event);                    // two-entry, at event.time_stamp
    void SetClock(uint32_t clock) WB_NONBLOCKING { m_clock = clock; }
    // The clock of the first sample of the buffers, as a block's Run sets it.
    void SetBlockStart(uint32_t clock) { m_block_start = clock; }
    uint32_t clock() const WB_NONBLOCKING { return m_clock; }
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
    // An observer of every report (a test's; not called live).  A patch
    // routes them through RouteStatuses instead.
    std::function<void(const StatusReport &)> on_status;
    using StatusRoute = void (*)(void *context, int tag, const StatusReport &r) WB_NONBLOCKING;
    void RouteStatuses(StatusRoute route, void *context, int tag) {
        m_route = route;
        m_route_context = context;
        m_route_tag = tag;
    }
    void ClearLog();
    int CountCalls(int32_t opcode) const;

    // The sample clock, asked for at every event and report, and the time
    // record at a block's start, asked for every block, answered without
    // the rest of a host call where no log keeps the call.
    bool AnswerAtOnce(int32_t opcode, intptr_t *answer) const WB_NONBLOCKING {
        if (m_options.record && m_options.log_calls) return false;
        if (opcode == HC_GET_SAMPLE_CLOCK) {
            *answer = static_cast<intptr_t>(m_clock);
            return true;
        }
        if (opcode == HC_GET_TIME_INFO && m_clock == m_block_start) {
            *answer = reinterpret_cast<intptr_t>(m_time_info);
            return true;
        }
        return false;
    }
    // Host callback entry (public for the C trampoline).
    intptr_t OnHostCall(int32_t opcode, int32_t index, intptr_t value, void *pointer,
                        float opt) WB_NONBLOCKING;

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
        std::vector<std::pair<uint32_t, int32_t>> changes; // room for this block's reports
        size_t change_count = 0;                           // how many it has
    };
    void HoldOutputs(uint32_t from, uint32_t to) WB_NONBLOCKING;
    void KeepLastOutputs(int32_t n) WB_NONBLOCKING;
    void EndBlockOutputs(int32_t n) WB_NONBLOCKING;
    void FillValueOutputs(uint32_t start, int32_t n) WB_NONBLOCKING;
    int32_t ReadVariable(int pin, bool *ok) const WB_NONBLOCKING;
    void WriteVariable(int pin) WB_NONBLOCKING;
    void Deliver(const Pending &p, uint32_t at) WB_NONBLOCKING;
    void DrainDue(uint32_t pos) WB_NONBLOCKING;
    // In place: a copy of a just-built event waits on its stores.
    void Send(WBEvent &event) WB_NONBLOCKING;
    // An opcode the module answers on the audio thread.
    intptr_t DispatchLive(int32_t opcode, void *pointer) WB_NONBLOCKING;
    void RunPieces(int32_t n) WB_NONBLOCKING;
    void RunWhole(int32_t n) WB_NONBLOCKING {
        m_block_start = m_clock;
        ++run_blocks;
        ++process_calls;
        m_in_process = true;
        SetInModuleProcess(true);
        if (time_process) {
            const uint64_t t0 = TickNow();
            rt_module::Process(m_process, m_object, 0, n);
            cpu_seconds += static_cast<double>(TickNow() - t0) * m_tick_seconds;
        } else {
            rt_module::Process(m_process, m_object, 0, n);
        }
        SetInModuleProcess(false);
        m_in_process = false;
        m_clock += static_cast<uint32_t>(n);
        m_outputs_held = false;
        if (asleep)
            KeepLastOutputs(n);
        else
            m_last_pending = n;
    }
    bool MakeRecord(Library &library);
    void MakePins(size_t count);
    void SetInitialValues();
    template <bool kTimed>
    void Process(int32_t offset, int32_t count) WB_NONBLOCKING;
    template <bool kTimed>
    void RunTwoEntry(int32_t n) WB_NONBLOCKING;
    template <bool kTimed>
    void RunMainEntry(int32_t n) WB_NONBLOCKING;
    bool HandOverDue(uint32_t start, uint32_t end) WB_NONBLOCKING;
    void FinishBlock(uint32_t start, int32_t n, bool processed) WB_NONBLOCKING;
    void ReportStatus(int32_t index, intptr_t value, void *pointer) WB_NONBLOCKING;
    void Sleep() WB_NONBLOCKING;
    void CopyFileName(int32_t index, intptr_t size, void *pointer) const WB_NONBLOCKING;

    Library *m_library = nullptr;
    Interface m_kind = Interface::TwoEntry;
    InstanceOptions m_options;
    void *m_record = nullptr;
    WBProcessFunction m_process = nullptr; // as last announced by the module
    // Two-entry, made, not cut at random and streaming no value outputs:
    // an awake block with nothing due is one call (RunWhole).
    bool m_plain = false;
    void *m_object = nullptr; // the two-entry module object
    std::vector<PinDecl> m_decls;
    std::vector<PinState> m_pins;
    // Sorted by clock (by distance, so across the wrap), stable; taken from
    // the front without moving the rest.  The taken front is given back
    // before the room would grow, so the queue's room follows what is
    // pending, never what has passed: a queue that is never empty (a
    // feedback wire keeps a change one block ahead) stays as small as one
    // that empties.  Its room is storage of a fixed size, grown only when
    // full (WB_HOST_GROW), so that the live path never allocates.
    class PendingQueue {
    public:
        bool empty() const WB_NONBLOCKING { return m_head == m_size; }
        const Pending &front() const WB_NONBLOCKING { return m_items[m_head]; }
        void pop_front() WB_NONBLOCKING {
            if (++m_head == m_size) m_size = 0, m_head = 0;
        }
        void reserve(size_t n) {
            if (n > m_items.size()) m_items.resize(n);
        }
        size_t capacity() const { return m_items.size(); }
        // Drops what is pending for `pin` after `clock`, keeping the order.
        void DropAfter(int pin, uint32_t clock) WB_NONBLOCKING {
            Pending *first = m_items.data() + m_head, *end = m_items.data() + m_size;
            end = std::remove_if(first, end, [&](const Pending &q) {
                return q.pin == pin && static_cast<int32_t>(q.clock - clock) > 0;
            });
            m_size = static_cast<size_t>(end - m_items.data());
            if (empty()) m_size = 0, m_head = 0;
        }
        void insert(const Pending &p) WB_NONBLOCKING {
            // At least a quarter taken: moving the rest down costs no more
            // than the inserts that filled the room.
            if (m_size == m_items.size() && m_head > 0 && 4 * m_head >= m_size) {
                std::copy(m_items.data() + m_head, m_items.data() + m_size, m_items.data());
                m_size -= m_head;
                m_head = 0;
            }
            if (m_size == m_items.size())
                WB_HOST_GROW(live, "host: a change queue past its room", Grow());
            Pending *first = m_items.data() + m_head, *end = m_items.data() + m_size;
            Pending *at = end;
            if (first != end && static_cast<int32_t>(p.clock - end[-1].clock) < 0)
                at = std::upper_bound(first, end, p.clock, [](uint32_t c, const Pending &q) {
                    return static_cast<int32_t>(c - q.clock) < 0;
                });
            std::copy_backward(at, end, end + 1);
            *at = p;
            ++m_size;
        }
        bool live = false; // played live: growing is a blocking call

    private:
        void Grow() { m_items.resize(std::max<size_t>(16, 2 * m_items.size())); }
        std::vector<Pending> m_items; // the room; [m_head, m_size) pending
        size_t m_head = 0, m_size = 0;
    };
    PendingQueue m_queue;
    // The changes of the current drain, room for as many as a drain
    // delivers (made with the pins).
    std::vector<Pending> m_delivered;
    size_t m_delivered_count = 0;
    size_t DrainLimit() const WB_NONBLOCKING { return 4 * m_pins.size() + 64; }
    const WBTimeInfo *m_time_info = nullptr;
    const WBTimeInfo *CallTime() WB_NONBLOCKING;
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
    WBTimeInfo m_call_time{};         // the record moved on to a call inside a block (kept apart
                                      // from what every block reads)
    double m_tick_seconds = 0.0;      // TickSeconds(), read when made (its first read measures)
    StatusRoute m_route = nullptr;
    void *m_route_context = nullptr;
    int m_route_tag = 0;
    void UpdatePlain() {
        m_plain = m_record && m_kind == Interface::TwoEntry && m_options.cut_seed == 0 &&
                  m_stream_values.empty();
    }
    int32_t RandomCut(int32_t left) WB_NONBLOCKING;
};

} // namespace wb::host
