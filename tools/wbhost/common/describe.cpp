#include "common/describe.h"

#include "common/child.h"
#include "common/os.h"
#include "common/plugin_info.h"

#include <nlohmann/json.hpp>

#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>

namespace wb::cli {

namespace {

namespace fs = std::filesystem;

// The child's answer follows this line, so that whatever a library prints
// on standard output before it (a spawned child's reply is its standard
// output) is not taken for one.
const char kAnswer[] = "\nwbhost-description-1\n";

// Whether an answer a library gave makes sense to a host; "" if it does.
std::string Nonsense(const nlohmann::ordered_json &m) {
    if (!m["name"].is_string() || m["name"].get<std::string>().empty()) return "no module name";
    int i = 0;
    for (const auto &p : m["pins"]) {
        const std::string at = "pin " + std::to_string(i++);
        if (p["name"].get<std::string>().empty()) return at + " has no name";
        if (p["direction"] == "?") return at + " is neither input nor output";
        if (p["type"] == "?") return at + " has no known type";
    }
    return "";
}

// In the child: describe, and answer {"ok"}, {"error"} (it could not be
// loaded or described: said as it is) or {"nonsense"}.
std::string DescribeHere(const std::string &path) {
#ifndef _WIN32
    // A fault ends the child by its signal, whoever installed a handler
    // (a sanitizer, the parent's temporary-file guard).
    for (int sig : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP, SIGSYS, SIGALRM})
        ::signal(sig, SIG_DFL);
#endif
    nlohmann::ordered_json reply;
    try {
        nlohmann::ordered_json m;
        std::string error;
        if (!PluginJson(path, &m, &error)) {
            reply["error"] = error;
        } else {
            const std::string nonsense = Nonsense(m);
            if (nonsense.empty())
                reply["ok"] = true;
            else
                reply["nonsense"] = nonsense;
        }
    } catch (const std::exception &e) {
        reply["nonsense"] = e.what();
    }
    return kAnswer + reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

[[maybe_unused]] const bool kDescribeJob = (RegisterChildJob("describe", DescribeHere), true);

std::string FileName(const std::string &path) {
    const size_t slash = os::LastSeparator(path);
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string SignalWord(int code) {
#ifdef _WIN32
    return os::DescribeAbnormalEnd(code);
#else
    struct Named {
        int sig;
        const char *name;
    };
    static const Named kNames[] = {
        {SIGSEGV, "SIGSEGV"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},   {SIGFPE, "SIGFPE"},
        {SIGABRT, "SIGABRT"}, {SIGTRAP, "SIGTRAP"}, {SIGSYS, "SIGSYS"},   {SIGKILL, "SIGKILL"},
        {SIGTERM, "SIGTERM"}, {SIGPIPE, "SIGPIPE"}, {SIGXCPU, "SIGXCPU"}, {SIGXFSZ, "SIGXFSZ"}};
    for (const Named &n : kNames)
        if (n.sig == code) return n.name;
    return "signal " + std::to_string(code);
#endif
}

// The verdict on one description, and whether it may be kept.
struct Verdict {
    std::string error;
    bool keep = true;
};

Verdict DescribeInChild(const std::string &path) {
    ChildEnd end;
    if (SpawnChildren()) {
        end = RunSelf("describe", path, kDescribeSeconds);
    } else {
#ifndef _WIN32
        end = RunChild([&] { return DescribeHere(path); },
                       [] {
                           // What the library prints is not the answer.
                           const int null = ::open("/dev/null", O_WRONLY);
                           if (null >= 0) ::dup2(null, 1), ::dup2(null, 2), ::close(null);
                       },
                       kDescribeSeconds);
#endif
    }
    const std::string who = FileName(path);
    if (!end.started) return {who + ": cannot start a child process to describe it", false};
    if (end.timed_out)
        return {who + ": hung (no answer within " + std::to_string(kDescribeSeconds) +
                    " s) while describing itself",
                false};
    if (end.signaled)
        return {who + ": crashed (" + SignalWord(end.code) + ") while describing itself"};
    const size_t at = end.reply.rfind(kAnswer);
    if (at == std::string::npos)
        return {who + ": exited (status " + std::to_string(end.code) + ") while describing itself"};
    const auto reply =
        nlohmann::json::parse(end.reply.substr(at + sizeof kAnswer - 1), nullptr, false);
    const auto field = [&](const char *key) {
        return reply.is_object() ? reply.value(key, nlohmann::json()) : nlohmann::json();
    };
    if (field("ok") == true) return {""};
    if (field("error").is_string()) return {field("error").get<std::string>()};
    if (field("nonsense").is_string())
        return {who + ": answered nonsense while describing itself (" +
                field("nonsense").get<std::string>() + ")"};
    return {who + ": answered nonsense while describing itself"};
}

// ------------------------------------------------------------------ cache

std::string CacheFile() {
    std::string base;
    if (const char *x = std::getenv("XDG_CACHE_HOME"); x && *x) {
        base = x;
    } else {
#ifdef _WIN32
        if (const char *l = std::getenv("LOCALAPPDATA"); l && *l) base = l;
#else
        if (const char *h = std::getenv("HOME"); h && *h) base = std::string(h) + "/.cache";
#endif
    }
    return base.empty() ? "" : base + "/wbhost/descriptions.json";
}

struct Stamp {
    bool ok = false;
    std::string key; // the absolute path
    uintmax_t size = 0;
    int64_t mtime = 0;
};

Stamp StampOf(const std::string &path) {
    Stamp s;
    std::error_code ec;
    const fs::path abs = fs::absolute(os::Utf8Path(path), ec);
    if (ec) return s;
    s.key = os::PathUtf8(abs.lexically_normal());
    s.size = fs::file_size(abs, ec);
    if (ec) return s;
    const auto t = fs::last_write_time(abs, ec);
    if (ec) return s;
    s.mtime = static_cast<int64_t>(t.time_since_epoch().count());
    s.ok = true;
    return s;
}

bool Matches(const nlohmann::json &entry, const Stamp &s) {
    return entry.is_object() && entry.value("size", nlohmann::json()) == s.size &&
           entry.value("mtime", nlohmann::json()) == s.mtime &&
           entry.value("error", nlohmann::json()).is_string();
}

nlohmann::json ReadCache(const std::string &file) {
    nlohmann::json cache;
    try {
        cache = nlohmann::json::parse(os::ReadFileText(file, 16u << 20), nullptr, false);
    } catch (const std::exception &) {}
    if (!cache.is_object() || cache["version"] != 1 || !cache["libraries"].is_object())
        cache = {{"version", 1}, {"libraries", nlohmann::json::object()}};
    return cache;
}

// Written whole beside the old one and moved over it, so that a reader
// never sees half of it; entries of files since gone or changed are left out.
void WriteCache(const std::string &file, nlohmann::json cache) {
    std::error_code ec;
    fs::create_directories(os::Utf8Path(file).parent_path(), ec);
    nlohmann::json kept = nlohmann::json::object();
    for (const auto &[key, entry] : cache["libraries"].items())
        if (Matches(entry, StampOf(key))) kept[key] = entry;
    cache["libraries"] = kept;
    std::string temp, why;
    const int fd = os::CreateTempBeside(file, &temp, &why);
    if (fd < 0) return;
    const std::string text = cache.dump(1, ' ', false, nlohmann::json::error_handler_t::replace);
    const bool wrote = os::WriteAll(fd, text.data(), text.size());
    if (!os::CloseFile(fd) || !wrote || !os::MoveFileOver(temp, file, &why)) os::RemoveFile(temp);
}

} // namespace

std::string VetLibrary(const std::string &path) {
    // Threads (Python's renders) ask at once; one child at a time will do.
    static std::mutex lock;
    const std::lock_guard<std::mutex> hold(lock);
    // Answers in this run, by path, size and time too: a process that runs
    // long (Python's) sees a library rebuilt under it.
    static std::map<std::string, std::string> seen;
    const Stamp stamp = StampOf(path);
    const std::string seen_key =
        path + '\n' + std::to_string(stamp.size) + '\n' + std::to_string(stamp.mtime);
    if (const auto it = seen.find(seen_key); it != seen.end()) return it->second;
    const std::string file = CacheFile();
    if (stamp.ok && !file.empty()) {
        const nlohmann::json cache = ReadCache(file);
        const auto &libs = cache.at("libraries");
        if (libs.contains(stamp.key) && Matches(libs.at(stamp.key), stamp))
            return seen[seen_key] = libs.at(stamp.key).at("error").get<std::string>();
    }
    const Verdict v = DescribeInChild(path);
    if (v.keep && stamp.ok && !file.empty()) {
        nlohmann::json cache = ReadCache(file);
        cache["libraries"][stamp.key] = {
            {"size", stamp.size}, {"mtime", stamp.mtime}, {"error", v.error}};
        WriteCache(file, cache);
    }
    return seen[seen_key] = v.error;
}

} // namespace wb::cli
