// wbhost play against a JACK server of its own (the dummy driver, 48 kHz,
// blocks of 256), recorded by tests/jack_probe: what it plays is what
// render writes, MIDI notes land on their frames, OSC changes land on a
// block boundary and bad ones are refused, the callback allocates nothing,
// and a server that goes away ends the play cleanly.
#include "cli_support.h"

#include <fcntl.h>
#include <jack/jack.h>
#include <lo/lo.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>

#if defined(__has_feature)
#if __has_feature(realtime_sanitizer)
#define WB_UNDER_RTSAN 1 // the realtime sanitizer brings its own malloc
#endif
#endif

using namespace wb::test;

namespace {

pid_t Spawn(const std::vector<std::string> &args, const std::string &log,
            const std::string &input = "/dev/null") {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        const int in = ::open(input.c_str(), O_RDONLY);
        ::dup2(in, 0);
        std::vector<char *> argv;
        for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    return pid;
}

// The exit status, or -1 when it did not end in time (then it is killed).
int Wait(pid_t pid, double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    int status = 0;
    while (std::chrono::steady_clock::now() < until) {
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

std::string Read(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The dummy server WB_JACK_SERVER names (.ci/run starts one), or one of
// the test's own, named so that nothing else meets it.
class Server {
public:
    explicit Server(bool own) {
        jack_set_error_function(
            [](const char *) {}); // the polling below is expected to fail a while
        jack_set_info_function([](const char *) {});
        const char *shared = std::getenv("WB_JACK_SERVER");
        m_name = !own && shared
                     ? shared
                     : "wbtest" + std::to_string(::getpid()) + "_" + std::to_string(s_count++);
        ::setenv("JACK_DEFAULT_SERVER", m_name.c_str(), 1);
        ::setenv("JACK_NO_AUDIO_RESERVATION", "1", 1);
        if (own || !shared)
            m_pid = Spawn(
                {"jackd", "--no-realtime", "-S", "-t", "5000", "-n", m_name, "-d", "dummy", "-r",
                 "48000", "-p", "256"},
                "/dev/null"); // -S: every client runs every cycle, even when the machine is busy
        for (int i = 0; i < 250 && !m_ready; ++i) {
            jack_status_t st;
            if (jack_client_t *c = jack_client_open("wbtest_probe", JackNoStartServer, &st)) {
                jack_client_close(c);
                m_ready = true;
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
    }
    ~Server() { Kill(); }
    bool ready() const { return m_ready; }
    // SIGTERM: a server killed harder keeps its slot in JACK's shared
    // registry, which has room for only a few.
    void Kill() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGTERM);
            if (Wait(m_pid, 10) < 0) ::waitpid(m_pid, nullptr, WNOHANG);
            m_pid = -1;
        }
    }

private:
    static inline int s_count = 0;
    std::string m_name;
    pid_t m_pid = -1;
    bool m_ready = false;
};

struct Recording {
    int64_t frames = 0;
    std::vector<std::vector<float>> channels;
};

Recording ReadRecording(const std::string &path) {
    Recording r;
    std::ifstream in(path, std::ios::binary);
    int32_t channels = 0;
    in.read(reinterpret_cast<char *>(&r.frames), sizeof r.frames);
    in.read(reinterpret_cast<char *>(&channels), sizeof channels);
    for (int32_t c = 0; c < channels; ++c) {
        std::vector<float> d(static_cast<size_t>(r.frames));
        in.read(reinterpret_cast<char *>(d.data()),
                static_cast<std::streamsize>(d.size() * sizeof(float)));
        r.channels.push_back(std::move(d));
    }
    return r;
}

class PlayTest : public testing::Test {
protected:
    void SetUp() override {
        if (::system("command -v jackd >/dev/null") != 0) GTEST_SKIP() << "no jackd here";
        server = std::make_unique<Server>(false);
        ASSERT_TRUE(server->ready()) << "the dummy JACK server did not start";
    }
    // wbhost play in the background; its output goes to <dir>/play.log.
    pid_t StartPlay(const std::vector<std::string> &args, const std::string &input = "/dev/null") {
        std::vector<std::string> all = {WB_WBHOST_EXE, "play", "-q", "--start-on-connect"};
        all.insert(all.end(), args.begin(), args.end());
        return Spawn(all, dir.path() + "/play.log", input);
    }
    int Probe(const std::vector<std::string> &args) {
        std::vector<std::string> all = {WB_JACK_PROBE};
        all.insert(all.end(), args.begin(), args.end());
        return Wait(Spawn(all, dir.path() + "/probe.log"), 60);
    }
    std::string WritePatch(const std::string &text) {
        const std::string path = dir.path() + "/patch.json";
        std::ofstream(path) << text;
        return path;
    }
    TempDir dir;
    std::unique_ptr<Server> server;
};

} // namespace

TEST_F(PlayTest, WhatItPlaysIsWhatRenderWrites) {
    const std::string patch = std::string(WB_SOURCE_DIR) + "/examples/patches/01_midi_melody.json";
    const pid_t play = StartPlay({"--count-calls", "--seconds", "3", patch});
    ASSERT_EQ(Probe({"--record", "wbhost:left.Out", "--record", "wbhost:right.Out", "--frames",
                     "96000", "--out", dir.path() + "/rec.raw"}),
              0)
        << Read(dir.path() + "/probe.log") << Read(dir.path() + "/play.log");
    EXPECT_EQ(Wait(play, 30), 0) << Read(dir.path() + "/play.log");
    const CliRun r = Wbhost("render -q --rate 48000 --block 256 --seconds 2 --bits 32f " + patch +
                            " -o " + dir.path() + "/r.wav");
    ASSERT_EQ(r.exit_code, 0) << r.out;
    SF_INFO info{};
    const std::vector<float> want = ReadWav(dir.path() + "/r.wav", &info);
    const Recording rec = ReadRecording(dir.path() + "/rec.raw");
    ASSERT_EQ(rec.channels.size(), 2u);
    for (size_t c = 0; c < 2; ++c)
        for (int64_t k = 0; k < rec.frames; ++k)
            ASSERT_EQ(rec.channels[c][static_cast<size_t>(k)], want[static_cast<size_t>(k) * 2 + c])
                << "channel " << c << " frame " << k;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) &&                             \
    !defined(WB_UNDER_RTSAN) // the counting needs wbhost's own malloc
    const std::string log = Read(dir.path() + "/play.log");
    EXPECT_NE(
        log.find("the process callback after its first block: no allocation, lock or system call"),
        std::string::npos)
        << log;
#endif
}

// A jack source drives a pin from a port; commands on standard input (a
// pipe here) change pins as OSC does; the status is written as JSON lines.
TEST_F(PlayTest, JackSourcesStandardInputAndJsonStatus) {
    const std::string patch = WritePatch(R"json({
      "instances": { "d": { "plugin": "unit_delay", "pins": { "Active": "ON" } } },
      "sources": [ { "to": "d.Signal In", "type": "jack", "port": "in" } ],
      "outputs": [ "d.Out" ] })json");
    const std::string fifo = dir.path() + "/commands";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t play =
        StartPlay({"--seconds", "3", "--json-status", dir.path() + "/status.jsonl", patch}, fifo);
    std::FILE *commands = std::fopen(fifo.c_str(), "w"); // lets the player's open go on
    ASSERT_TRUE(commands);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        std::fputs("/wb/set \"d.Nope\" 1\n/wb/set \"d.Active\" \"OFF\"\n", commands);
        std::fflush(commands);
    });
    const int probe = Probe({"--record", "wbhost:d.Out", "--play-to", "wbhost:in", "--frames",
                             "96000", "--out", dir.path() + "/rec.raw"});
    sender.join();
    std::fclose(commands);
    ASSERT_EQ(probe, 0) << Read(dir.path() + "/probe.log") << Read(dir.path() + "/play.log");
    EXPECT_EQ(Wait(play, 30), 0);
    const Recording rec = ReadRecording(dir.path() + "/rec.raw");
    const auto &out = rec.channels.at(0);
    // The port's ramp (from the probe's second cycle: in its first it had
    // not seen the start yet), one sample late, until Active goes off at a
    // block.
    for (size_t k = 0; k <= 256; ++k) ASSERT_EQ(out[k], 0.0f) << k;
    size_t off = 257;
    while (off < out.size() &&
           out[off] == static_cast<float>(static_cast<double>(off - 1) / 65536.0))
        ++off;
    ASSERT_GT(off, 24000u) << "the input came through";
    ASSERT_LT(off, out.size()) << "the command came";
    EXPECT_EQ(off % 256, 0u);
    EXPECT_EQ(out[off], 0.0f);
    const std::string log = Read(dir.path() + "/play.log");
    EXPECT_NE(log.find("has no input \"Nope\""), std::string::npos) << log;
    std::istringstream status(Read(dir.path() + "/status.jsonl"));
    int lines = 0;
    for (std::string line; std::getline(status, line); ++lines) {
        const auto j = nlohmann::json::parse(line);
        for (const char *key : {"dsp_load", "xruns", "slowest_ms", "budget_ms", "peaks"})
            EXPECT_TRUE(j.contains(key)) << line;
    }
    EXPECT_GE(lines, 2);
}

TEST_F(PlayTest, MidiNotesOpenTheGateOnTheirFrames) {
    const std::string patch = WritePatch(R"json({
      "instances": { "env": { "plugin": "envelope_hahdsr", "pins": { "Attack (s)": 0.001, "Release (s)": 0 } } },
      "sources": [ { "type": "midi", "port": "notes", "gate": "env.Gate/Trigger" } ],
      "outputs": [ "env.Out" ] })json");
    const pid_t play = StartPlay({"--seconds", "3", patch});
    const int64_t ons[] = {1000 + 37, 9000 + 101, 20000 + 255};
    std::vector<std::string> args = {
        "--record", "wbhost:env.Out", "--midi-to", "wbhost:notes",
        "--frames", "30000",          "--out",     dir.path() + "/rec.raw"};
    for (int64_t on : ons) {
        args.insert(args.end(), {"--note", std::to_string(on) + ":60:100", "--note",
                                 std::to_string(on + 3000) + ":60:0"});
    }
    ASSERT_EQ(Probe(args), 0) << Read(dir.path() + "/probe.log") << Read(dir.path() + "/play.log");
    EXPECT_EQ(Wait(play, 30), 0);
    const Recording rec = ReadRecording(dir.path() + "/rec.raw");
    const auto &out = rec.channels.at(0);
    for (int64_t on : ons) {
        EXPECT_EQ(out[static_cast<size_t>(on - 1)], 0.0f) << "before the note at " << on;
        EXPECT_GT(out[static_cast<size_t>(on)], 0.0f) << "the note's own frame " << on;
    }
}

TEST_F(PlayTest, OscChangesLandOnABlockAndBadOnesAreRefused) {
    const std::string patch = WritePatch(R"json({
      "instances": { "pan": { "plugin": "panner", "pins": { "Audio_In": 5, "Volume": 10, "Pan_Mode": "Balanced" } } },
      "outputs": [ "pan.Left" ] })json");
    const std::string port = std::to_string(20000 + ::getpid() % 20000);
    const pid_t play = StartPlay({"--seconds", "4", "--osc", port, patch});
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        lo_address a = lo_address_new("127.0.0.1", port.c_str());
        lo_send(a, "/wb/set", "i", 3);                     // malformed
        lo_send(a, "/wb/set", "sf", "pan.Nope", 1.0f);     // no such pin
        lo_send(a, "/wb/set", "ss", "pan.Pan_Mode", "Up"); // no such item
        lo_send(a, "/wb/nothing", "f", 1.0f);
        lo_send(a, "/wb/set", "sf", "pan.Volume", 5.0f);
        lo_address_free(a);
    });
    const int probe = Probe(
        {"--record", "wbhost:pan.Left", "--frames", "120000", "--out", dir.path() + "/rec.raw"});
    sender.join();
    ASSERT_EQ(probe, 0) << Read(dir.path() + "/probe.log");
    EXPECT_EQ(Wait(play, 30), 0);
    const Recording rec = ReadRecording(dir.path() + "/rec.raw");
    const auto &out = rec.channels.at(0);
    const float before = out[1000];
    ASSERT_NE(before, 0.0f);
    size_t changed = 0;
    while (changed < out.size() && out[changed] == before) ++changed;
    ASSERT_LT(changed, out.size()) << "the change never came";
    EXPECT_EQ(changed % 256, 0u) << "at a block boundary";
    EXPECT_NEAR(out[changed], before / 2, 1e-6);
    EXPECT_EQ(out.back(), out[changed]) << "and playing goes on";
    const std::string log = Read(dir.path() + "/play.log");
    for (const char *m : {"/wb/set takes a pin name and a value", "has no input \"Nope\"",
                          "\"Up\" is not an item", "no OSC method /wb/nothing"})
        EXPECT_NE(log.find(m), std::string::npos) << m << " in:\n" << log;
}

// With --transport jack the server's transport rolls the patch's, and
// host position reports it; without, the patch's own transport plays.
TEST_F(PlayTest, TheServersTransportDrivesHostPosition) {
    const std::string patch = WritePatch(R"json({
      "transport": { "tempo": 120 },
      "instances": { "pos": { "plugin": "host_position" } },
      "outputs": [ "pos.Play Status", "pos.Time(s)" ] })json");
    for (bool jack : {true, false}) {
        std::vector<std::string> args = {"--seconds", "2", patch};
        if (jack) args.insert(args.begin(), {"--transport", "jack"});
        const pid_t play = StartPlay(args);
        ASSERT_EQ(
            Probe({"--record", "wbhost:pos.Play Status", "--record", "wbhost:pos.Time(s)",
                   "--frames", "24000", "--roll-at", "12000", "--out", dir.path() + "/rec.raw"}),
            0)
            << Read(dir.path() + "/probe.log") << Read(dir.path() + "/play.log");
        EXPECT_EQ(Wait(play, 30), 0);
        const Recording rec = ReadRecording(dir.path() + "/rec.raw");
        const auto &status = rec.channels.at(0), &time = rec.channels.at(1);
        EXPECT_EQ(status[100], jack ? 0.0f : 1.0f)
            << (jack ? "the server's transport stands" : "the patch's plays");
        EXPECT_EQ(status.back(), 1.0f) << "rolling";
        EXPECT_GT(time.back(), time[100]);
    }
}

TEST_F(PlayTest, TheServerGoingAwayEndsThePlay) {
    server = std::make_unique<Server>(true); // one to kill
    ASSERT_TRUE(server->ready());
    const std::string patch = std::string(WB_SOURCE_DIR) + "/examples/patches/01_midi_melody.json";
    std::vector<std::string> all = {WB_WBHOST_EXE, "play", "-q", patch};
    const pid_t play = Spawn(all, dir.path() + "/play.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    server->Kill();
    EXPECT_EQ(Wait(play, 20), 0) << Read(dir.path() + "/play.log");
    EXPECT_NE(Read(dir.path() + "/play.log").find("the JACK server went away"), std::string::npos)
        << Read(dir.path() + "/play.log");
}

// Live input meets the patch's bounds: NaN and infinities from OSC and
// standard input are refused with a message and change nothing, while a
// good change after them lands.  Output that is not finite shows as such
// in the status: NaN (which a peak would drop) and inf.
TEST_F(PlayTest, NonFiniteInputIsRefusedAndNonFiniteOutputShown) {
    const std::string patch = WritePatch(R"json({
      "instances": {
        "d": { "plugin": "unit_delay", "pins": { "Active": "ON", "Signal In": 1 } },
        "bad": { "plugin": "bad_plugin_1", "pins": { "In": 1 } },
        "loud": { "plugin": "panner", "pins": { "Audio_In": 1e30, "Volume": 1e30 } } },
      "outputs": [ "d.Out", "bad.Out", "loud.Left" ] })json");
    const std::string port = std::to_string(20000 + (::getpid() + 7) % 20000);
    const std::string fifo = dir.path() + "/commands";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t play = StartPlay({"--seconds", "4", "--osc", port, "--plugins", WB_TEST_PLUGIN_DIR,
                                  "--json-status", dir.path() + "/status.jsonl", patch},
                                 fifo);
    std::FILE *commands = std::fopen(fifo.c_str(), "w");
    ASSERT_TRUE(commands);
    std::thread sender([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
        lo_address a = lo_address_new("127.0.0.1", port.c_str());
        lo_send(a, "/wb/set", "sf", "d.Signal In", std::numeric_limits<float>::quiet_NaN());
        lo_send(a, "/wb/set", "sd", "d.Signal In", -std::numeric_limits<double>::infinity());
        lo_send(a, "/wb/set", "sd", "d.Signal In", 1e300);
        std::fputs("/wb/set \"d.Signal In\" nan\n/wb/set \"d.Signal In\" 1e999\n", commands);
        std::fflush(commands);
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        lo_send(a, "/wb/set", "sf", "d.Signal In", 2.0f);
        lo_address_free(a);
    });
    const int probe =
        Probe({"--record", "wbhost:d.Out", "--record", "wbhost:bad.Out", "--record",
               "wbhost:loud.Left", "--frames", "144000", "--out", dir.path() + "/rec.raw"});
    sender.join();
    std::fclose(commands);
    ASSERT_EQ(probe, 0) << Read(dir.path() + "/probe.log") << Read(dir.path() + "/play.log");
    EXPECT_EQ(Wait(play, 30), 0) << Read(dir.path() + "/play.log");
    const std::string log = Read(dir.path() + "/play.log");
    for (const char *m :
         {"\"d.Signal In\": nan V is outside -1e+30 to 1e+30", "\"d.Signal In\": -inf V is outside",
          "\"d.Signal In\": 1e+300 V is outside", "\"d.Signal In\": inf V is outside"})
        EXPECT_NE(log.find(m), std::string::npos) << m << " in:\n" << log;
    const Recording rec = ReadRecording(dir.path() + "/rec.raw");
    const auto &out = rec.channels.at(0);
    size_t k = 1;
    while (k < out.size() && out[k] == 0.1f) ++k;
    ASSERT_LT(k, out.size()) << "the good change never came";
    EXPECT_EQ(out[k], 0.2f) << "nothing but the good change at " << k;
    for (; k < out.size(); ++k) ASSERT_EQ(out[k], 0.2f) << k;
    // Every line once the patch plays (the first may come before).
    std::istringstream status(Read(dir.path() + "/status.jsonl"));
    int playing = 0;
    for (std::string line; std::getline(status, line);) {
        const auto j = nlohmann::json::parse(line);
        EXPECT_TRUE(j["peaks"]["d.Out"].is_number()) << line;
        if (j["peaks"]["d.Out"] == 0) continue;
        ++playing;
        EXPECT_EQ(j["peaks"]["bad.Out"], "NaN") << line;
        EXPECT_EQ(j["peaks"]["loud.Left"], "inf") << line;
    }
    EXPECT_GE(playing, 2);
}

// A change of the server's block size re-opens the patch at the new size
// (the changes made before kept, a new budget, a message) instead of
// playing silence; when the patch can no longer open (a file it reads is
// gone), play ends with a message and exit code 1.
TEST_F(PlayTest, ABlockSizeChangeReopensThePatch) {
    server = std::make_unique<Server>(true); // its block size is the test's to change
    ASSERT_TRUE(server->ready());
    std::ofstream(dir.path() + "/loop.wav", std::ios::binary)
        << Read(std::string(WB_SOURCE_DIR) + "/examples/loop.wav");
    const std::string patch = WritePatch(R"json({
      "instances": { "pan": { "plugin": "panner", "pins": { "Audio_In": 5, "Volume": 10, "Pan_Mode": "Balanced" } },
                     "tape": { "plugin": "file_player", "pins": { "Wave File in": "loop.wav" } } },
      "outputs": [ "pan.Left" ] })json");
    const std::string fifo = dir.path() + "/commands";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const pid_t play =
        StartPlay({"--count-calls", "--json-status", dir.path() + "/status.jsonl", patch}, fifo);
    std::FILE *commands = std::fopen(fifo.c_str(), "w");
    ASSERT_TRUE(commands);
    const pid_t probe = Spawn({WB_JACK_PROBE, "--record", "wbhost:pan.Left", "--frames", "192000",
                               "--out", dir.path() + "/rec.raw"},
                              dir.path() + "/probe.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    std::fputs("/wb/set \"pan.Volume\" 5\n", commands);
    std::fflush(commands);
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    auto set_size = [](jack_nframes_t n) {
        jack_status_t st;
        jack_client_t *c = jack_client_open("wbtest_size", JackNoStartServer, &st);
        ASSERT_TRUE(c);
        EXPECT_EQ(jack_set_buffer_size(c, n), 0);
        jack_client_close(c);
    };
    set_size(512);
    ASSERT_EQ(Wait(probe, 60), 0) << Read(dir.path() + "/probe.log")
                                  << Read(dir.path() + "/play.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // a status line at 512
    std::remove((dir.path() + "/loop.wav").c_str());
    set_size(256);
    EXPECT_EQ(Wait(play, 30), 1) << Read(dir.path() + "/play.log");
    std::fclose(commands);
    const std::string log = Read(dir.path() + "/play.log");
    for (const char *m :
         {"the server's block size changed from 256 to 512: the patch re-opened at 512",
          "the server's block size changed to 256 and the patch cannot re-open at it",
          "loop.wav\" does not exist"})
        EXPECT_NE(log.find(m), std::string::npos) << m << " in:\n" << log;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) &&                             \
    !defined(WB_UNDER_RTSAN) // the counting needs wbhost's own malloc
    EXPECT_NE(
        log.find("the process callback after its first block: no allocation, lock or system call"),
        std::string::npos)
        << "the re-opened patch's first block is its own: " << log;
#endif
    const Recording rec = ReadRecording(dir.path() + "/rec.raw");
    const auto &out = rec.channels.at(0);
    const float full = out[100];
    ASSERT_GT(full, 0.0f);
    // Full, then half from the change on, a few silent cycles while the
    // patch re-opens, and half again to the end.
    size_t k = 100;
    while (k < out.size() && out[k] == full) ++k;
    ASSERT_LT(k, out.size());
    EXPECT_NEAR(out[k], full / 2, 1e-6);
    size_t silent = 0;
    for (; k < out.size(); ++k) {
        if (out[k] == 0.0f)
            ++silent;
        else
            ASSERT_NEAR(out[k], full / 2, 1e-6) << k;
    }
    EXPECT_LT(silent, 48000u) << "the re-open takes less than a second";
    EXPECT_NEAR(out.back(), full / 2, 1e-6) << "playing at the new size";
    const std::string status = Read(dir.path() + "/status.jsonl");
    EXPECT_NE(status.find("\"budget_ms\":5.333"), std::string::npos) << status;
    EXPECT_NE(status.find("\"budget_ms\":10.667"), std::string::npos) << status;
}

// SIGHUP ends the play as Ctrl-C does: cleanly, saying so.
TEST_F(PlayTest, HangUpEndsThePlayCleanly) {
    const std::string patch = std::string(WB_SOURCE_DIR) + "/examples/patches/01_midi_melody.json";
    const pid_t play = Spawn({WB_WBHOST_EXE, "play", "-q", patch}, dir.path() + "/play.log");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ::kill(play, SIGHUP);
    EXPECT_EQ(Wait(play, 20), 0) << Read(dir.path() + "/play.log");
    EXPECT_NE(Read(dir.path() + "/play.log").find("wbhost play: stopped by SIGHUP after"),
              std::string::npos)
        << Read(dir.path() + "/play.log");
}
