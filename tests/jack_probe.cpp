// A JACK client for the play tests: records ports of another client from
// the first cycle in which all of them are connected to it, and can send
// MIDI notes at frames counted from that cycle.
//   jack_probe --record PORT... --frames N --out FILE [--midi-to PORT --note FRAME:NOTE:VELOCITY...]
//              [--roll-at FRAME]   (starts the server's transport that many frames in)
//              [--tempo BPM]       (the transport's timebase: bars and beats of 4/4 at BPM)
//              [--play-to PORT]    (feeds it a ramp: frame f of the recording carries f / 65536)
// FILE: int64 frames, int32 channels, then each channel's floats in turn.
// Exits 0 when the frames are recorded, 1 on a timeout or a JACK error.
#include <jack/jack.h>
#include <jack/midiport.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Note {
    int64_t frame;
    unsigned char bytes[3];
};

struct Probe {
    jack_client_t *rec = nullptr, *midi = nullptr;
    std::vector<jack_port_t *> ins;
    jack_port_t *midi_out = nullptr, *audio_out = nullptr;
    std::vector<std::vector<float>> data;
    int64_t frames = 0;
    std::atomic<int64_t> start{-1}; // frame time of the first recorded cycle
    std::atomic<int64_t> got{0};
    std::vector<Note> notes;
    int64_t roll_at = -1;
    std::atomic<bool> rolled{false};
    double tempo = 0; // > 0: the transport's timebase master
};

// Bars and beats of 4/4 at a fixed tempo, from the transport's frame.
void Timebase(jack_transport_state_t, jack_nframes_t, jack_position_t *pos, int, void *arg) {
    const double bpm = static_cast<Probe *>(arg)->tempo;
    const double beats = static_cast<double>(pos->frame) / pos->frame_rate * bpm / 60.0;
    const auto whole = static_cast<int32_t>(beats);
    pos->valid = JackPositionBBT;
    pos->beats_per_bar = 4;
    pos->beat_type = 4;
    pos->ticks_per_beat = 1920;
    pos->beats_per_minute = bpm;
    pos->bar = whole / 4 + 1;
    pos->beat = whole % 4 + 1;
    pos->tick = static_cast<int32_t>((beats - whole) * 1920);
    pos->bar_start_tick = 0;
}

int Record(jack_nframes_t n, void *arg) {
    Probe &p = *static_cast<Probe *>(arg);
    if (p.start.load() < 0) {
        for (jack_port_t *in : p.ins)
            if (jack_port_connected(in) == 0) return 0;
        p.start.store(jack_last_frame_time(p.rec));
    }
    const int64_t at = p.got.load();
    const int64_t take = std::min<int64_t>(n, p.frames - at);
    for (size_t c = 0; c < p.ins.size() && take > 0; ++c) {
        const auto *b = static_cast<const float *>(jack_port_get_buffer(p.ins[c], n));
        std::memcpy(p.data[c].data() + at, b, static_cast<size_t>(take) * sizeof(float));
    }
    if (take > 0) p.got.store(at + take);
    if (p.roll_at >= 0 && at + take >= p.roll_at && !p.rolled.exchange(true))
        jack_transport_start(p.rec);
    return 0;
}

int SendMidi(jack_nframes_t n, void *arg) {
    Probe &p = *static_cast<Probe *>(arg);
    const int64_t start = p.start.load();
    const int64_t now = jack_last_frame_time(p.midi);
    if (p.audio_out) {
        auto *b = static_cast<float *>(jack_port_get_buffer(p.audio_out, n));
        for (jack_nframes_t k = 0; k < n; ++k)
            b[k] = start < 0 ? 0.0f
                             : static_cast<float>(static_cast<double>(now + k - start) / 65536.0);
    }
    if (!p.midi_out) return 0;
    void *buf = jack_port_get_buffer(p.midi_out, n);
    jack_midi_clear_buffer(buf);
    if (start < 0) return 0;
    for (const Note &note : p.notes) {
        const int64_t t = start + note.frame - now;
        if (t >= 0 && t < n)
            jack_midi_event_write(buf, static_cast<jack_nframes_t>(t), note.bytes, 3);
    }
    return 0;
}

bool ConnectSoon(jack_client_t *c, const char *from, const char *to) {
    for (int i = 0; i < 200; ++i) {
        if (jack_connect(c, from, to) == 0) return true;
        ::usleep(25000);
    }
    std::fprintf(stderr, "jack_probe: cannot connect %s to %s\n", from, to);
    return false;
}

} // namespace

int main(int argc, char **argv) {
    Probe p;
    std::vector<std::string> record;
    std::string out, midi_to, play_to;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const char *v = i + 1 < argc ? argv[i + 1] : "";
        if (a == "--record")
            record.push_back(v), ++i;
        else if (a == "--frames")
            p.frames = std::atoll(v), ++i;
        else if (a == "--out")
            out = v, ++i;
        else if (a == "--midi-to")
            midi_to = v, ++i;
        else if (a == "--roll-at")
            p.roll_at = std::atoll(v), ++i;
        else if (a == "--tempo")
            p.tempo = std::atof(v), ++i;
        else if (a == "--play-to")
            play_to = v, ++i;
        else if (a == "--note") {
            int64_t f;
            int note, vel;
            if (std::sscanf(v, "%lld:%d:%d", reinterpret_cast<long long *>(&f), &note, &vel) != 3)
                return 2;
            p.notes.push_back(Note{f,
                                   {static_cast<unsigned char>(vel > 0 ? 0x90 : 0x80),
                                    static_cast<unsigned char>(note),
                                    static_cast<unsigned char>(vel > 0 ? vel : 64)}});
            ++i;
        } else {
            std::fprintf(stderr, "jack_probe: what is %s?\n", a.c_str());
            return 2;
        }
    }
    jack_status_t status;
    p.rec = jack_client_open("probe_rec", JackNoStartServer, &status);
    if (!p.rec) return 1;
    for (size_t i = 0; i < record.size(); ++i)
        p.ins.push_back(jack_port_register(p.rec, ("in_" + std::to_string(i)).c_str(),
                                           JACK_DEFAULT_AUDIO_TYPE, JackPortIsInput, 0));
    p.data.assign(record.size(), std::vector<float>(static_cast<size_t>(p.frames)));
    jack_set_process_callback(p.rec, Record, &p);
    if (!midi_to.empty() || !play_to.empty()) {
        p.midi = jack_client_open("probe_midi", JackNoStartServer, &status);
        if (!p.midi) return 1;
        if (!midi_to.empty())
            p.midi_out =
                jack_port_register(p.midi, "out", JACK_DEFAULT_MIDI_TYPE, JackPortIsOutput, 0);
        if (!play_to.empty())
            p.audio_out =
                jack_port_register(p.midi, "audio", JACK_DEFAULT_AUDIO_TYPE, JackPortIsOutput, 0);
        jack_set_process_callback(p.midi, SendMidi, &p);
        if (jack_activate(p.midi) != 0) return 1;
        if (p.midi_out && !ConnectSoon(p.midi, jack_port_name(p.midi_out), midi_to.c_str()))
            return 1;
        if (p.audio_out && !ConnectSoon(p.midi, jack_port_name(p.audio_out), play_to.c_str()))
            return 1;
    }
    if (p.tempo > 0 && jack_set_timebase_callback(p.rec, 0, Timebase, &p) != 0) return 1;
    jack_transport_stop(p.rec);
    jack_transport_locate(p.rec, 0);
    if (jack_activate(p.rec) != 0) return 1;
    for (size_t i = 0; i < record.size(); ++i)
        if (!ConnectSoon(p.rec, record[i].c_str(), jack_port_name(p.ins[i]))) return 1;
    for (int i = 0; i < 3000 && p.got.load() < p.frames; ++i) ::usleep(10000);
    jack_deactivate(p.rec);
    if (p.midi) jack_deactivate(p.midi);
    if (p.got.load() < p.frames) {
        std::fprintf(stderr, "jack_probe: recorded %lld of %lld frames\n",
                     static_cast<long long>(p.got.load()), static_cast<long long>(p.frames));
        return 1;
    }
    std::FILE *f = std::fopen(out.c_str(), "wb");
    if (!f) return 1;
    const int64_t frames = p.frames;
    const auto channels = static_cast<int32_t>(record.size());
    std::fwrite(&frames, sizeof frames, 1, f);
    std::fwrite(&channels, sizeof channels, 1, f);
    for (const auto &d : p.data) std::fwrite(d.data(), sizeof(float), d.size(), f);
    std::fclose(f);
    jack_client_close(p.rec);
    if (p.midi) jack_client_close(p.midi);
    return 0;
}
