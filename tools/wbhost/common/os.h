// What wbhost needs of the operating system, for POSIX systems and Windows.
// Every path is UTF-8; on Windows it becomes UTF-16 only at the system call.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace wb::cli::os {

#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
inline constexpr const char *kPluginSuffix = ".dll";
#else
inline constexpr char kPathListSeparator = ':';
inline constexpr const char *kPluginSuffix = ".so";
#endif

// A UTF-8 path as the standard library's path type.
std::filesystem::path Utf8Path(const std::string &utf8);
std::string PathUtf8(const std::filesystem::path &p);

// The last separator ('/', and '\' on Windows), or npos.
size_t LastSeparator(const std::string &path);
bool HasSeparator(const std::string &path);
bool IsAbsolute(const std::string &path);
// The folder `path` is in: "." for a bare name, "/" for one at the root.
std::string FolderOf(const std::string &path);

bool IsRegularFile(const std::string &path);
bool Exists(const std::string &path);
// Both name one file (links and other names alike); false if either is missing.
bool SameFile(const std::string &a, const std::string &b);
// The names in a folder (no "." or ".."); empty if it cannot be read.
std::vector<std::string> ListFolder(const std::string &dir);
std::string ExecutablePath();

// A regular file opened for reading without waiting on it; "" on success,
// else why not ("does not exist", "is not a regular file", the system's words).
std::string CheckReadable(const std::string &path);
// A whole regular file (or standard input for "-"), at most `limit` + 1
// bytes; throws std::runtime_error with the reason.
std::string ReadFileText(const std::string &path, size_t limit);

// A new empty file beside `target` whose name starts with a dot, open for
// writing; returns its descriptor and sets *path, or -1 and sets *error.
int CreateTempBeside(const std::string &target, std::string *path, std::string *error);
// The same, and until ForgetTempFile() every signal that would end the
// process and can be caught removes the file first and says on standard
// error why `target` was not written ("<who>: stopped by SIGTERM; ...");
// a file-size limit (SIGXFSZ) ends it with exit code `too_large_exit` and
// "file too large".  Signals ignored when it is called stay ignored.
int CreateTempRemovedOnSignal(const std::string &target, std::string *path, std::string *error,
                              const std::string &who, int too_large_exit);
// While the temporary file lives, a fault (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGABRT, SIGTRAP, SIGSYS) at a time *which names an entry of `notes` is
// said as that entry's ("instance \"x\" (file.so)") crash; -1: none.  The
// notes must outlive the file.
void SetFaultNotes(const char *const *notes, size_t count, const std::atomic<int> *which);
// The same for an output to standard output, which has no file of its own:
// a signal says how `who`'s output ends ("...; standard output is cut
// short"); when standard output is a regular file, what the run wrote to
// it goes first ("... is not written").
void CatchSignalsWritingStandardOutput(const std::string &who, int too_large_exit);
// A run writing to standard output failed: when it is a regular file, what
// the run wrote to it goes (as a signal would have it).
void UndoStandardOutput();
// The temporary file is gone or renamed (or standard output complete):
// signals act as before.
void ForgetTempFile();
bool WriteAll(int fd, const void *data, size_t n);
bool CloseFile(int fd);
bool RemoveFile(const std::string &path);
// Replaces `to` with `from` in one step.
bool MoveFileOver(const std::string &from, const std::string &to, std::string *error);
std::string TempFolder();

// Standard output carries binary data unchanged.
void BinaryStandardOutput();
bool StandardErrorIsTerminal();

// The program's arguments in UTF-8 (on Windows taken from the wide
// command line; elsewhere as they are).
std::vector<std::string> Arguments(int argc, char **argv);

// The most memory this process has held at once, in KiB (the resident
// set's high-water mark; the peak working set on Windows); -1 if unknown.
int64_t PeakMemoryKib();

// Bytes the program holds of the C heap now (blocks allocated and not yet
// freed), or -1 where that cannot be told.
int64_t HeapInUse();

// How a child process ended, in words ("signal 11 (Segmentation fault)",
// "exception 0xC0000005").
std::string DescribeAbnormalEnd(int code);

} // namespace wb::cli::os
