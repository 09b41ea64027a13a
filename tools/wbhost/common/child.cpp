#include "common/child.h"

#include "common/os.h"

#ifdef _WIN32
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>
#include <map>
#include <thread>

namespace wb::cli {

std::string ChildEnd::Describe() const {
    if (timed_out) return "no answer within its time limit";
    return signaled ? os::DescribeAbnormalEnd(code) : "exit status " + std::to_string(code);
}

namespace {

std::map<std::string, ChildJob> &Jobs() {
    static std::map<std::string, ChildJob> jobs;
    return jobs;
}

bool g_answers = false; // set once, before any child is started

} // namespace

void AnswersChildJobs() { g_answers = true; }

bool SpawnChildren() {
    if (!g_answers) return false;
#ifdef _WIN32
    return true;
#else
    const char *e = std::getenv("WBHOST_SPAWN_CHILDREN");
    return e && *e && std::string(e) != "0";
#endif
}

void RegisterChildJob(const char *kind, ChildJob job) { Jobs()[kind] = job; }

int ChildMain(const std::string &kind) {
    const auto it = Jobs().find(kind);
    if (it == Jobs().end()) {
        std::fprintf(stderr, "wbhost: no child job \"%s\"\n", kind.c_str());
        return 2;
    }
#ifdef _WIN32
    ::_setmode(0, _O_BINARY);
#endif
    os::BinaryStandardOutput();
    // The answer goes out on a descriptor of its own; what a library
    // prints on standard output lands on standard error instead, where it
    // cannot pass for (or spoil) the answer.
    std::fflush(stdout);
#ifdef _WIN32
    const int answer = ::_dup(1);
    if (answer >= 0) ::_setmode(answer, _O_BINARY);
    ::_dup2(2, 1);
#else
    const int answer = ::dup(1);
    ::dup2(2, 1);
#endif
    if (answer < 0) return 3;
    const std::string input((std::istreambuf_iterator<char>(std::cin)),
                            std::istreambuf_iterator<char>());
    std::string out;
    try {
        out = it->second(input);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "wbhost: the child job failed: %s\n", e.what());
        return 2;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    if (!os::WriteAll(answer, out.data(), out.size())) return 3;
    // Like a forked child: no destructors (a module's may misbehave).
    std::_Exit(0);
}

#ifndef _WIN32

namespace {

using Clock = std::chrono::steady_clock;

// Reads `fd` into `out` until every writer has closed it; false when
// `deadline` (if `limited`) came first.
bool Drain(int fd, std::string *out, bool limited = false, Clock::time_point deadline = {}) {
    char buf[65536];
    for (;;) {
        if (limited) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) return false;
            pollfd p{fd, POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
            if (ready < 0 && errno != EINTR) return true;
            if (ready <= 0) continue;
        }
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n > 0)
            out->append(buf, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            return true;
    }
}

ChildEnd Wait(pid_t pid, ChildEnd end) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    end.signaled = WIFSIGNALED(status);
    end.code = end.signaled ? WTERMSIG(status) : WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    end.timed_out = end.timed_out || (end.signaled && end.code == SIGALRM);
    return end;
}

// In a new child: it ends when the process that started it ends, so that
// a check's plays die with the check (a hung one would otherwise hold the
// pipes its parent waits on).
void DieWithParent([[maybe_unused]] pid_t parent) {
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);
#endif
}

Clock::time_point Deadline(unsigned seconds) {
    return Clock::now() + std::chrono::seconds(seconds);
}

} // namespace

ChildEnd RunChild(const std::function<std::string()> &work, const std::function<void()> &setup,
                  unsigned seconds) {
    ChildEnd end;
    int fds[2];
    if (::pipe(fds) != 0) return end;
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(fds[0]);
        ::close(fds[1]);
        return end;
    }
    if (pid == 0) {
        ::close(fds[0]);
        DieWithParent(parent);
        if (setup) setup();
        const std::string out = work();
        if (!os::WriteAll(fds[1], out.data(), out.size())) ::_exit(3);
        ::_exit(0);
    }
    end.started = true;
    ::close(fds[1]);
    // The limit is kept here, not by the child's own alarm, which a
    // library can block or catch.
    if (!Drain(fds[0], &end.reply, seconds != 0, Deadline(seconds))) {
        ::kill(pid, SIGKILL);
        end.timed_out = true;
    }
    ::close(fds[0]);
    return Wait(pid, end);
}

ChildEnd RunSelf(const std::string &kind, const std::string &input, unsigned seconds) {
    ChildEnd end;
    const std::string exe = os::ExecutablePath();
    int in[2], out[2], err[2];
    if (exe.empty() || ::pipe(in) != 0) return end;
    if (::pipe(out) != 0) {
        ::close(in[0]), ::close(in[1]);
        return end;
    }
    if (::pipe(err) != 0) {
        ::close(in[0]), ::close(in[1]), ::close(out[0]), ::close(out[1]);
        return end;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0), ::dup2(out[1], 1), ::dup2(err[1], 2);
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        DieWithParent(parent);
        ::execl(exe.c_str(), exe.c_str(), "__child", kind.c_str(), static_cast<char *>(nullptr));
        ::_exit(127);
    }
    for (int fd : {in[0], out[1], err[1]}) ::close(fd);
    if (pid < 0) {
        for (int fd : {in[1], out[0], err[0]}) ::close(fd);
        return end;
    }
    end.started = true;
    std::thread feed([&] {
        // A child that ends without reading all: EPIPE here, not a signal.
        sigset_t pipe_signal;
        sigemptyset(&pipe_signal);
        sigaddset(&pipe_signal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
        os::WriteAll(in[1], input.data(), input.size());
        ::close(in[1]);
    });
    std::thread errors([&] { Drain(err[0], &end.errors); });
    if (!Drain(out[0], &end.reply, seconds != 0, Deadline(seconds))) {
        ::kill(pid, SIGKILL);
        end.timed_out = true;
        Drain(out[0], &end.reply);
    }
    feed.join();
    errors.join();
    ::close(out[0]);
    ::close(err[0]);
    return Wait(pid, end);
}

#else // _WIN32

namespace {

std::wstring Quote(const std::wstring &arg) {
    std::wstring q = L"\"";
    size_t slashes = 0;
    for (wchar_t ch : arg) {
        if (ch == L'\\') {
            ++slashes;
            continue;
        }
        q.append(ch == L'"' ? 2 * slashes + 1 : slashes, L'\\');
        slashes = 0;
        q += ch;
    }
    q.append(2 * slashes, L'\\');
    return q + L"\"";
}

void Drain(HANDLE h, std::string *out) {
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out->append(buf, n);
}

} // namespace

ChildEnd RunSelf(const std::string &kind, const std::string &input, unsigned seconds) {
    ChildEnd end;
    const std::string exe = os::ExecutablePath();
    if (exe.empty()) return end;
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE in_r, in_w, out_r, out_w, err_r, err_w;
    if (!::CreatePipe(&in_r, &in_w, &sa, 0)) return end;
    if (!::CreatePipe(&out_r, &out_w, &sa, 0)) {
        ::CloseHandle(in_r), ::CloseHandle(in_w);
        return end;
    }
    if (!::CreatePipe(&err_r, &err_w, &sa, 0)) {
        ::CloseHandle(in_r), ::CloseHandle(in_w), ::CloseHandle(out_r), ::CloseHandle(out_w);
        return end;
    }
    // The parent's ends stay out of the child.
    for (HANDLE h : {in_w, out_r, err_r}) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in_r;
    si.hStdOutput = out_w;
    si.hStdError = err_w;
    const std::wstring wexe = os::Utf8Path(exe).wstring();
    std::wstring cmd = Quote(wexe) + L" __child " + Quote(os::Utf8Path(kind).wstring());
    PROCESS_INFORMATION pi{};
    std::fflush(stdout);
    std::fflush(stderr);
    // A start can fail for a moment when the system is short of something
    // (Wine under load is); a few tries before giving up.
    BOOL ok = FALSE;
    for (int attempt = 0; attempt < 5 && !ok; ++attempt) {
        if (attempt) ::Sleep(static_cast<DWORD>(20 * attempt));
        ok = ::CreateProcessW(wexe.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                              nullptr, nullptr, &si, &pi);
    }
    for (HANDLE h : {in_r, out_w, err_w}) ::CloseHandle(h);
    if (!ok) {
        for (HANDLE h : {in_w, out_r, err_r}) ::CloseHandle(h);
        return end;
    }
    // The child's own children end with it (a check's fresh plays with the
    // check), since nothing else would stop them.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits,
                                       sizeof limits) ||
            !::AssignProcessToJobObject(job, pi.hProcess)) {
            ::CloseHandle(job);
            job = nullptr;
        }
    }
    ::ResumeThread(pi.hThread);
    end.started = true;
    std::thread feed([&] {
        DWORD n = 0;
        for (size_t at = 0; at < input.size(); at += n)
            if (!::WriteFile(in_w, input.data() + at,
                             static_cast<DWORD>(std::min<size_t>(input.size() - at, 1u << 20)), &n,
                             nullptr) ||
                n == 0)
                break;
        ::CloseHandle(in_w);
    });
    std::thread errors([&] { Drain(err_r, &end.errors); });
    // The time limit: the child is ended, and its pipes close with it.
    std::thread reader([&] { Drain(out_r, &end.reply); });
    const DWORD waited = ::WaitForSingleObject(pi.hProcess, seconds ? seconds * 1000u : INFINITE);
    bool timed_out = false;
    if (waited == WAIT_TIMEOUT) {
        // The whole job: a play the child started holds its pipes too.
        if (!job || !::TerminateJobObject(job, 0xC0000102u /* the "timeout" status */))
            ::TerminateProcess(pi.hProcess, 0xC0000102u);
        ::WaitForSingleObject(pi.hProcess, INFINITE);
        timed_out = true;
    }
    reader.join();
    feed.join();
    errors.join();
    DWORD code = 0;
    ::GetExitCodeProcess(pi.hProcess, &code);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(pi.hThread);
    if (job) ::CloseHandle(job);
    ::CloseHandle(out_r);
    ::CloseHandle(err_r);
    end.code = static_cast<int>(code);
    // NTSTATUS error codes (0xC...) are exceptions that ended the process.
    end.signaled = timed_out || (code & 0xF0000000u) == 0xC0000000u;
    end.timed_out = timed_out;
    return end;
}

#endif

} // namespace wb::cli
