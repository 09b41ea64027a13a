// wbhost's own MIDI file reader: broken files are refused with a reason
// (on every platform), and, against libsmf, the library that writes the
// examples' melody, it reads the same notes, in the same order, at the same
// seconds to the last bit (the clocks of a render are rounded from them).
// That comparison is Linux only: libsmf has no Windows build.
#include "patch/midi_file.h"

#include "cli_support.h"

#include <gtest/gtest.h>
#ifdef WB_HAVE_LIBSMF
#include <smf.h>

#include <bit>
#include <random>
#endif

using namespace wb::test;

TEST(MidiFile, BrokenFilesAreRefusedWithAReason) {
    TempDir dir;
    const std::string good = ReadFile(WB_SOURCE_DIR "/examples/patches/melody.mid");
    ASSERT_GT(good.size(), 30u);
    struct Case {
        std::string bytes;
        const char *why;
    };
    const Case cases[] = {
        {"", "no MThd header"},
        {std::string("MThd\x00\x00\x00\x06\x00\x01\x00\x01\xE7\x28", 14), "SMPTE"},
        {std::string("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x00", 14), "0 pulses"},
        {good.substr(0, good.size() - 5), "ends inside"},
        {std::string("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60MTrk\x00\x00\x00\x06\xFF\xFF\xFF"
                     "\xFF\x7F\x90",
                     28),
         "four bytes"},
        {std::string("MThd\x00\x00\x00\x06\x00\x00\x00\x01\x00\x60MTrk\x00\x00\x00\x03\x00\x40\x40",
                     25),
         "no status"},
    };
    for (const Case &c : cases) {
        const std::string path = dir.Write("bad.mid", c.bytes);
        std::string error;
        EXPECT_TRUE(wb::cli::ReadMidiNotes(path, {}, &error).empty());
        EXPECT_NE(error.find(c.why), std::string::npos) << error;
    }
    std::string error;
    EXPECT_FALSE(
        wb::cli::ReadMidiNotes(WB_SOURCE_DIR "/examples/patches/melody.mid", {}, &error).empty())
        << error;
    wb::cli::ReadMidiNotes(WB_SOURCE_DIR "/examples/patches/melody.mid",
                           wb::cli::MidiOptions{9, 0, 60}, &error);
    EXPECT_NE(error.find("no track 9"), std::string::npos) << error;
}

#ifdef WB_HAVE_LIBSMF

namespace {

struct Note {
    double seconds;
    bool on;
    int note;
};

std::vector<Note> ReadWithLibsmf(const std::string &path, int track, int channel) {
    std::vector<Note> out;
    smf_t *smf = smf_load(path.c_str());
    if (!smf) return out;
    while (smf_event_t *e = smf_get_next_event(smf)) {
        if (smf_event_is_metadata(e) || e->midi_buffer_length < 3) continue;
        if (track && e->track_number != track) continue;
        const int kind = e->midi_buffer[0] & 0xF0;
        if (channel && (e->midi_buffer[0] & 0x0F) + 1 != channel) continue;
        if (kind == 0x90 || kind == 0x80)
            out.push_back(
                Note{e->time_seconds, kind == 0x90 && e->midi_buffer[2] > 0, e->midi_buffer[1]});
    }
    smf_delete(smf);
    return out;
}

// Tracks of notes, controllers and program changes on random channels, with
// tempo changes (several at one pulse, some in later tracks) and notes of
// different tracks at the same pulse.
void WriteRandomFile(const std::string &path, std::mt19937 &rng, int ppqn) {
    smf_t *smf = smf_new();
    ASSERT_EQ(smf_set_ppqn(smf, ppqn), 0);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    const int tracks = pick(1, 4);
    for (int t = 0; t < tracks; ++t) {
        smf_track_t *track = smf_track_new();
        smf_add_track(smf, track);
        int pulses = 0;
        for (int i = 0; i < pick(5, 60); ++i) {
            pulses += pick(0, 3) == 0 ? 0
                                      : pick(1, 4 * ppqn) / (pick(0, 1) ? 1 : ppqn / 4 + 1) *
                                            (pick(0, 1) ? 1 : 3);
            const int channel = pick(0, 3);
            const int what = pick(0, 9);
            smf_event_t *e;
            if (what == 0 && t < 2) {
                const int us = pick(200000, 1500000);
                unsigned char tempo[] = {0xFF,
                                         0x51,
                                         0x03,
                                         static_cast<unsigned char>(us >> 16),
                                         static_cast<unsigned char>(us >> 8),
                                         static_cast<unsigned char>(us)};
                e = smf_event_new_from_pointer(tempo, sizeof tempo);
            } else if (what == 1) {
                e = smf_event_new_from_bytes(0xB0 | channel, pick(0, 119), pick(0, 127));
            } else if (what == 2) {
                e = smf_event_new_from_bytes(0xC0 | channel, pick(0, 127), -1);
            } else {
                const int status = (pick(0, 1) ? 0x90 : 0x80) | channel;
                e = smf_event_new_from_bytes(status, pick(30, 90),
                                             pick(0, 3) == 0 ? 0 : pick(1, 127));
            }
            smf_track_add_event_pulses(track, e, pulses);
        }
    }
    ASSERT_EQ(smf_save(smf, path.c_str()), 0);
    smf_delete(smf);
}

} // namespace

TEST(MidiFile, ReadsWhatLibsmfReadsBitForBit) {
    TempDir dir;
    std::mt19937 rng(20261224);
    int compared = 0;
    for (int file = 0; file < 120; ++file) {
        const int ppqn =
            std::vector<int>{24, 96, 120, 192, 384, 480, 960, 1000}[static_cast<size_t>(file % 8)];
        std::string name = std::to_string(file);
        name.append(
            ".mid"); // (a concatenation with a literal first trips a false -Wrestrict in GCC 12)
        const std::string path = dir / name;
        WriteRandomFile(path, rng, ppqn);
        for (int track : {0, 1, 2}) {
            for (int channel : {0, 1, 3}) {
                const auto want = ReadWithLibsmf(path, track, channel);
                std::string error;
                const auto got =
                    wb::cli::ReadMidiNotes(path, wb::cli::MidiOptions{track, channel, 60}, &error);
                ASSERT_EQ(got.size(), want.size())
                    << path << " track " << track << " channel " << channel << " " << error;
                for (size_t i = 0; i < got.size(); ++i) {
                    ASSERT_EQ(got[i].on, want[i].on) << path << " note " << i;
                    ASSERT_EQ(got[i].note, want[i].note) << path << " note " << i;
                    ASSERT_EQ(std::bit_cast<uint64_t>(got[i].seconds),
                              std::bit_cast<uint64_t>(want[i].seconds))
                        << path << " note " << i << ": " << got[i].seconds << " against "
                        << want[i].seconds;
                }
                compared += static_cast<int>(got.size());
            }
        }
    }
    EXPECT_GT(compared, 5000);
}

#endif // WB_HAVE_LIBSMF
