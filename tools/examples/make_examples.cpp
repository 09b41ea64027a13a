// Writes the examples' own material into a folder:
//   melody.mid  one track at 120 BPM, eight bars of a minor-pentatonic tune;
//   voice.wav   a band-limited, saw-like tone of exactly 525 cycles in 4 s
//               (131.25 Hz, 336 samples a cycle, near C3), 16-bit mono, so
//               that the file player loops it without a click.
//   make_examples DIR
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "../wav/wav_bytes.h"

#include <glib.h> // before smf.h, which would include it inside extern "C"
#include <smf.h>

namespace {

bool WriteMelody(const std::string &path) {
    smf_t *smf = smf_new();
    smf_track_t *track = smf_track_new();
    smf_add_track(smf, track);
    // Note and length in eighths; 0 is a rest.
    const int tune[][2] = {{60, 2}, {63, 1}, {65, 1}, {67, 2}, {70, 2}, {72, 3}, {70, 1}, {67, 2},
                           {65, 2}, {63, 2}, {60, 1}, {63, 1}, {65, 4}, {0, 2},  {67, 1}, {65, 1},
                           {63, 2}, {60, 2}, {58, 2}, {60, 2}, {63, 3}, {65, 1}, {67, 4}, {70, 2},
                           {67, 1}, {65, 1}, {63, 2}, {58, 2}, {60, 6}, {0, 2}};
    const double eighth = 0.25; // seconds at 120 BPM
    double at = 0.0;
    for (const auto &[note, eighths] : tune) {
        const double length = eighths * eighth;
        if (note) {
            smf_track_add_event_seconds(track, smf_event_new_from_bytes(0x90, note, 96), at);
            smf_track_add_event_seconds(track, smf_event_new_from_bytes(0x80, note, 0),
                                        at + length * 0.8);
        }
        at += length;
    }
    const int failed = smf_save(smf, path.c_str());
    smf_delete(smf);
    return failed == 0;
}

bool WriteVoice(const std::string &path) {
    constexpr int kRate = 44100, kPeriod = 336, kFrames = kPeriod * 525;
    std::vector<int16_t> samples(kFrames);
    for (int k = 0; k < kFrames; ++k) {
        const double phase = 2.0 * M_PI * (k % kPeriod) / kPeriod;
        double v = 0;
        for (int n = 1; n * kRate / kPeriod < 9000; ++n)
            v += std::sin(n * phase) / n * (n % 2 ? 1.0 : 0.6);
        samples[static_cast<size_t>(k)] = static_cast<int16_t>(std::lrint(v * 0.35 * 32767 / 1.9));
    }
    const wb::wav::Bytes bytes =
        wb::wav::Riff({{"fmt ", wb::wav::Fmt(1, 1, kRate, 16)}, {"data", wb::wav::Pcm16(samples)}});
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

} // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_examples DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    return WriteMelody(dir + "/melody.mid") && WriteVoice(dir + "/voice.wav") ? 0 : 1;
}
