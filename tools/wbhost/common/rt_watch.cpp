// Each function is defined under its own name: no 64-bit file-offset renaming.
#undef _FILE_OFFSET_BITS
#include "common/rt_watch.h"

#include "instance.h"

#include <atomic>
#include <cstdarg>

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define WB_UNDER_RTSAN 1 // the realtime sanitizer brings its own malloc
#endif
#endif
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) &&       \
    !defined(WB_UNDER_RTSAN)
#define WB_RT_WATCH 1
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>
#include <cstdio>
#endif

namespace wb::cli::rtwatch {
namespace {

// One counter per watched function, in this order.
// clang-format off
#define WB_WATCHED(X)                                                                            \
    X(malloc) X(calloc) X(realloc) X(aligned_alloc) X(posix_memalign) X(memalign) X(valloc)      \
    X(pthread_mutex_lock) X(pthread_mutex_trylock) X(pthread_mutex_timedlock)                    \
    X(pthread_rwlock_rdlock) X(pthread_rwlock_wrlock) X(pthread_spin_lock) X(sem_wait)           \
    X(sem_timedwait) X(read) X(pread) X(pread64) X(write) X(pwrite) X(open) X(open64)            \
    X(openat) X(close) X(lseek) X(lseek64) X(fstat) X(stat) X(nanosleep)                         \
    X(clock_nanosleep) X(usleep) X(sleep) X(sched_yield) X(poll) X(select)                       \
    X(mmap) X(munmap) X(fopen) X(fclose) X(fread) X(fwrite) X(fflush)                            \
    X(puts) X(printf) X(fprintf) X(syscall)
// clang-format on

enum Id {
#define WB_ID(name) k_##name,
    WB_WATCHED(WB_ID)
#undef WB_ID
        kCount
};
const char *const kNames[] = {
#define WB_NAME(name) #name,
    WB_WATCHED(WB_NAME)
#undef WB_NAME
};

std::atomic<bool> g_on{false};
thread_local bool t_watched = false;
std::atomic<long> g_counts[kCount];

} // namespace

#ifdef WB_RT_WATCH
inline void Note(Id id) {
    if (g_on.load(std::memory_order_relaxed) && (wb::host::in_module_process || t_watched))
        g_counts[id].fetch_add(1, std::memory_order_relaxed);
}
bool Available() { return true; }
#else
bool Available() { return false; }
#endif

void Count(bool on) WB_NONBLOCKING { g_on.store(on); }

void Watch(bool on) WB_NONBLOCKING {
    // The analysis refuses every thread-local, since a library's may be
    // allocated at its first use; this one is the program's own, set up
    // with the thread.
    WB_EFFECTS_OFF
    t_watched = on;
    WB_EFFECTS_ON
}

void Reset() WB_NONBLOCKING {
    for (auto &count : g_counts) count.store(0, std::memory_order_relaxed);
}

std::vector<std::pair<std::string, long>> Take() {
    std::vector<std::pair<std::string, long>> out;
    for (int i = 0; i < kCount; ++i) {
        const long n = g_counts[i].exchange(0);
        if (n) out.emplace_back(kNames[i], n);
    }
    return out;
}

bool IsFileRead(const std::string &name) {
    return name == "read" || name == "pread" || name == "pread64" || name == "lseek" ||
           name == "lseek64";
}

} // namespace wb::cli::rtwatch

#ifdef WB_RT_WATCH
using wb::cli::rtwatch::Note;
namespace rt = wb::cli::rtwatch;

extern "C" {
void *__libc_malloc(size_t);
void *__libc_calloc(size_t, size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void *__libc_valloc(size_t);

void *malloc(size_t n) {
    Note(rt::k_malloc);
    return __libc_malloc(n);
}
void *calloc(size_t n, size_t size) {
    Note(rt::k_calloc);
    return __libc_calloc(n, size);
}
void *realloc(void *p, size_t n) {
    Note(rt::k_realloc);
    return __libc_realloc(p, n);
}
void *aligned_alloc(size_t a, size_t n) {
    Note(rt::k_aligned_alloc);
    return __libc_memalign(a, n);
}
void *memalign(size_t a, size_t n) {
    Note(rt::k_memalign);
    return __libc_memalign(a, n);
}
void *valloc(size_t n) {
    Note(rt::k_valloc);
    return __libc_valloc(n);
}
int posix_memalign(void **out, size_t a, size_t n) {
    Note(rt::k_posix_memalign);
    if (a < sizeof(void *) || (a & (a - 1))) return 22; // EINVAL
    void *p = __libc_memalign(a, n);
    if (!p && n) return 12; // ENOMEM
    *out = p;
    return 0;
}
}

// The rest forward to the next definition (the C library's), looked up on
// first use; dlsym needs no lock these functions would take.
#define WB_FORWARD(ret, name, params, args)                                                        \
    extern "C" ret name params {                                                                   \
        static ret(*real) params = nullptr;                                                        \
        if (!real) real = reinterpret_cast<ret(*) params>(dlsym(RTLD_NEXT, #name));                \
        Note(rt::k_##name);                                                                        \
        return real args;                                                                          \
    }

WB_FORWARD(int, pthread_mutex_lock, (pthread_mutex_t * m), (m))
WB_FORWARD(int, pthread_mutex_trylock, (pthread_mutex_t * m), (m))
WB_FORWARD(int, pthread_mutex_timedlock, (pthread_mutex_t * m, const struct timespec *t), (m, t))
WB_FORWARD(int, pthread_rwlock_rdlock, (pthread_rwlock_t * l), (l))
WB_FORWARD(int, pthread_rwlock_wrlock, (pthread_rwlock_t * l), (l))
WB_FORWARD(int, pthread_spin_lock, (pthread_spinlock_t * l), (l))
WB_FORWARD(int, sem_wait, (sem_t * s), (s))
WB_FORWARD(int, sem_timedwait, (sem_t * s, const struct timespec *t), (s, t))
WB_FORWARD(ssize_t, read, (int fd, void *b, size_t n), (fd, b, n))
WB_FORWARD(ssize_t, pread, (int fd, void *b, size_t n, off_t o), (fd, b, n, o))
WB_FORWARD(ssize_t, pread64, (int fd, void *b, size_t n, off64_t o), (fd, b, n, o))
WB_FORWARD(ssize_t, write, (int fd, const void *b, size_t n), (fd, b, n))
WB_FORWARD(ssize_t, pwrite, (int fd, const void *b, size_t n, off_t o), (fd, b, n, o))
WB_FORWARD(int, close, (int fd), (fd))
WB_FORWARD(off_t, lseek, (int fd, off_t o, int w), (fd, o, w))
WB_FORWARD(off64_t, lseek64, (int fd, off64_t o, int w), (fd, o, w))
WB_FORWARD(int, fstat, (int fd, struct stat *s), (fd, s))
WB_FORWARD(int, stat, (const char *p, struct stat *s), (p, s))
WB_FORWARD(int, nanosleep, (const struct timespec *a, struct timespec *b), (a, b))
WB_FORWARD(int, clock_nanosleep, (clockid_t c, int f, const struct timespec *a, struct timespec *b),
           (c, f, a, b))
WB_FORWARD(int, usleep, (useconds_t u), (u))
WB_FORWARD(unsigned, sleep, (unsigned s), (s))
WB_FORWARD(int, sched_yield, (void), ())
WB_FORWARD(int, poll, (struct pollfd * f, nfds_t n, int t), (f, n, t))
WB_FORWARD(int, select, (int n, fd_set *r, fd_set *w, fd_set *e, struct timeval *t),
           (n, r, w, e, t))
WB_FORWARD(void *, mmap, (void *a, size_t n, int p, int f, int fd, off_t o), (a, n, p, f, fd, o))
WB_FORWARD(int, munmap, (void *a, size_t n), (a, n))
WB_FORWARD(FILE *, fopen, (const char *p, const char *m), (p, m))
WB_FORWARD(int, fclose, (FILE * f), (f))
WB_FORWARD(size_t, fread, (void *b, size_t s, size_t n, FILE *f), (b, s, n, f))
WB_FORWARD(size_t, fwrite, (const void *b, size_t s, size_t n, FILE *f), (b, s, n, f))
WB_FORWARD(int, fflush, (FILE * f), (f))
WB_FORWARD(int, puts, (const char *s), (s))

extern "C" int open(const char *path, int flags, ...) {
    static int (*real)(const char *, int, ...) = nullptr;
    if (!real) real = reinterpret_cast<int (*)(const char *, int, ...)>(dlsym(RTLD_NEXT, "open"));
    Note(rt::k_open);
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return real(path, flags, mode);
}
extern "C" int open64(const char *path, int flags, ...) {
    static int (*real)(const char *, int, ...) = nullptr;
    if (!real) real = reinterpret_cast<int (*)(const char *, int, ...)>(dlsym(RTLD_NEXT, "open64"));
    Note(rt::k_open64);
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return real(path, flags, mode);
}
extern "C" int openat(int dir, const char *path, int flags, ...) {
    static int (*real)(int, const char *, int, ...) = nullptr;
    if (!real)
        real = reinterpret_cast<int (*)(int, const char *, int, ...)>(dlsym(RTLD_NEXT, "openat"));
    Note(rt::k_openat);
    va_list ap;
    va_start(ap, flags);
    const mode_t mode = (flags & (O_CREAT | O_TMPFILE)) ? va_arg(ap, mode_t) : 0;
    va_end(ap);
    return real(dir, path, flags, mode);
}
extern "C" int printf(const char *format, ...) {
    Note(rt::k_printf);
    va_list ap;
    va_start(ap, format);
    const int n = vfprintf(stdout, format, ap);
    va_end(ap);
    return n;
}
extern "C" int fprintf(FILE *f, const char *format, ...) {
    Note(rt::k_fprintf);
    va_list ap;
    va_start(ap, format);
    const int n = vfprintf(f, format, ap);
    va_end(ap);
    return n;
}
extern "C" long syscall(long number, ...) {
    static long (*real)(long, ...) = nullptr;
    if (!real) real = reinterpret_cast<long (*)(long, ...)>(dlsym(RTLD_NEXT, "syscall"));
    Note(rt::k_syscall);
    va_list ap;
    va_start(ap, number);
    long a[6];
    for (long &x : a) x = va_arg(ap, long);
    va_end(ap);
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
#endif
