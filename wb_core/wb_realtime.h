// Real-time annotations for what a host calls on its audio thread.
//
// WB_NONBLOCKING marks such an entry (a process function, the event entry,
// a dispatcher opcode that runs there).  Under a compiler with function
// effects (clang 20 on), -Wfunction-effects proves that nothing it calls
// may allocate, lock, throw or call code not known to be nonblocking, and
// the realtime sanitizer (-fsanitize=realtime) reports at run time every
// blocking call made inside it.  Elsewhere (g++, mingw, MSVC) it is empty.
//
// WB_BLOCKING marks a function that blocks by design; the sanitizer
// reports it when called on the audio thread.  Where the design itself
// does such work there, the call is written inside
// WB_BLOCKING_ON_AUDIO_THREAD(site, statement): the analysis and the
// sanitizer let exactly that statement through, and under the sanitizer
// the worst time it took is kept per site (WB_RTSAN_EXEMPT_LOG names a
// file that gets a line per site at exit).
//
// WB_NOT_LIVE(statement) marks what a host does only while it is not
// playing live (a render's call log, a queue grown past the room live play
// made it), written where its live flag was just tested: the analysis and
// the sanitizer let exactly that statement through, and count nothing.
#pragma once

#if defined(__clang__) && defined(__has_cpp_attribute)
#if __has_cpp_attribute(clang::nonblocking)
#define WB_NONBLOCKING [[clang::nonblocking]]
#define WB_BLOCKING [[clang::blocking]]
#define WB_EFFECTS_OFF                                                                             \
    _Pragma("clang diagnostic push") _Pragma("clang diagnostic ignored \"-Wfunction-effects\"")
#define WB_EFFECTS_ON _Pragma("clang diagnostic pop")
#endif
#endif
#ifndef WB_NONBLOCKING
#define WB_NONBLOCKING
#define WB_BLOCKING
#define WB_EFFECTS_OFF
#define WB_EFFECTS_ON
#endif

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define WB_RTSAN 1
#endif
#endif

#ifdef WB_RTSAN
#include <sanitizer/rtsan_interface.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace wb::rt {

// One exempted call site: how often it ran and its slowest run.
struct ExemptSite {
    const char *name;
    std::atomic<long long> calls{0}, worst_ns{0};
    ~ExemptSite() {
        const char *log = std::getenv("WB_RTSAN_EXEMPT_LOG");
        if (!log || !*log || calls.load() == 0) return;
        if (std::FILE *f = std::fopen(log, "a")) {
            std::fprintf(f, "%s %lld %lld\n", name, calls.load(), worst_ns.load());
            std::fclose(f);
        }
    }
};

inline long long NowNs() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec;
}

// Times the statement it guards and keeps the site's worst.
class ExemptTimer {
public:
    explicit ExemptTimer(ExemptSite &site) : m_site(site), m_start(NowNs()) {}
    ~ExemptTimer() {
        const long long took = NowNs() - m_start;
        m_site.calls.fetch_add(1, std::memory_order_relaxed);
        long long worst = m_site.worst_ns.load(std::memory_order_relaxed);
        while (took > worst && !m_site.worst_ns.compare_exchange_weak(worst, took)) {}
    }
    ExemptTimer(const ExemptTimer &) = delete;
    ExemptTimer &operator=(const ExemptTimer &) = delete;

private:
    ExemptSite &m_site;
    long long m_start;
};

// While it lives, and when `allowed`, blocking calls on this thread are
// not reported: a host that is not live (a render, a test) answers module
// calls however it likes, and the sanitizer then checks the module's own
// code only.
class AllowBlockingIf {
public:
    explicit AllowBlockingIf(bool allowed) : m_allowed(allowed) {
        if (m_allowed) __rtsan_disable();
    }
    ~AllowBlockingIf() {
        if (m_allowed) __rtsan_enable();
    }
    AllowBlockingIf(const AllowBlockingIf &) = delete;
    AllowBlockingIf &operator=(const AllowBlockingIf &) = delete;

private:
    bool m_allowed;
};

} // namespace wb::rt

#define WB_BLOCKING_ON_AUDIO_THREAD(site, ...)                                                     \
    do {                                                                                           \
        WB_EFFECTS_OFF                                                                             \
        __rtsan::ScopedDisabler wb_rt_disabled_;                                                   \
        static ::wb::rt::ExemptSite wb_rt_site_{site};                                             \
        {                                                                                          \
            ::wb::rt::ExemptTimer wb_rt_timer_{wb_rt_site_};                                       \
            __VA_ARGS__;                                                                           \
        }                                                                                          \
        WB_EFFECTS_ON                                                                              \
    } while (0)
#define WB_NOT_LIVE(...)                                                                           \
    do {                                                                                           \
        WB_EFFECTS_OFF                                                                             \
        __rtsan::ScopedDisabler wb_rt_disabled_;                                                   \
        __VA_ARGS__;                                                                               \
        WB_EFFECTS_ON                                                                              \
    } while (0)
#else
namespace wb::rt {
class AllowBlockingIf {
public:
    explicit AllowBlockingIf(bool) {}
    AllowBlockingIf(const AllowBlockingIf &) = delete;
    AllowBlockingIf &operator=(const AllowBlockingIf &) = delete;
};
} // namespace wb::rt

#define WB_BLOCKING_ON_AUDIO_THREAD(site, ...)                                                     \
    do {                                                                                           \
        WB_EFFECTS_OFF                                                                             \
        __VA_ARGS__;                                                                               \
        WB_EFFECTS_ON                                                                              \
    } while (0)
#define WB_NOT_LIVE(...)                                                                           \
    do {                                                                                           \
        WB_EFFECTS_OFF                                                                             \
        __VA_ARGS__;                                                                               \
        WB_EFFECTS_ON                                                                              \
    } while (0)
#endif
