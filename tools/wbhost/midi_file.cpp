#include "midi_file.h"

#include <smf.h>

#include <algorithm>
#include <cmath>

namespace wbcli {

namespace {

// The library reports through GLib's log; its words become the error.
void Collect(const gchar *, GLogLevelFlags, const gchar *message, gpointer data) {
    auto *text = static_cast<std::string *>(data);
    if (text->empty() && message) *text = message;
}

} // namespace

std::vector<MidiNote> ReadMidiNotes(const std::string &path, const MidiOptions &options, std::string *error) {
    std::string log;
    const GLogFunc previous = g_log_set_default_handler(Collect, &log);
    smf_t *smf = smf_load(path.c_str());
    g_log_set_default_handler(previous, nullptr);
    std::vector<MidiNote> notes;
    if (!smf) {
        *error = "not a standard MIDI file" + (log.empty() ? std::string() : " (" + log + ")");
        return notes;
    }
    if (options.track > smf->number_of_tracks) {
        *error = "has " + std::to_string(smf->number_of_tracks) + " tracks, no track " + std::to_string(options.track);
        smf_delete(smf);
        return notes;
    }
    while (smf_event_t *e = smf_get_next_event(smf)) {
        if (smf_event_is_metadata(e) || e->midi_buffer_length < 3) continue;
        if (options.track && e->track_number != options.track) continue;
        const unsigned char status = e->midi_buffer[0];
        const int kind = status & 0xF0, channel = (status & 0x0F) + 1;
        if (options.channel && channel != options.channel) continue;
        const int note = e->midi_buffer[1] & 0x7F, velocity = e->midi_buffer[2] & 0x7F;
        if (kind == 0x90 && velocity > 0) notes.push_back(MidiNote{e->time_seconds, true, note});
        else if (kind == 0x80 || kind == 0x90) notes.push_back(MidiNote{e->time_seconds, false, note});
    }
    smf_delete(smf);
    return notes;
}

MidiSteps MidiToSteps(const std::vector<MidiNote> &notes, const MidiOptions &options, float rate,
                      double gate_volts) {
    MidiSteps out;
    std::vector<int> held;
    const auto gate_on = static_cast<float>(gate_volts / 10.0);
    for (const MidiNote &n : notes) {
        const double at = std::round(n.seconds * rate);
        if (!(at >= 0 && at < 4294967295.0)) continue;
        const auto clock = static_cast<uint32_t>(at);
        if (n.on) {
            // Under a held note, or right where one ended: a one-sample gap retriggers.
            const bool ended_here = !out.gate.empty() && out.gate.back().first == clock && out.gate.back().second == 0.0f;
            if (!held.empty() || ended_here) {
                out.gate.emplace_back(clock, 0.0f);
                out.gate.emplace_back(clock + 1, gate_on);
            } else {
                out.gate.emplace_back(clock, gate_on);
            }
            held.push_back(n.note);
            out.pitch.emplace_back(clock, static_cast<float>((5.0 + (n.note - options.root) / 12.0) / 10.0));
        } else {
            const auto it = std::find(held.begin(), held.end(), n.note);
            if (it == held.end()) continue;
            const bool top = it + 1 == held.end();
            held.erase(it);
            if (held.empty()) out.gate.emplace_back(clock, 0.0f);
            else if (top)
                out.pitch.emplace_back(clock, static_cast<float>((5.0 + (held.back() - options.root) / 12.0) / 10.0));
        }
    }
    // Several steps at one clock: the last one holds.
    for (Steps *s : {&out.gate, &out.pitch}) {
        std::stable_sort(s->begin(), s->end(), [](const auto &a, const auto &b) { return a.first < b.first; });
        Steps merged;
        for (const auto &step : *s) {
            if (!merged.empty() && merged.back().first == step.first) merged.back().second = step.second;
            else merged.push_back(step);
        }
        *s = std::move(merged);
    }
    return out;
}

} // namespace wbcli
