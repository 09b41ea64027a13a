#include "common/os.h"

#include "wb_realtime.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <psapi.h>
#include <shellapi.h>
#include <sys/stat.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's own allocator keeps the count (its header is not in
// every compiler's set).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#elif defined(__GLIBC__)
#include <malloc.h>
#endif
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <climits>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <system_error>

namespace wb::cli::os {

namespace fs = std::filesystem;

fs::path Utf8Path(const std::string &utf8) {
    return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string PathUtf8(const fs::path &p) {
    const std::u8string s = p.u8string();
    return std::string(s.begin(), s.end());
}

size_t LastSeparator(const std::string &path) {
#ifdef _WIN32
    return path.find_last_of("/\\");
#else
    return path.rfind('/');
#endif
}

std::string FolderOf(const std::string &path) {
    const size_t slash = LastSeparator(path);
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

bool HasSeparator(const std::string &path) { return LastSeparator(path) != std::string::npos; }

bool IsAbsolute(const std::string &path) {
#ifdef _WIN32
    return Utf8Path(path).is_absolute() || (!path.empty() && (path[0] == '/' || path[0] == '\\'));
#else
    return !path.empty() && path[0] == '/';
#endif
}

bool Exists(const std::string &path) {
    std::error_code ec;
    return fs::exists(Utf8Path(path), ec);
}

bool IsRegularFile(const std::string &path) {
#ifdef _WIN32
    std::error_code ec;
    return fs::is_regular_file(Utf8Path(path), ec);
#else
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
#endif
}

bool SameFile(const std::string &a, const std::string &b) {
#ifdef _WIN32
    std::error_code ec;
    return fs::equivalent(Utf8Path(a), Utf8Path(b), ec);
#else
    struct stat x, y;
    return ::stat(a.c_str(), &x) == 0 && ::stat(b.c_str(), &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
#endif
}

std::vector<std::string> ListFolder(const std::string &dir) {
    std::vector<std::string> names;
#ifdef _WIN32
    std::error_code ec;
    for (fs::directory_iterator it(Utf8Path(dir), ec), end; !ec && it != end; it.increment(ec))
        names.push_back(PathUtf8(it->path().filename()));
#else
    DIR *d = ::opendir(dir.c_str());
    if (!d) return names;
    while (const dirent *e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
#endif
    return names;
}

std::string ExecutablePath() {
#ifdef _WIN32
    std::wstring buf(32768, L'\0');
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0 || n >= buf.size()) return "";
    buf.resize(n);
    return PathUtf8(fs::path(buf));
#else
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "";
    return std::string(buf, static_cast<size_t>(n));
#endif
}

std::string CheckReadable(const std::string &path) {
#ifdef _WIN32
    std::error_code ec;
    const auto st = fs::status(Utf8Path(path), ec);
    if (ec || !fs::exists(st)) return "does not exist";
    if (!fs::is_regular_file(st)) return "is not a regular file";
    const int fd = ::_wopen(Utf8Path(path).c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0) return std::string("cannot be read: ") + std::strerror(errno);
    ::_close(fd);
#else
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return "does not exist";
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    // Never blocks, even if the file was swapped for a FIFO meanwhile.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::string("cannot be read: ") + std::strerror(errno);
    ::close(fd);
#endif
    return "";
}

std::string ReadFileText(const std::string &path, size_t limit) {
    const bool from_stdin = path == "-";
#ifdef _WIN32
    if (from_stdin) ::_setmode(0, _O_BINARY);
    const int fd = from_stdin ? 0 : ::_wopen(Utf8Path(path).c_str(), _O_RDONLY | _O_BINARY);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot read the patch file: ") +
                                 std::strerror(errno));
    if (!from_stdin && !IsRegularFile(path)) {
        ::_close(fd);
        throw std::runtime_error("the patch is not a regular file");
    }
    auto read_some = [fd](char *b, size_t n) {
        return static_cast<long>(::_read(fd, b, static_cast<unsigned>(n)));
    };
#else
    const int fd = from_stdin ? 0 : ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        throw std::runtime_error(std::string("cannot read the patch file: ") +
                                 std::strerror(errno));
    struct stat st;
    if (!from_stdin && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        throw std::runtime_error("the patch is not a regular file");
    }
    auto read_some = [fd](char *b, size_t n) { return static_cast<long>(::read(fd, b, n)); };
#endif
    std::string text;
    char buf[65536];
    for (;;) {
        const long n = read_some(buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > limit) break;
    }
    if (!from_stdin) CloseFile(fd);
    return text;
}

int CreateTempBeside(const std::string &target, std::string *path, std::string *error) {
    const size_t slash = LastSeparator(target);
    const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
#ifdef _WIN32
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        char tag[16];
        std::snprintf(tag, sizeof tag, "%08x", static_cast<unsigned>(rd()));
        *path = dir + "." + base + ".wbhost-" + tag;
        const int fd = ::_wopen(Utf8Path(*path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                                _S_IREAD | _S_IWRITE);
        if (fd >= 0) return fd;
        if (errno != EEXIST) break;
    }
    *error = std::strerror(errno);
    return -1;
#else
    std::string tmpl = dir + "." + base + ".wbhost-XXXXXX";
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) {
        *error = std::strerror(errno);
        return -1;
    }
    // The permissions a plain new file would get.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    ::fchmod(fd, 0666 & ~mask);
    *path = tmpl;
    return fd;
#endif
}

namespace {

// What a signal handler needs, laid out before it can run: it may only
// write, unlink and end the process.
struct TempOnSignal {
    char path[4096]; // "": the output is standard output
    char who[64];
    char target[1024];
    int too_large_exit = 4;
    std::atomic<bool> live{false};
    // Standard output as a regular file: cut back to where the output began.
    bool out_is_file = false;
    int64_t out_start = 0;
};

TempOnSignal g_temp;

// Whatever the output had of the run goes: the temporary file, or what
// standard output, when it is a file, got since the run began.  A pipe
// keeps what it was given.  Only calls a signal handler may make.
void UndoOutput() {
    if (g_temp.path[0] != '\0') {
#ifdef _WIN32
        ::_wunlink(Utf8Path(g_temp.path).c_str());
#else
        ::unlink(g_temp.path);
#endif
    } else if (g_temp.out_is_file) {
#ifdef _WIN32
        ::_chsize_s(1, g_temp.out_start);
#else
        if (::ftruncate(1, static_cast<off_t>(g_temp.out_start)) != 0) {}
#endif
    }
}

// The end of what is said: the output is gone, or a pipe was cut short.
const char *OutputFate() {
    return g_temp.path[0] != '\0' || g_temp.out_is_file ? " is not written\n" : " is cut short\n";
}

struct FaultNotes {
    const char *const *notes = nullptr;
    size_t count = 0;
    const std::atomic<int> *which = nullptr;
};
FaultNotes g_faults;

// Control characters become '?': the text goes to a terminal.
void CopyOut(char *to, size_t room, const std::string &from) {
    const size_t n = std::min(room - 1, from.size());
    for (size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(from[i]);
        to[i] = c < 0x20 || c == 0x7F ? '?' : from[i];
    }
    to[n] = '\0';
}

#ifdef _WIN32
const int kEndingSignals[] = {SIGINT, SIGTERM, SIGABRT, SIGBREAK};
using Previous = void (*)(int);
Previous g_previous[sizeof kEndingSignals / sizeof *kEndingSignals];

void Say(const char *text) { ::_write(2, text, static_cast<unsigned>(std::strlen(text))); }
const char *SignalName(int sig) {
    return sig == SIGINT    ? "SIGINT"
           : sig == SIGTERM ? "SIGTERM"
           : sig == SIGABRT ? "SIGABRT"
                            : "SIGBREAK";
}

void OnEndingSignal(int sig) {
    if (g_temp.live.exchange(false)) UndoOutput();
    Say(g_temp.who), Say(": stopped by "), Say(SignalName(sig)), Say("; "), Say(g_temp.target),
        Say(OutputFate());
    std::signal(sig, SIG_DFL);
    std::raise(sig);
}

void Catch(bool on) {
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
        const int sig = kEndingSignals[i];
        if (on) {
            g_previous[i] = std::signal(sig, OnEndingSignal);
            if (g_previous[i] == SIG_IGN) std::signal(sig, SIG_IGN);
        } else if (g_previous[i] != SIG_IGN) {
            std::signal(sig, g_previous[i]);
        }
    }
}
void Hold(bool) {}
#else
// Every signal whose default action ends the process, bar SIGKILL and
// SIGSTOP, which cannot be caught; the real-time ones are added at run time.
struct Named {
    int sig;
    const char *name;
};
const Named kEndingSignals[] = {
    {SIGHUP, "SIGHUP"},       {SIGINT, "SIGINT"},   {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"},     {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
    {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"}, {SIGPIPE, "SIGPIPE"},
    {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"},
    {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGSYS, "SIGSYS"},
#ifdef SIGSTKFLT
    {SIGSTKFLT, "SIGSTKFLT"},
#endif
#ifdef SIGPOLL
    {SIGPOLL, "SIGPOLL"},
#endif
#ifdef SIGPWR
    {SIGPWR, "SIGPWR"},
#endif
};
constexpr int kMaxSignal = 128;
struct sigaction g_previous[kMaxSignal];
bool g_caught[kMaxSignal];

void Say(const char *text) {
    for (size_t n = std::strlen(text); n > 0;) {
        const ssize_t w = ::write(2, text, n);
        if (w <= 0) return;
        text += w, n -= static_cast<size_t>(w);
    }
}

void SayNumber(int v) {
    char digits[12];
    int at = sizeof digits;
    digits[--at] = '\0';
    do digits[--at] = static_cast<char>('0' + v % 10);
    while ((v /= 10) > 0 && at > 0);
    Say(digits + at);
}

template <class F>
void EachEndingSignal(F f) {
    for (const Named &n : kEndingSignals) f(n.sig);
#ifdef SIGRTMIN
    for (int sig = SIGRTMIN; sig <= SIGRTMAX && sig < kMaxSignal; ++sig) f(sig);
#endif
}

void OnEndingSignal(int sig, siginfo_t *info, void *) {
    // The signal may land inside a module's process function; ending the
    // run from there is no real-time work, so the sanitizer lets it be.
    const wb::rt::AllowBlockingIf ending(true);
    if (g_temp.live.exchange(false)) UndoOutput();
    Say(g_temp.who);
    if (sig == SIGXFSZ) {
        Say(": writing "), Say(g_temp.target),
            Say(" failed: file too large (over the file-size limit, ulimit -f); it is not "
                "written\n");
        ::_exit(g_temp.too_large_exit);
    }
    // A fault while a module runs is that module's: it is named.
    const bool fault = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE ||
                       sig == SIGABRT || sig == SIGTRAP || sig == SIGSYS;
    const int running = fault && g_faults.which ? g_faults.which->load() : -1;
    const char *note = running >= 0 && static_cast<size_t>(running) < g_faults.count
                           ? g_faults.notes[running]
                           : nullptr;
    if (note)
        Say(": "), Say(note), Say(" crashed (");
    else
        Say(": stopped by ");
    const char *name = nullptr;
    for (const Named &n : kEndingSignals)
        if (n.sig == sig) name = n.name;
    if (name) {
        Say(name);
#ifdef SIGRTMIN
    } else if (sig >= SIGRTMIN) {
        Say("SIGRTMIN+"), SayNumber(sig - SIGRTMIN);
#endif
    } else {
        Say("signal "), SayNumber(sig);
    }
    if (note) Say(") while processing");
    Say("; "), Say(g_temp.target), Say(OutputFate());
    // Then ends as the signal would have: the disposition from before, and
    // the signal again.  A fault the processor raised comes again by itself
    // when the handler returns (a sanitizer's handler then sees the real one).
    ::sigaction(sig, &g_previous[sig], nullptr);
    if (info == nullptr || info->si_code <= 0) ::raise(sig);
}

void Catch(bool on) {
    EachEndingSignal([on](int sig) {
        if (on) {
            struct sigaction now {};
            ::sigaction(sig, nullptr, &g_previous[sig]);
            g_caught[sig] = g_previous[sig].sa_handler != SIG_IGN;
            if (!g_caught[sig]) return;
            now.sa_sigaction = OnEndingSignal;
            now.sa_flags = SA_SIGINFO;
            sigfillset(&now.sa_mask);
            ::sigaction(sig, &now, nullptr);
        } else if (g_caught[sig]) {
            ::sigaction(sig, &g_previous[sig], nullptr);
            g_caught[sig] = false;
        }
    });
}

// No signal between the file's creation and its handlers' being in place
// (a fault while they are held still ends the process).
sigset_t g_held_before;
void Hold(bool on) {
    if (!on) {
        ::sigprocmask(SIG_SETMASK, &g_held_before, nullptr);
        return;
    }
    sigset_t set;
    sigemptyset(&set);
    EachEndingSignal([&set](int sig) { sigaddset(&set, sig); });
    ::sigprocmask(SIG_BLOCK, &set, &g_held_before);
}
#endif

} // namespace

int CreateTempRemovedOnSignal(const std::string &target, std::string *path, std::string *error,
                              const std::string &who, int too_large_exit) {
    CopyOut(g_temp.who, sizeof g_temp.who, who);
    CopyOut(g_temp.target, sizeof g_temp.target, target);
    g_temp.too_large_exit = too_large_exit;
    Hold(true);
    const int fd = CreateTempBeside(target, path, error);
    if (fd >= 0 && path->size() >= sizeof g_temp.path) {
        CloseFile(fd);
        RemoveFile(*path);
        *error = "the path is too long";
        Hold(false);
        return -1;
    }
    if (fd >= 0) {
        std::memcpy(g_temp.path, path->c_str(), path->size() + 1);
        g_temp.out_is_file = false;
        g_temp.live = true;
        Catch(true);
    }
    Hold(false);
    return fd;
}

void CatchSignalsWritingStandardOutput(const std::string &who, int too_large_exit) {
    CopyOut(g_temp.who, sizeof g_temp.who, who);
    CopyOut(g_temp.target, sizeof g_temp.target, "standard output");
    g_temp.too_large_exit = too_large_exit;
    g_temp.path[0] = '\0';
    g_temp.out_is_file = false;
#ifdef _WIN32
    struct _stat64 st {};
    if (::_fstat64(1, &st) == 0 && (st.st_mode & _S_IFREG)) {
        g_temp.out_start = ::_lseeki64(1, 0, SEEK_CUR);
        g_temp.out_is_file = g_temp.out_start >= 0;
    }
#else
    // Appending, the output starts at the file's end whatever the offset.
    struct stat st {};
    const int flags = ::fcntl(1, F_GETFL);
    if (::fstat(1, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0) {
        g_temp.out_start = (flags & O_APPEND) ? static_cast<int64_t>(st.st_size)
                                              : static_cast<int64_t>(::lseek(1, 0, SEEK_CUR));
        g_temp.out_is_file = g_temp.out_start >= 0;
    }
#endif
    Hold(true);
    g_temp.live = true;
    Catch(true);
    Hold(false);
}

void UndoStandardOutput() {
    if (g_temp.path[0] == '\0' && g_temp.out_is_file) UndoOutput();
}

void SetFaultNotes(const char *const *notes, size_t count, const std::atomic<int> *which) {
    g_faults = FaultNotes{notes, count, which};
}

void ForgetTempFile() {
    if (!g_temp.live.exchange(false)) return;
    Catch(false);
}

bool WriteAll(int fd, const void *data, size_t n) {
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
#ifdef _WIN32
        const int w = ::_write(fd, p, static_cast<unsigned>(std::min<size_t>(n, 1u << 30)));
#else
        const ssize_t w = ::write(fd, p, n);
#endif
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

bool CloseFile(int fd) {
#ifdef _WIN32
    return ::_close(fd) == 0;
#else
    return ::close(fd) == 0;
#endif
}

bool RemoveFile(const std::string &path) {
#ifdef _WIN32
    return ::_wunlink(Utf8Path(path).c_str()) == 0;
#else
    return ::unlink(path.c_str()) == 0;
#endif
}

bool MoveFileOver(const std::string &from, const std::string &to, std::string *error) {
#ifdef _WIN32
    if (::MoveFileExW(Utf8Path(from).c_str(), Utf8Path(to).c_str(),
                      MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        return true;
    *error = std::system_category().message(static_cast<int>(::GetLastError()));
    return false;
#else
    if (::rename(from.c_str(), to.c_str()) == 0) return true;
    *error = std::strerror(errno);
    return false;
#endif
}

std::string TempFolder() {
    std::error_code ec;
    const fs::path p = fs::temp_directory_path(ec);
    return ec ? std::string(".") : PathUtf8(p);
}

void BinaryStandardOutput() {
#ifdef _WIN32
    ::_setmode(1, _O_BINARY);
#endif
}

bool StandardErrorIsTerminal() {
#ifdef _WIN32
    return ::_isatty(2) != 0;
#else
    return ::isatty(2) != 0;
#endif
}

std::vector<std::string> Arguments(int argc, char **argv) {
    std::vector<std::string> args;
#ifdef _WIN32
    int n = 0;
    if (wchar_t **w = ::CommandLineToArgvW(::GetCommandLineW(), &n)) {
        for (int i = 0; i < n; ++i) args.push_back(PathUtf8(fs::path(w[i])));
        ::LocalFree(w);
        return args;
    }
#endif
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    return args;
}

int64_t PeakMemoryKib() {
#ifdef _WIN32
    PROCESS_MEMORY_COUNTERS c{};
    c.cb = sizeof c;
    if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &c, sizeof c)) return -1;
    return static_cast<int64_t>(c.PeakWorkingSetSize / 1024);
#else
    rusage u{};
    if (::getrusage(RUSAGE_SELF, &u) != 0) return -1;
#ifdef __APPLE__
    return static_cast<int64_t>(u.ru_maxrss / 1024); // bytes there
#else
    return static_cast<int64_t>(u.ru_maxrss);
#endif
#endif
}

int64_t HeapInUse() {
#ifdef _WIN32
    // Every busy block of every heap of the process.
    HANDLE heaps[64];
    const DWORD n = ::GetProcessHeaps(64, heaps);
    if (n == 0 || n > 64) return -1;
    int64_t bytes = 0;
    for (DWORD i = 0; i < n; ++i) {
        if (!::HeapLock(heaps[i])) return -1;
        PROCESS_HEAP_ENTRY e{};
        while (::HeapWalk(heaps[i], &e))
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY) bytes += static_cast<int64_t>(e.cbData);
        ::HeapUnlock(heaps[i]);
    }
    return bytes;
#elif defined(__SANITIZE_ADDRESS__)
    return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#elif defined(__GLIBC__)
    const struct mallinfo2 m = ::mallinfo2();
    return static_cast<int64_t>(m.uordblks + m.hblkhd);
#else
    return -1;
#endif
}

std::string DescribeAbnormalEnd(int code) {
#ifdef _WIN32
    char buf[32];
    std::snprintf(buf, sizeof buf, "exception 0x%08X", static_cast<unsigned>(code));
    return buf;
#else
    return "signal " + std::to_string(code) + " (" + ::strsignal(code) + ")";
#endif
}

} // namespace wb::cli::os
