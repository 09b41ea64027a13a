#include "patch/midi_file.h"

#include "common/os.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>

namespace wb::cli {

namespace {

// Files far larger than any score are refused rather than read whole.
constexpr size_t kMaxMidiBytes = 64u << 20;

struct Bad {
    std::string why;
};

// Bounds-checked big-endian reading of one chunk.
class Bytes {
public:
    Bytes(const unsigned char *p, size_t n) : m_p(p), m_n(n) {}
    bool done() const { return m_at >= m_n; }
    unsigned Byte() {
        if (m_at >= m_n) throw Bad{"a track ends inside an event"};
        return m_p[m_at++];
    }
    uint32_t Be(int bytes) {
        uint32_t v = 0;
        for (int i = 0; i < bytes; ++i) v = v << 8 | Byte();
        return v;
    }
    // A variable-length quantity: at most four bytes of seven bits.
    uint32_t Vlq() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const unsigned b = Byte();
            v = v << 7 | (b & 0x7F);
            if (!(b & 0x80)) return v;
        }
        throw Bad{"a variable-length number runs over four bytes"};
    }
    void Skip(uint32_t n) {
        if (n > m_n - m_at) throw Bad{"a track ends inside an event"};
        m_at += n;
    }
    const unsigned char *here() const { return m_p + m_at; }

private:
    const unsigned char *m_p;
    size_t m_n, m_at = 0;
};

struct Event {
    uint64_t pulses;
    int track; // 1-based
    unsigned status, data1, data2;
};

struct Tempo {
    uint64_t pulses;
    double us_per_quarter;
    double seconds = 0; // at its own pulse
};

// A meta event after its 0xFF: a tempo change kept.  True at the track's end.
bool MetaEvent(Bytes &b, int track, uint64_t pulses, std::vector<Tempo> *tempi) {
    const unsigned type = b.Byte();
    const uint32_t len = b.Vlq();
    if (type == 0x51 && len >= 3) {
        const unsigned char *d = b.here();
        b.Skip(len);
        const uint32_t us = uint32_t{d[0]} << 16 | uint32_t{d[1]} << 8 | d[2];
        // Zero would stop time: every later event at one instant.
        if (us == 0)
            throw Bad{"a tempo of 0 microseconds per quarter note in track " +
                      std::to_string(track) + " at pulse " + std::to_string(pulses)};
        tempi->push_back(Tempo{pulses, static_cast<double>(us)});
    } else {
        b.Skip(len);
    }
    return type == 0x2F;
}

// A channel message from its status byte (or, under a running status, its
// first data byte) on; notes on and off kept.
void ChannelMessage(Bytes &b, unsigned status, unsigned *running, int track, uint64_t pulses,
                    std::vector<Event> *events) {
    unsigned first;
    if (status & 0x80) {
        if (status >= 0xF0) throw Bad{"a system message inside a track"};
        *running = status;
        first = b.Byte();
    } else {
        if (!*running) throw Bad{"a data byte with no status before it"};
        first = status;
        status = *running;
    }
    const unsigned kind = status & 0xF0;
    const unsigned second = kind == 0xC0 || kind == 0xD0 ? 0 : b.Byte();
    if (kind == 0x80 || kind == 0x90)
        events->push_back(Event{pulses, track, status, first & 0x7F, second & 0x7F});
}

void ReadTrack(Bytes b, int track, std::vector<Event> *events, std::vector<Tempo> *tempi) {
    uint64_t pulses = 0;
    unsigned running = 0;
    while (!b.done()) {
        pulses += b.Vlq();
        const unsigned status = b.Byte();
        if (status == 0xFF) {
            const bool end = MetaEvent(b, track, pulses, tempi);
            running = 0; // meta events end a running status
            if (end) return;
        } else if (status == 0xF0 || status == 0xF7) {
            b.Skip(b.Vlq());
            running = 0;
        } else {
            ChannelMessage(b, status, &running, track, pulses, events);
        }
    }
}

// The header and every track's notes and tempo changes; the number of
// tracks.  Throws Bad.
int ReadChunks(const std::string &file, uint32_t *division, std::vector<Event> *events,
               std::vector<Tempo> *tempi) {
    const auto *data = reinterpret_cast<const unsigned char *>(file.data());
    if (file.size() > kMaxMidiBytes) throw Bad{"over 64 MiB"};
    Bytes whole(data, file.size());
    if (file.size() < 14 || file.compare(0, 4, "MThd") != 0) throw Bad{"no MThd header"};
    whole.Skip(4);
    const uint32_t header = whole.Be(4);
    if (header < 6) throw Bad{"a header shorter than 6 bytes"};
    const uint32_t format = whole.Be(2);
    whole.Be(2); // the track count is taken from the chunks themselves
    *division = whole.Be(2);
    whole.Skip(header - 6);
    if (format > 2) throw Bad{"format " + std::to_string(format) + " (0, 1 and 2 are defined)"};
    if (*division & 0x8000) throw Bad{"SMPTE time division, which is not supported"};
    if (*division == 0) throw Bad{"0 pulses per quarter note"};
    int tracks = 0;
    while (!whole.done()) {
        char id[4];
        for (char &c : id) c = static_cast<char>(whole.Byte());
        const uint32_t len = whole.Be(4);
        const unsigned char *body = whole.here();
        whole.Skip(len);
        if (std::string(id, 4) != "MTrk") continue; // chunks of other kinds are skipped
        ReadTrack(Bytes(body, len), ++tracks, events, tempi);
    }
    return tracks;
}

// Seconds at `pulses`, within the tempo segment `t`.
double SecondsAt(const Tempo &t, uint64_t pulses, double ppqn) {
    return t.seconds +
           static_cast<double>(pulses - t.pulses) * (t.us_per_quarter / (ppqn * 1000000.0));
}

// The tempo map: 120 BPM until the first change; of several changes at one
// pulse the last holds.  Each segment's seconds count from its start.
std::vector<Tempo> TempoMap(std::vector<Tempo> tempi, double ppqn) {
    std::stable_sort(tempi.begin(), tempi.end(),
                     [](const Tempo &a, const Tempo &b) { return a.pulses < b.pulses; });
    std::vector<Tempo> map{Tempo{0, 500000.0}};
    for (const Tempo &t : tempi) {
        if (t.pulses == map.back().pulses)
            map.back().us_per_quarter = t.us_per_quarter;
        else
            map.push_back(t);
    }
    for (size_t i = 1; i < map.size(); ++i)
        map[i].seconds = SecondsAt(map[i - 1], map[i].pulses, ppqn);
    return map;
}

// All tracks merged in time (at one pulse, lower tracks first, then file
// order), those of the track and channel asked for, as notes in seconds.
std::vector<MidiNote> Notes(std::vector<Event> events, const std::vector<Tempo> &map, double ppqn,
                            const MidiOptions &options) {
    std::stable_sort(events.begin(), events.end(),
                     [](const Event &a, const Event &b) { return a.pulses < b.pulses; });
    std::vector<MidiNote> notes;
    size_t seg = 0;
    for (const Event &e : events) {
        while (seg + 1 < map.size() && map[seg + 1].pulses <= e.pulses) ++seg;
        if (options.track && e.track != options.track) continue;
        const unsigned kind = e.status & 0xF0;
        const int channel = static_cast<int>(e.status & 0x0F) + 1;
        if (options.channel && channel != options.channel) continue;
        const double at = SecondsAt(map[seg], e.pulses, ppqn);
        const int note = static_cast<int>(e.data1);
        notes.push_back(MidiNote{at, kind == 0x90 && e.data2 > 0, note});
    }
    return notes;
}

float PitchOf(int note, int root) {
    return static_cast<float>((5.0 + (note - root) / 12.0) / 10.0);
}

// Several steps at one clock: the last one holds.
void LastAtEachClock(Steps *s) {
    std::stable_sort(s->begin(), s->end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    Steps merged;
    for (const auto &step : *s) {
        if (!merged.empty() && merged.back().first == step.first)
            merged.back().second = step.second;
        else
            merged.push_back(step);
    }
    *s = std::move(merged);
}

} // namespace

std::vector<MidiNote> ReadMidiNotes(const std::string &path, const MidiOptions &options,
                                    std::string *error) {
    std::ifstream in(os::Utf8Path(path), std::ios::binary);
    std::string file;
    if (in) {
        char buf[65536];
        while (file.size() <= kMaxMidiBytes && in.read(buf, sizeof buf).gcount() > 0)
            file.append(buf, static_cast<size_t>(in.gcount()));
    }
    if (!in.eof() && !in) {
        *error = "not a standard MIDI file (cannot be read)";
        return {};
    }
    return MidiNotesFromBytes(file, options, error);
}

std::vector<MidiNote> MidiNotesFromBytes(const std::string &file, const MidiOptions &options,
                                         std::string *error) {
    std::vector<Event> events;
    std::vector<Tempo> tempi;
    int tracks = 0;
    uint32_t division = 0;
    try {
        tracks = ReadChunks(file, &division, &events, &tempi);
    } catch (const Bad &b) {
        *error = "not a standard MIDI file (" + b.why + ")";
        return {};
    }
    if (options.track > tracks) {
        *error =
            "has " + std::to_string(tracks) + " tracks, no track " + std::to_string(options.track);
        return {};
    }
    const double ppqn = division;
    return Notes(std::move(events), TempoMap(std::move(tempi), ppqn), ppqn, options);
}

namespace {

// Gate and pitch steps from notes in order: monophonic, last-note priority.
class StepWriter {
public:
    StepWriter(MidiSteps *out, int root, float gate_on) : m_out(out), m_root(root), m_on(gate_on) {}

    void On(uint32_t clock, int note) {
        // Under a held note, or right where one ended: a one-sample gap retriggers.
        const bool ended_here = !m_out->gate.empty() && m_out->gate.back().first == clock &&
                                m_out->gate.back().second == 0.0f;
        if (!m_held.empty() || ended_here) {
            m_out->gate.emplace_back(clock, 0.0f);
            m_out->gate.emplace_back(clock + 1, m_on);
        } else {
            m_out->gate.emplace_back(clock, m_on);
        }
        m_held.push_back(note);
        m_out->pitch.emplace_back(clock, PitchOf(note, m_root));
    }
    void Off(uint32_t clock, int note) {
        const auto it = std::find(m_held.begin(), m_held.end(), note);
        if (it == m_held.end()) return;
        const bool top = it + 1 == m_held.end();
        m_held.erase(it);
        if (m_held.empty())
            m_out->gate.emplace_back(clock, 0.0f);
        else if (top)
            m_out->pitch.emplace_back(clock, PitchOf(m_held.back(), m_root));
    }

private:
    MidiSteps *m_out;
    int m_root;
    float m_on;
    std::vector<int> m_held;
};

} // namespace

MidiSteps MidiToSteps(const std::vector<MidiNote> &notes, const MidiOptions &options, float rate,
                      double gate_volts) {
    MidiSteps out;
    StepWriter steps(&out, options.root, static_cast<float>(gate_volts / 10.0));
    for (const MidiNote &n : notes) {
        const double at = std::round(n.seconds * rate);
        if (!(at >= 0 && at < 4294967295.0)) continue;
        const auto clock = static_cast<uint32_t>(at);
        if (n.on)
            steps.On(clock, n.note);
        else
            steps.Off(clock, n.note);
    }
    LastAtEachClock(&out.gate);
    LastAtEachClock(&out.pitch);
    return out;
}

} // namespace wb::cli
