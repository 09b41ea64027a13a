// wbhost validate: a strict validator.  A table of named checks, each run
// in a child process so that a crash (or a sanitizer's abort) is reported
// as Crashed rather than ending the run; contract reports on standard error
// fail the check.
#include "validate/validate.h"

#include "common/child.h"
#include "commands.h"
#include "validate/validate_script.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include "instance.h"
#include "metadata.h"
#include "script.h"

#include "common/os.h"
#include "render/wav_writer.h"

#ifndef _WIN32
#include <unistd.h>
#endif

#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <random>
#include <set>
#include <sstream>

namespace wb::cli {

namespace {

std::unique_ptr<wb::host::Library> LoadOrThrow(const Context &c) {
    std::string error;
    auto lib = wb::host::Library::Load(c.path, &error);
    if (!lib) throw std::runtime_error(error);
    return lib;
}

// Host calls a process function may make.
bool AllowedFromProcess(int32_t op) {
    switch (op) {
    case HC_SET_PIN_STATUS:
    case HC_GET_SAMPLE_CLOCK:
    case HC_GET_BLOCK_START_CLOCK:
    case HC_GET_TIME_INFO:
    case HC_SLEEP:
    case HC_PROCESS_FUNCTION_CHANGED: return true;
    default: return false;
    }
}

// Range of a sample input in stream values (volts / 10).
std::pair<float, float> Range(const wb::host::PinDecl &d) {
    const auto [lo, hi] = InputVolts(d);
    return {static_cast<float>(lo) / 10.0f, static_cast<float>(hi) / 10.0f};
}

// One block of random values for a sample input: steady or changing at
// every sample, and (hostile) now and then one of the odd values.
void RandomSamples(wb::host::Instance &inst, const wb::host::PinDecl &d, int32_t block,
                   bool hostile, std::mt19937 &rng) {
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto &odd = wb::host::kOddSamples;
    const auto [lo, hi] = Range(d);
    float *buf = inst.buffer(d.index);
    const bool steady = rng() % 2;
    float v = lo + (hi - lo) * unit(rng);
    for (int32_t k = 0; k < block; ++k) {
        if (!steady) v = lo + (hi - lo) * unit(rng);
        buf[k] = hostile && rng() % 5 == 0 ? odd[rng() % 7] : v;
    }
}

// Now and then an event at a random clock inside the block: a value (one
// of the items; hostile, now and then any) or a status.
void RandomEvent(wb::host::Instance &inst, const wb::host::PinDecl &d, int32_t block, bool hostile,
                 std::mt19937 &rng) {
    if (rng() % 3 != 0) return;
    const uint32_t at = inst.clock() + static_cast<uint32_t>(rng() % static_cast<uint32_t>(block));
    const int32_t status = static_cast<int32_t>(rng() % 3);
    if (d.datatype == DT_ENUM || d.datatype == DT_BOOL || d.datatype == DT_INT) {
        const auto items = wb::host::EnumItems(d.list_text);
        int32_t value = items.empty() ? 0 : items[rng() % items.size()].first;
        if (hostile && rng() % 3 == 0) value = static_cast<int32_t>(static_cast<int16_t>(rng()));
        inst.QueueValue(d.index, value, at, status);
    } else {
        inst.QueueStatus(d.index, status, at);
    }
}

// The block's process-time host calls: only those allowed, statuses in
// clock order.
Result CheckProcessCalls(const wb::host::Instance &inst) {
    uint32_t last = 0;
    bool first = true;
    for (const auto &call : inst.calls) {
        if (!call.in_process) continue;
        if (!AllowedFromProcess(call.opcode))
            return Fail("a process function made host call " + std::to_string(call.opcode));
        if (call.opcode != HC_SET_PIN_STATUS) continue;
        const auto clock = static_cast<uint32_t>(call.pointer);
        if (!first && static_cast<int32_t>(clock - last) < 0)
            return Fail("statuses inside a block went back from clock " + std::to_string(last) +
                        " to " + std::to_string(clock));
        last = clock;
        first = false;
    }
    return {};
}

// Finite inputs give finite sample outputs.
Result CheckFinite(wb::host::Instance &inst, int b, float rate, int32_t block) {
    for (const auto &d : inst.declarations()) {
        if (d.direction != DR_OUT || d.datatype != DT_FSAMPLE) continue;
        const float *buf = inst.buffer(d.index);
        for (int32_t k = 0; k < block; ++k)
            if (!std::isfinite(buf[k]))
                return Fail("output \"" + d.name + "\" is not finite (" + std::to_string(buf[k]) +
                            ") at sample " + std::to_string(k) + " of block " + std::to_string(b) +
                            " with finite inputs, rate " + std::to_string(static_cast<int>(rate)) +
                            ", block size " + std::to_string(block));
    }
    return {};
}

// Drives one instance with random inputs and events; checks outputs,
// status clocks and process-time host calls after every block.
Result Drive(const Context &c, wb::host::Library &lib, float rate, int32_t block, bool hostile,
             std::mt19937 &rng) {
    wb::host::InstanceOptions o;
    o.sample_rate = rate;
    o.block_size = block;
    std::string error;
    auto inst = wb::host::Instance::Create(lib, o, &error);
    if (!inst) return Fail(error);
    WBTimeInfo ti = wb::host::PlayingTransport(120);
    inst->SetTimeInfo(&ti);
    wb::host::ConnectAll(*inst, c.wav);
    inst->Open();
    const int blocks = 4 + c.level * 2;
    for (int b = 0; b < blocks; ++b) {
        for (const auto &d : inst->declarations()) {
            if (d.direction != DR_IN) continue;
            if (d.datatype == DT_FSAMPLE) RandomSamples(*inst, d, block, hostile, rng);
            RandomEvent(*inst, d, block, hostile, rng);
        }
        if (hostile && rng() % 4 == 0)
            inst->QueueStatus(inst->pin_count() + static_cast<int>(rng() % 5), 1, inst->clock());
        inst->ClearLog();
        inst->Run(block);
        if (Result r = CheckProcessCalls(*inst); r.outcome != Outcome::Passed) return r;
        if (hostile) continue;
        if (Result r = CheckFinite(*inst, b, rate, block); r.outcome != Outcome::Passed) return r;
    }
    return {};
}

bool KnownType(int32_t t) {
    return t == DT_ENUM || t == DT_TEXT || t == DT_BOOL || t == DT_FSAMPLE || t == DT_INT;
}

// What is wrong with one pin's declaration, or "". Kept whole: one test a
// rule, in the order a report names them.
std::string PinProblem(const wb::host::PinDecl &p) {
    const std::string where = "pin " + std::to_string(p.index) + " \"" + p.name + "\": ";
    if (p.name.empty()) return where + "no name";
    if (p.direction != DR_IN && p.direction != DR_OUT) return where + "bad direction";
    if (!KnownType(p.datatype)) return where + "bad data type " + std::to_string(p.datatype);
    if (p.datatype == DT_ENUM && p.direction == DR_IN &&
        (!p.has_list || wb::host::EnumItems(p.list_text).empty()))
        return where + "an enum input needs an item list";
    if (p.has_default && (p.datatype == DT_FSAMPLE || p.datatype == DT_ENUM)) {
        char *end = nullptr;
        std::strtod(p.default_value.c_str(), &end);
        if (end == p.default_value.c_str() || *end)
            return where + "default \"" + p.default_value + "\" is not a number";
    }
    if (p.datatype == DT_FSAMPLE && p.has_list) {
        float a, b, x, y;
        if (std::sscanf(p.list_text.c_str(), "%f,%f,%f,%f", &a, &b, &x, &y) != 4)
            return where + "range is not four numbers";
    }
    return "";
}

Result CheckDescribe(Context &c) {
    auto lib = LoadOrThrow(c);
    wb::host::ModuleInfo info;
    std::string error;
    if (!Describe(*lib, &info, &error)) return Fail(error);
    if (info.name.empty() || info.id.empty() || info.about.empty())
        return Fail("name, id and about text must not be empty");
    if (lib->kind() == wb::host::Interface::TwoEntry && info.sdk_version != WB_SDK_VERSION)
        return Fail("sdk_version is " + std::to_string(info.sdk_version));
    if (info.pins.empty()) return Fail("no pins");
    for (const auto &p : info.pins)
        if (const std::string problem = PinProblem(p); !problem.empty()) return Fail(problem);
    // Indexes beyond the table answer 0.
    std::string err;
    auto inst = wb::host::Instance::Create(*lib, {}, &err);
    for (int32_t index : {-1, -1000, static_cast<int32_t>(info.pins.size()) + 1, 1 << 30}) {
        WBPinProperties p{};
        if (inst->Dispatch(MD_GET_PIN_PROPERTIES, index, 0, &p) != 0)
            return Fail("pin index " + std::to_string(index) + " answers a pin");
    }
    return {};
}

Result CheckInstances(Context &c) {
    auto lib = LoadOrThrow(c);
    std::vector<std::unique_ptr<wb::host::Instance>> all;
    std::string error;
    for (int i = 0; i < 8 + 4 * c.level; ++i) {
        wb::host::InstanceOptions o;
        o.block_size = 64;
        auto inst = wb::host::Instance::Create(*lib, o, &error);
        if (!inst) return Fail(error);
        inst->Open();
        all.push_back(std::move(inst));
    }
    for (int round = 0; round < 4; ++round)
        for (auto &inst : all) inst->Run(64);
    while (!all.empty())
        all.erase(all.begin() + static_cast<std::ptrdiff_t>(all.size() / 2)); // out of order
    return {};
}

Result CheckRatesAndBlocks(Context &c) {
    auto lib = LoadOrThrow(c);
    std::mt19937 rng(c.seed);
    const float rates[] = {8000, 11025, 22050, 44100, 48000, 88200, 96000, 192000, 384000};
    std::vector<int32_t> blocks = {1, 2, 7, 64, 333, 1024, 4096};
    for (float rate : rates) {
        for (int32_t block : blocks) {
            if (c.level < 5 && block > 1024 && rate != 44100) continue;
            Result r = Drive(c, *lib, rate, block, false, rng);
            if (r.outcome != Outcome::Passed) return r;
        }
    }
    return {};
}

Result CheckHostileInput(Context &c) {
    auto lib = LoadOrThrow(c);
    std::mt19937 rng(c.seed ^ 0x9E3779B9u);
    for (int round = 0; round < c.level * 3; ++round) {
        Result r = Drive(c, *lib, 44100, static_cast<int32_t>(1 + rng() % 512), true, rng);
        if (r.outcome != Outcome::Passed) return r;
    }
    return {};
}

Result CheckBadHostCalls(Context &c) {
    auto lib = LoadOrThrow(c);
    std::string error;
    auto inst = wb::host::Instance::Create(*lib, {}, &error);
    if (!inst) return Fail(error);
    inst->Open();
    // Opcodes outside every table (7 and 10 are the two-entry framework's
    // own contract checks, so they are left out).
    for (int32_t op :
         {4, 5, 9, 11, 14, 15, 99, 1000, -1, -7, 0x7FFFFFFF, static_cast<int32_t>(0x80000000)}) {
        if (lib->kind() == wb::host::Interface::MainEntry && (op == 9 || op == 11)) continue;
        WBPinProperties scratch{};
        if (inst->Dispatch(op, 3, 5, &scratch, 0.5f) != 0 &&
            lib->kind() == wb::host::Interface::TwoEntry)
            return Fail("opcode " + std::to_string(op) + " answers non-zero");
    }
    if (lib->kind() == wb::host::Interface::TwoEntry) {
        for (intptr_t pin : {-1, 1000, 1 << 20}) {
            WBEvent e{static_cast<WBWord>(inst->clock()), ET_PIN_STATUS, PS_CHANGED, 0,
                      reinterpret_cast<void *>(pin)};
            inst->SendEvent(e);
        }
        for (int type : {1, 3, 6, 22, 99}) {
            WBEvent e{static_cast<WBWord>(inst->clock()), type, 1, 1, nullptr};
            inst->SendEvent(e);
        }
    } else {
        for (intptr_t pin : {-1, 1000, 1 << 20}) {
            WBHostEventV1 e{static_cast<WBWord>(inst->clock()), ET_PIN_STATUS, PS_CHANGED, 0,
                            reinterpret_cast<void *>(pin)};
            inst->Dispatch(MD_ADD_EVENT, 0, 0, &e);
        }
        WBHostEventV1 call{0, ET_DELAYED_CALL, 0, 0, reinterpret_cast<void *>(intptr_t{16})};
        inst->Dispatch(MD_ADD_EVENT, 0, 0, &call);
        inst->Dispatch(MD_ADD_EVENT, 0, 0, nullptr);
    }
    inst->Run(64);
    return {};
}

} // namespace

const std::vector<Check> &FormChecks() {
    static const std::vector<Check> checks = {
        {"describe", "description and pin table are well-formed", CheckDescribe},
        {"instances", "many instances open, process and close in any order", CheckInstances},
        {"rates-and-blocks",
         "8 kHz to 384 kHz, blocks of 1 to 4096, random events: finite outputs, ordered statuses, "
         "allowed host calls",
         CheckRatesAndBlocks},
        {"hostile-input",
         "NaN, infinities, denormals, huge values and out-of-range enums on every input",
         CheckHostileInput},
        {"bad-host-calls", "opcodes, pin indexes and event types out of range", CheckBadHostCalls},
    };
    return checks;
}

namespace {

// The startup check first: the others run only when it passes.
std::vector<Check> AllChecks() {
    std::vector<Check> all = {StartupCheck()};
    for (const auto *table : {&FormChecks(), &LibraryChecks(), &PromiseChecks()})
        for (const Check &c : *table) all.push_back(c);
    return all;
}

const char *OutcomeName(Outcome o) {
    switch (o) {
    case Outcome::Passed: return "Passed";
    case Outcome::Failed: return "Failed";
    case Outcome::Skipped: return "Skipped";
    case Outcome::Crashed: return "Crashed";
    }
    return "?";
}

// The sanitizer's own verdict line, when a child died of one.
std::string SanitizerLine(const std::string &errors) {
    for (const char *mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:"}) {
        const size_t at = errors.find(mark);
        if (at == std::string::npos) continue;
        const size_t start = errors.rfind('\n', at);
        const size_t end = errors.find('\n', at);
        return errors.substr(start == std::string::npos ? 0 : start + 1,
                             (end == std::string::npos ? errors.size() : end) -
                                 (start == std::string::npos ? 0 : start + 1));
    }
    return "";
}

std::string FirstLines(const std::string &s, int n) {
    std::istringstream in(s);
    std::string line, out;
    for (int i = 0; i < n && std::getline(in, line); ++i) out += (out.empty() ? "" : " | ") + line;
    return out;
}

// A check's answer, framed so that nothing else a child writes (a
// library's own output on a spawned child's standard output, a partial
// answer) passes for one: the parent's token, the length, the answer.
std::string Verdict(const std::string &token, const Result &r) {
    const std::string body =
        std::to_string(static_cast<int>(r.outcome)) + "\n" + r.script + "\n" + r.message;
    return "\n" + token + " " + std::to_string(body.size()) + "\n" + body;
}

// The answer inside a child's reply; false when there is none.
bool ReadVerdict(const std::string &reply, const std::string &token, Result *r) {
    const size_t at = reply.rfind("\n" + token + " ");
    if (at == std::string::npos) return false;
    const size_t head = at + token.size() + 2;
    const size_t nl = reply.find('\n', head);
    if (nl == std::string::npos) return false;
    const std::string body = reply.substr(nl + 1);
    if (reply.substr(head, nl - head) != std::to_string(body.size())) return false;
    const size_t a = body.find('\n');
    const size_t b = a == std::string::npos ? a : body.find('\n', a + 1);
    if (b == std::string::npos || a != 1 || body[0] < '0' || body[0] > '3') return false;
    r->outcome = static_cast<Outcome>(body[0] - '0');
    r->script = body.substr(a + 1, b - a - 1);
    r->message = body.substr(b + 1);
    return true;
}

std::string RunCheckHere(const Check &check, Context &c, const std::string &token) {
    Result r;
    try {
        r = check.run(c);
    } catch (const std::exception &e) {
        r = Fail(e.what());
    }
    return Verdict(token, r);
}

// The job of a check child started as a program of its own.
std::string CheckJob(const std::string &input) {
    const auto j = nlohmann::json::parse(input);
    Context c{j["path"], j["name"],      j["level"],  j["seed"],
              j["wav"],  j["repro_dir"], j["max_ns"], j["control"]};
    for (const Check &check : AllChecks())
        if (check.name == j["check"].get<std::string>())
            return RunCheckHere(check, c, j["token"].get<std::string>());
    return Verdict(j["token"].get<std::string>(), Result{Outcome::Skipped, "no such check", ""});
}

[[maybe_unused]] const bool kCheckJob = (RegisterChildJob("check", CheckJob), true);

// A token no library can guess, one per run.
const std::string &RunToken() {
    static const std::string token = [] {
        std::random_device rd;
        char b[40];
        std::snprintf(b, sizeof b, "wbhost-verdict-%08x%08x", rd(), rd());
        return std::string(b);
    }();
    return token;
}

unsigned LimitOf(const Check &check, int level) {
    return check.limit ? check.limit(level) : static_cast<unsigned>(120 + 60 * level);
}

// The step a child's last step mark names (and its standard error without
// the marks).
std::string LastStep(std::string *errors) {
    std::string step, rest;
    std::istringstream in(*errors);
    std::string line;
    const std::string mark = kStepMark;
    while (std::getline(in, line)) {
        if (line.compare(0, mark.size(), mark) == 0)
            step = line.substr(mark.size());
        else
            rest += line + "\n";
    }
    *errors = rest;
    return step;
}

const char kNoAnswer[] = "no answer within the time limit of ";

// The check's child, its standard error kept; not started when there is
// no child to be had.
ChildEnd StartCheck(const Check &check, Context &c, unsigned limit, const std::string &token) {
    if (SpawnChildren()) {
        const nlohmann::json job = {{"path", c.path},      {"name", c.name},
                                    {"level", c.level},    {"seed", c.seed},
                                    {"wav", c.wav},        {"repro_dir", c.repro_dir},
                                    {"max_ns", c.max_ns},  {"control", c.control},
                                    {"check", check.name}, {"token", token}};
        return RunSelf("check", job.dump(), limit);
    }
    ChildEnd child;
#ifndef _WIN32
    FILE *err = std::tmpfile();
    if (!err) return child;
    child = RunChild([&] { return RunCheckHere(check, c, token); },
                     [&] { ::dup2(::fileno(err), 2); }, limit);
    char buf[512];
    std::rewind(err);
    while (std::fgets(buf, sizeof buf, err)) child.errors += buf;
    std::fclose(err);
#endif
    return child;
}

// What a child that ended badly said: its sanitizer's line, else its first
// lines on standard error.
std::string Said(const std::string &errors) {
    const std::string sanitizer = SanitizerLine(errors);
    return !sanitizer.empty() ? ": " + sanitizer
           : errors.empty()   ? ""
                              : ": " + FirstLines(errors, 3);
}

// A verdict of Passed stands only without a contract report or a
// sanitizer's on standard error.
Result Reported(const Result &r, const std::string &errors) {
    if (r.outcome != Outcome::Passed) return r;
    if (errors.find("Assertion failed") != std::string::npos)
        return Fail("contract report: " +
                    FirstLines(errors.substr(errors.find("Assertion failed")), 1));
    for (const char *said : {"runtime error", "ThreadSanitizer"})
        if (errors.find(said) != std::string::npos)
            return Fail("sanitizer: " + FirstLines(errors.substr(errors.find(said)), 1));
    return r;
}

// Runs one check in a child; its standard error is kept for the verdict.
Result RunIsolated(const Check &check, Context &c) {
    const unsigned limit = LimitOf(check, c.level);
    const std::string &token = RunToken();
    const ChildEnd child = StartCheck(check, c, limit, token);
    if (!child.started) return Result{Outcome::Skipped, "cannot start a child process", ""};
    std::string errors = child.errors;
    const std::string step = LastStep(&errors);
    const std::string during = step.empty() ? "" : " while " + step;

    Result r;
    const bool answered = ReadVerdict(child.reply, token, &r);
    if (child.timed_out)
        return Result{Outcome::Failed,
                      kNoAnswer + std::to_string(limit) + " s" + during + " (a hang?)", ""};
    if (child.signaled)
        return Result{Outcome::Crashed, child.Describe() + during + Said(errors), ""};
    if (child.code != 0 || !answered)
        return Result{Outcome::Crashed,
                      "ended without a verdict (" + child.Describe() + ")" + during + Said(errors),
                      ""};
    return Reported(r, errors);
}

std::string MakeTestWav() {
    std::string path, why;
    const int fd = os::CreateTempBeside(os::TempFolder() + "/wbhost_validate.wav", &path, &why);
    if (fd < 0) return "";
    std::vector<int32_t> frames(2 * 4410);
    for (size_t k = 0; k < frames.size(); ++k)
        frames[k] = static_cast<int32_t>(
                        static_cast<short>(8000 * std::sin(0.05 * static_cast<double>(k)))) *
                    65536;
    StreamWriter w(fd, 2, 44100, SampleFormat::Pcm16, 4410);
    w.Ints(frames.data(), frames.size());
    const bool ok = w.Finish();
    if (!os::CloseFile(fd) || !ok) {
        os::RemoveFile(path);
        return "";
    }
    return path;
}

std::string Xml(const std::string &s) {
    std::string out;
    for (char ch : s) {
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (static_cast<unsigned char>(ch) >= 0x20 || ch == '\n' || ch == '\t') out += ch;
        }
    }
    return out;
}

struct JunitCounts {
    int tests = 0, failures = 0, skipped = 0;
    double seconds = 0;
};

JunitCounts Count(const nlohmann::ordered_json &checks) {
    JunitCounts n;
    for (const auto &c : checks) {
        ++n.tests;
        const std::string o = c["outcome"];
        n.failures += o == "Failed" || o == "Crashed";
        n.skipped += o == "Skipped";
        n.seconds += c["seconds"].get<double>();
    }
    return n;
}

void WriteTestcase(std::FILE *f, const std::string &plugin, const nlohmann::ordered_json &c) {
    const std::string o = c["outcome"], m = c["message"], name = c["check"];
    std::fprintf(f, "    <testcase classname=\"%s\" name=\"%s\" time=\"%.3f\"", Xml(plugin).c_str(),
                 Xml(name).c_str(), c["seconds"].get<double>());
    const std::string script = c.contains("script") ? c["script"].get<std::string>() : "";
    if (o == "Passed" && m.empty()) {
        std::fprintf(f, "/>\n");
        return;
    }
    std::fprintf(f, ">\n");
    if (o == "Failed" || o == "Crashed")
        std::fprintf(f, "      <failure type=\"%s\" message=\"%s\">%s</failure>\n", o.c_str(),
                     Xml(m).c_str(), Xml(m).c_str());
    else if (o == "Skipped")
        std::fprintf(f, "      <skipped message=\"%s\"/>\n", Xml(m).c_str());
    if (!script.empty() || o == "Passed")
        std::fprintf(f, "      <system-out>%s</system-out>\n",
                     Xml(o == "Passed" ? m : "script: " + script).c_str());
    std::fprintf(f, "    </testcase>\n");
}

// One <testsuite> per plug-in, one <testcase> per check.
bool WriteJunit(const std::string &file, const nlohmann::ordered_json &report) {
    std::FILE *f = std::fopen(file.c_str(), "w");
    if (!f) return false;
    JunitCounts all;
    for (const auto &p : report) {
        const JunitCounts n = Count(p["checks"]);
        all.tests += n.tests, all.failures += n.failures, all.skipped += n.skipped;
    }
    std::fprintf(f,
                 "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=\"wbhost validate\" "
                 "tests=\"%d\" failures=\"%d\" skipped=\"%d\">\n",
                 all.tests, all.failures, all.skipped);
    for (const auto &p : report) {
        const std::string plugin = p["plugin"];
        const JunitCounts n = Count(p["checks"]);
        std::fprintf(
            f,
            "  <testsuite name=\"%s\" tests=\"%d\" failures=\"%d\" skipped=\"%d\" time=\"%.3f\">\n",
            Xml(plugin).c_str(), n.tests, n.failures, n.skipped, n.seconds);
        for (const auto &c : p["checks"]) WriteTestcase(f, plugin, c);
        std::fprintf(f, "  </testsuite>\n");
    }
    std::fprintf(f, "</testsuites>\n");
    return std::fclose(f) == 0;
}

// A new, empty folder in the system's temporary folder.
std::string FreshFolder(std::string *why) {
    std::random_device device;
    std::mt19937 rng(device() ^ static_cast<uint32_t>(
                                    std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int attempt = 0; attempt < 100; ++attempt) {
        char name[32];
        std::snprintf(name, sizeof name, "/wbhost-validate-%08x", static_cast<unsigned>(rng()));
        const std::string dir = os::TempFolder() + name;
        std::error_code ec;
        if (std::filesystem::create_directory(os::Utf8Path(dir), ec)) return dir;
        if (ec) *why = ec.message();
    }
    if (why->empty()) *why = "every name tried was taken";
    return "";
}

// The sample inputs the plug-in's metadata says it reads once per call or
// only at events: the scripts hold them between events, as a host that
// knows the module would.  A note when there is no usable metadata.
struct Held {
    std::vector<std::string> inputs;
    std::string note;
};

std::string HeldJob(const std::string &path) {
    std::string error;
    auto lib = wb::host::Library::Load(path, &error);
    wb::host::ModuleInfo info;
    if (!lib || !Describe(*lib, &info, &error)) return ""; // the checks say why
    const auto md = wb::host::LoadMetadata(path, info);
    return nlohmann::json{{"inputs", md.HeldInputs(info)}, {"note", md.note}}.dump();
}

[[maybe_unused]] const bool kHeldJob = (RegisterChildJob("held", HeldJob), true);

// Read in a child, as every check is: the library is never loaded here.
Held HeldInputs(const std::string &path, unsigned limit) {
    ChildEnd child;
    if (SpawnChildren()) {
        child = RunSelf("held", path, limit);
    } else {
#ifndef _WIN32
        child = RunChild([&] { return HeldJob(path); }, {}, limit);
#endif
    }
    if (!child.started || child.signaled || child.timed_out || child.code != 0) return {};
    try {
        const auto j = nlohmann::json::parse(child.reply);
        return {j["inputs"].get<std::vector<std::string>>(), j["note"].get<std::string>()};
    } catch (const std::exception &) {
        return {};
    }
}

std::string DeliverableName(const std::string &path) {
    const size_t slash = os::LastSeparator(path);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos) name.resize(dot);
    return name;
}

using json = nlohmann::ordered_json;

bool IsFailure(const Result &r) {
    return r.outcome == Outcome::Failed || r.outcome == Outcome::Crashed;
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A run over every plug-in named: its counts and its report.
class Run {
public:
    Run(const ValidateOptions &o, const std::vector<Check> &checks, const std::string &wav,
        const std::string &repro_dir)
        : m_o(o), m_checks(checks), m_wav(wav), m_repro_dir(repro_dir) {}

    void Plugin(const std::string &path);
    // The report: JUnit where asked, JSON or text; the exit code.
    int Finish();
    int scripts() const { return m_scripts; }

private:
    void Emit(const char *name, const Result &r, const char *description, double seconds);
    void AddHeld(const Check &startup, Context *c);
    void RunChecks(Context &c);

    const ValidateOptions &m_o;
    const std::vector<Check> &m_checks;
    const std::string &m_wav, &m_repro_dir;
    int m_failures = 0, m_total = 0, m_scripts = 0;
    json m_report = json::array();
    json m_entry; // the plug-in's at hand
};

// A check's result into the plug-in's report and, without --json, printed.
void Run::Emit(const char *name, const Result &r, const char *description, double seconds) {
    ++m_total;
    if (IsFailure(r)) ++m_failures;
    json item = {{"check", name}, {"outcome", OutcomeName(r.outcome)}, {"message", r.message}};
    if (!r.script.empty()) {
        item["script"] = r.script;
        ++m_scripts;
    }
    item["seconds"] = std::round(seconds * 1000.0) / 1000.0;
    m_entry["checks"].push_back(item);
    if (m_o.json) return;
    std::printf("  %-20s %-8s %s\n", name, OutcomeName(r.outcome),
                r.message.empty() ? (m_o.verbose ? description : "") : r.message.c_str());
    if (!r.script.empty()) std::printf("  %-20s %-8s script: %s\n", "", "", r.script.c_str());
    std::fflush(stdout);
}

// The inputs the plug-in's metadata holds between events, beside those
// named with --control.
void Run::AddHeld(const Check &startup, Context *c) {
    const Held held = HeldInputs(c->path, LimitOf(startup, c->level));
    for (const auto &name : held.inputs)
        if (std::find(c->control.begin(), c->control.end(), name) == c->control.end())
            c->control.push_back(name);
    m_entry["held"] = c->control;
    if (held.note.empty()) return;
    m_entry["metadata_note"] = held.note;
    if (!m_o.json) std::printf("  metadata: %s\n", held.note.c_str());
}

// The library is loaded only in children: one that crashes or hangs as it
// loads must not take the validator with it.  When startup fails, or a
// check finds no answer in its time, the checks after it are not run (each
// would wait as long).
void Run::RunChecks(Context &c) {
    const Check &startup = m_checks.front();
    const auto t0 = std::chrono::steady_clock::now();
    const Result started = RunIsolated(startup, c);
    const double startup_seconds = SecondsSince(t0);
    std::string stop = IsFailure(started) ? "not run: the library did not start (see startup)" : "";
    if (stop.empty()) AddHeld(startup, &c);
    for (const Check &check : m_checks) {
        const bool chosen = m_o.only.empty() || std::find(m_o.only.begin(), m_o.only.end(),
                                                          check.name) != m_o.only.end();
        if (&check == &startup) {
            if (chosen || IsFailure(started))
                Emit(check.name, started, check.description, startup_seconds);
            continue;
        }
        if (!chosen) continue;
        if (!stop.empty()) {
            Emit(check.name, Result{Outcome::Skipped, stop, ""}, check.description, 0);
            continue;
        }
        const auto t1 = std::chrono::steady_clock::now();
        const Result r = RunIsolated(check, c);
        const double seconds = SecondsSince(t1);
        if (r.message.rfind(kNoAnswer, 0) == 0)
            stop = std::string("not run: ") + check.name + " found no answer in its time";
        Emit(check.name, r, check.description, seconds);
    }
}

void Run::Plugin(const std::string &path) {
    if (!m_o.json) std::printf("%s (level %d, seed %u)\n", path.c_str(), m_o.level, m_o.seed);
    m_entry = json();
    m_entry["plugin"] = path;
    m_entry["level"] = m_o.level;
    m_entry["seed"] = m_o.seed;
    m_entry["checks"] = json::array();
    Context c{path,  DeliverableName(path), m_o.level,  m_o.seed,
              m_wav, m_repro_dir,           m_o.max_ns, m_o.control};
    RunChecks(c);
    m_report.push_back(m_entry);
}

int Run::Finish() {
    if (!m_o.junit.empty() && !WriteJunit(m_o.junit, m_report)) {
        std::fprintf(stderr, "wbhost validate: cannot write %s\n", m_o.junit.c_str());
        return kOutputError;
    }
    if (m_o.json) {
        json all;
        all["plugins"] = m_report;
        all["passed"] = m_total - m_failures;
        all["failed"] = m_failures;
        if (m_scripts) all["scripts"] = m_repro_dir;
        std::printf("%s\n", all.dump(2).c_str());
    } else {
        std::printf("%d passed, %d failed\n", m_total - m_failures, m_failures);
        if (m_scripts) std::printf("failing scripts in %s\n", m_repro_dir.c_str());
    }
    return m_failures ? kFailed : kOk;
}

// Every name given with --only is a check's.
bool KnownChecks(const ValidateOptions &o, const std::vector<Check> &checks) {
    for (const auto &name : o.only) {
        bool known = false;
        for (const Check &check : checks) known |= name == check.name;
        if (!known) {
            std::fprintf(stderr, "wbhost validate: no check \"%s\" (see validate --list)\n",
                         name.c_str());
            return false;
        }
    }
    return true;
}

} // namespace

int Validate(const ValidateOptions &o) {
    const std::vector<Check> checks = AllChecks();
    if (o.list) {
        for (const Check &check : checks) std::printf("%-20s %s\n", check.name, check.description);
        return kOk;
    }
    if (!KnownChecks(o, checks)) return kUsage;
    const std::string wav = MakeTestWav();
    // Failing scripts go where asked, else to a folder of this run's own,
    // removed again when nothing failed.
    std::string repro_dir = o.repro_dir;
    if (repro_dir.empty()) {
        std::string why;
        repro_dir = FreshFolder(&why);
        if (repro_dir.empty()) {
            std::fprintf(stderr, "wbhost validate: cannot make a folder for failing scripts: %s\n",
                         why.c_str());
            if (!wav.empty()) os::RemoveFile(wav);
            return kOutputError;
        }
    }
    Run run(o, checks, wav, repro_dir);
    for (const auto &path : o.plugins) run.Plugin(path);
    if (!wav.empty()) os::RemoveFile(wav);
    if (o.repro_dir.empty() && run.scripts() == 0) {
        std::error_code ec;
        std::filesystem::remove(os::Utf8Path(repro_dir), ec); // only when empty
    }
    return run.Finish();
}

} // namespace wb::cli
