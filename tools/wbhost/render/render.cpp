// wbhost render: a patch to an audio file (or a WAV stream on standard
// output), with a summary per instance on standard error.
//
// A file is written to a temporary file beside the target and renamed over
// it only when the whole render succeeded, so a failed render leaves no
// file behind and an existing one untouched.
#include "commands.h"
#include "common/describe.h"
#include "patch/patch_file.h"

#include "common/os.h"
#include "render/wav_writer.h"

#include <nlohmann/json.hpp>
#if WB_HAVE_SNDFILE
#include <sndfile.h>
#endif

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <limits>

namespace wb::cli {

namespace {

enum class Container { Wav, Flac, Aiff, W64, Rf64 };

struct Target {
    std::string path; // "-": standard output
    Container major = Container::Wav;
    const char *name = "WAV";
    SampleFormat sample = SampleFormat::Float32;
};

std::string Lower(std::string s) {
    for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

bool ContainerFor(const std::string &word, Target *t) {
    struct Known {
        const char *word;
        Container major;
        const char *name;
    };
    static const Known known[] = {
        {"wav", Container::Wav, "WAV"},    {"flac", Container::Flac, "FLAC"},
        {"aiff", Container::Aiff, "AIFF"}, {"aif", Container::Aiff, "AIFF"},
        {"w64", Container::W64, "W64"},    {"rf64", Container::Rf64, "RF64"}};
    for (const Known &k : known)
        if (word == k.word) {
            t->major = k.major;
            t->name = k.name;
            return true;
        }
    return false;
}

const char *SampleName(SampleFormat f) {
    return f == SampleFormat::Pcm16   ? "16-bit PCM"
           : f == SampleFormat::Pcm24 ? "24-bit PCM"
                                      : "32-bit float";
}

// Float to integer PCM, left-justified in 32 bits.  16-bit output gets TPDF
// dither (two uniform values of one step each) from a fixed seed, so a
// render repeats exactly.
class Quantizer {
public:
    explicit Quantizer(SampleFormat f) : m_format(f) {}
    int32_t operator()(float x) {
        if (m_format == SampleFormat::Pcm24)
            return Round(static_cast<double>(x) * 8388607.0, 8388607) << 8;
        const double dither = Uniform() + Uniform() - 1.0;
        return Round(static_cast<double>(x) * 32767.0 + dither, 32767) << 16;
    }

private:
    static int32_t Round(double v, int32_t max) {
        if (!(v >= -max - 1.0))
            return v != v ? 0 : -max - 1; // NaN to 0, -inf and below to the minimum
        if (v >= max) return max;
        return static_cast<int32_t>(std::lrint(v));
    }
    double Uniform() {
        m_state ^= m_state << 13;
        m_state ^= m_state >> 7;
        m_state ^= m_state << 17;
        return static_cast<double>(m_state >> 11) / 9007199254740992.0;
    }
    SampleFormat m_format;
    uint64_t m_state = 0x9E3779B97F4A7C15ull;
};

int Fail(int code, const std::string &message) {
    std::fprintf(stderr, "wbhost render: %s\n", Printable(message).c_str());
    return code;
}

#if WB_HAVE_SNDFILE
int SndfileFormat(const Target &t) {
    const int major = t.major == Container::Wav    ? SF_FORMAT_WAV
                      : t.major == Container::Flac ? SF_FORMAT_FLAC
                      : t.major == Container::Aiff ? SF_FORMAT_AIFF
                      : t.major == Container::W64  ? SF_FORMAT_W64
                                                   : SF_FORMAT_RF64;
    return major | (t.sample == SampleFormat::Pcm16   ? SF_FORMAT_PCM_16
                    : t.sample == SampleFormat::Pcm24 ? SF_FORMAT_PCM_24
                                                      : SF_FORMAT_FLOAT);
}
#endif

} // namespace

namespace {

// One pass over a block for kChannels channels: each one's peak and sum of
// squares, and its samples into every `stride`-th float of dst (the
// interleaved frames).  Each channel keeps four running peaks and sums
// (lane k % 4), added up at the block's end: one chain of dependent adds
// would cost more than everything else here.
template <size_t kChannels>
void MeterBlock(const float *const *in, size_t stride, int32_t n, float *dst, float *peak,
                double *sum_sq) {
    const float *src[kChannels];
    float pk[kChannels][4];
    double sq[kChannels][4];
    for (size_t c = 0; c < kChannels; ++c) {
        src[c] = in[c];
        pk[c][0] = peak[c];
        pk[c][1] = pk[c][2] = pk[c][3] = 0.0f;
        sq[c][0] = sq[c][1] = sq[c][2] = sq[c][3] = 0.0;
    }
    int32_t k = 0;
    for (; k + 4 <= n; k += 4)
        for (size_t j = 0; j < 4; ++j)
            for (size_t c = 0; c < kChannels; ++c) {
                const float v = src[c][k + static_cast<int32_t>(j)];
                dst[static_cast<size_t>(k + static_cast<int32_t>(j)) * stride + c] = v;
                pk[c][j] = std::max(pk[c][j], std::fabs(v));
                sq[c][j] += static_cast<double>(v) * v;
            }
    for (; k < n; ++k)
        for (size_t c = 0; c < kChannels; ++c) {
            const float v = src[c][k];
            dst[static_cast<size_t>(k) * stride + c] = v;
            pk[c][0] = std::max(pk[c][0], std::fabs(v));
            sq[c][0] += static_cast<double>(v) * v;
        }
    for (size_t c = 0; c < kChannels; ++c) {
        peak[c] = std::max(std::max(pk[c][0], pk[c][1]), std::max(pk[c][2], pk[c][3]));
        sum_sq[c] += (sq[c][0] + sq[c][1]) + (sq[c][2] + sq[c][3]);
    }
}

} // namespace

int Render(const RenderOptions &o) {
    // The target first: a mistake on the command line costs no loading.
    Target target;
    target.path = o.output;
    const bool to_stdout = o.output == "-";
    std::string container = Lower(o.format), extension;
    if (!to_stdout) {
        const size_t dot = o.output.rfind('.'), slash = os::LastSeparator(o.output);
        if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
            extension = Lower(o.output.substr(dot + 1));
    }
    if (container.empty() && !to_stdout) {
        if (extension.empty())
            return Fail(
                kUsage,
                o.output +
                    ": no extension to tell the format (.wav, .flac, .aiff, .w64, or --format)");
        container = extension;
    }
    if (container.empty()) container = "wav";
    if (!ContainerFor(container, &target))
        return Fail(kUsage, (o.format.empty() ? o.output + ": the extension \"." + container + "\""
                                              : "--format " + o.format) +
                                " names no format wbhost writes (wav, flac, aiff, w64, rf64)");
    if (to_stdout && target.major != Container::Wav)
        return Fail(kUsage, "standard output takes a WAV stream only");
    // An extension that names another format would mislabel the file (RF64
    // is WAV's own large form and keeps its name).
    if (Target named; !o.format.empty() && ContainerFor(extension, &named) &&
                      named.major != target.major &&
                      !(named.major == Container::Wav && target.major == Container::Rf64))
        return Fail(kUsage, "--format " + o.format + " would write " + target.name +
                                " under the name " + o.output + ", which says " + named.name +
                                "; make them agree");
    if (o.pcm24 && !o.bits.empty() && o.bits != "24")
        return Fail(kUsage, "--pcm24 and --bits " + o.bits +
                                " ask for two sample formats (--pcm24 is --bits 24); give one");
#if !WB_HAVE_SNDFILE
    // wbhost's own writer: WAV only.
    if (target.major != Container::Wav)
        return Fail(kUsage, std::string("this wbhost writes WAV only, not ") + target.name +
                                " (it was built without libsndfile)");
#endif

    LoadOptions lo;
    lo.plugin_dirs = PluginSearchPath(o.plugin_dirs);
    lo.allow_plugin_paths = o.allow_plugin_paths;
    lo.rate = o.rate;
    lo.block = o.block;
    lo.seconds = o.seconds;
    lo.start_clock = o.start_clock;
    lo.honour_sleep = !o.no_sleep;
    lo.vet = VetLibrary;
    LoadedPatch lp;
    try {
        lp = LoadPatch(o.patch, lo);
    } catch (const PatchError &e) {
        return Fail(kInputError, e.what());
    }
    // Per-instance times only when asked: a clock read per process call
    // costs as much as a small module's block.
    lp.patch->SetTiming(o.timing);

    target.sample = lp.format;
    if (!lp.format_given && target.major == Container::Flac) target.sample = SampleFormat::Pcm24;
    if (o.pcm24) target.sample = SampleFormat::Pcm24;
    if (!o.bits.empty()) {
        if (o.bits == "16")
            target.sample = SampleFormat::Pcm16;
        else if (o.bits == "24")
            target.sample = SampleFormat::Pcm24;
        else if (o.bits == "32f")
            target.sample = SampleFormat::Float32;
        else
            return Fail(kUsage, "--bits takes 16, 24 or 32f, not " + o.bits);
    }
    const int channels = static_cast<int>(lp.outputs.size());
    const int bytes = BytesPerSample(target.sample);
    const double data_bytes = static_cast<double>(lp.frames) * channels * bytes;
    if (data_bytes > 4294967295.0 - 1024) {
        if (to_stdout)
            return Fail(kOutputError, "the render is over 4 GiB, more than a WAV stream holds; "
                                      "write a .w64 or .rf64 file");
#if !WB_HAVE_SNDFILE
        return Fail(
            kOutputError,
            "the render is over 4 GiB, more than a WAV file holds (this wbhost writes WAV only)");
#endif
        if (target.major == Container::Wav) {
            target.major = Container::Rf64;
            target.name = "RF64";
            std::fprintf(stderr, "wbhost render: over 4 GiB of audio: writing RF64, the WAV form "
                                 "without the size limit\n");
        } else if (target.major == Container::Aiff) {
            return Fail(
                kOutputError,
                "the render is over 4 GiB, more than AIFF holds; write a .w64 or .rf64 file");
        }
    }
    const int rate = static_cast<int>(lp.rate);
#if WB_HAVE_SNDFILE
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = SndfileFormat(target);
    if (!sf_format_check(&info))
        return Fail(kOutputError, std::string(target.name) + " cannot hold " +
                                      SampleName(target.sample) + " in " +
                                      std::to_string(channels) + " channel" +
                                      (channels == 1 ? "" : "s") + " at " +
                                      std::to_string(info.samplerate) + " Hz");
#endif

    // Never write over what the patch reads.
    if (!to_stdout && os::Exists(o.output)) {
        for (const auto &in : lp.input_files)
            if (os::SameFile(o.output, in))
                return Fail(kOutputError, o.output + " is an input of the patch (" + in +
                                              "); it is left as it is");
        if (!os::IsRegularFile(o.output))
            return Fail(kOutputError, o.output + " is not a regular file");
    }

#if WB_HAVE_SNDFILE
    SNDFILE *out = nullptr;
#endif
    std::unique_ptr<StreamWriter> stream;
    int temp_fd = -1;
    std::string temp; // the file being written, renamed over the target at the end
    bool temp_live = false;
    if (to_stdout) {
#ifdef SIGPIPE
        std::signal(SIGPIPE, SIG_IGN);
#endif
#ifdef SIGXFSZ
        std::signal(SIGXFSZ, SIG_IGN); // a file-size limit fails the write (EFBIG)
#endif
        os::BinaryStandardOutput();
        stream = std::make_unique<StreamWriter>(1, channels, rate, target.sample, lp.frames);
        if (!stream->ok()) return Fail(kOutputError, "cannot write to standard output");
    } else {
        std::string why;
        temp_fd =
            os::CreateTempRemovedOnSignal(o.output, &temp, &why, "wbhost render", kOutputError);
        if (temp_fd < 0) return Fail(kOutputError, "cannot write " + o.output + ": " + why);
        temp_live = true;
#if WB_HAVE_SNDFILE
        out = sf_open_fd(temp_fd, SFM_WRITE, &info, SF_TRUE);
        if (!out) {
            os::CloseFile(temp_fd);
            os::RemoveFile(temp);
            os::ForgetTempFile();
            return Fail(kOutputError, "cannot write " + o.output + ": " + sf_strerror(nullptr));
        }
        // No PEAK chunk: it carries the time of writing, so two renders of one
        // patch would differ in bytes.
        sf_command(out, SFC_SET_ADD_PEAK_CHUNK, nullptr, SF_FALSE);
#else
        stream = std::make_unique<StreamWriter>(temp_fd, channels, rate, target.sample, lp.frames);
#endif
    }
    auto abandon = [&](const std::string &message) {
#if WB_HAVE_SNDFILE
        if (out) sf_close(out);
#endif
        if (stream && temp_fd >= 0) os::CloseFile(temp_fd);
        if (temp_live) os::RemoveFile(temp);
        temp_live = false;
        os::ForgetTempFile();
        return Fail(kOutputError, message);
    };

    for (const auto &note : lp.notes)
        std::fprintf(stderr, "wbhost render: %s\n", Printable(note).c_str());
    auto &patch = *lp.patch;
    // A module that crashes while it opens or runs is named as it goes down.
    std::vector<std::string> fault_notes;
    std::vector<const char *> fault_note_ptrs;
    for (int i = 0; i < patch.size(); ++i) {
        std::string file;
        if (static_cast<size_t>(i) < lp.libraries.size()) {
            const std::string &path = lp.libraries[static_cast<size_t>(i)]->path();
            file = " (" + path.substr(os::LastSeparator(path) + 1) + ")";
        }
        fault_notes.push_back(Printable("instance \"" + patch.name(i) + "\"" + file));
    }
    for (const auto &n : fault_notes) fault_note_ptrs.push_back(n.c_str());
    os::SetFaultNotes(fault_note_ptrs.data(), fault_note_ptrs.size(), &patch.running());
    patch.Open();
    const int64_t total = lp.frames;
    const auto ch = static_cast<size_t>(channels);
    std::vector<float> frames;
    std::vector<int32_t> ints;
    std::vector<float> peak(ch, 0.0f);
    std::vector<double> sum_sq(ch, 0.0);
    Quantizer quantize(target.sample);
    int64_t done = 0;
    bool write_failed = false;
    const bool tty = os::StandardErrorIsTerminal() && !o.quiet && !o.json;
    const auto t0 = std::chrono::steady_clock::now();
    auto last = t0;
    double slowest = 0.0;
    int last_percent = -1;
    // Output goes out in chunks of about 256 KiB, not a block at a time: one
    // write per block costs the kernel several times the copy itself.
    const size_t flush_at =
        std::max<size_t>(static_cast<size_t>(lp.block) * ch, (size_t{1} << 18) / sizeof(float));
    frames.reserve(flush_at + static_cast<size_t>(lp.block) * ch);
    double output_seconds = 0.0; // converting, writing, syncing, replacing
    auto flush = [&] {
        if (frames.empty() || write_failed) return;
        const auto f0 = std::chrono::steady_clock::now();
        if (target.sample != SampleFormat::Float32) {
            ints.resize(frames.size());
            for (size_t i = 0; i < frames.size(); ++i) ints[i] = quantize(frames[i]);
        }
        if (stream) {
            if (target.sample == SampleFormat::Float32)
                stream->Floats(frames.data(), frames.size());
            else
                stream->Ints(ints.data(), ints.size());
            write_failed |= !stream->ok();
        } else {
#if WB_HAVE_SNDFILE
            const auto n = static_cast<sf_count_t>(frames.size() / ch);
            const sf_count_t w = target.sample == SampleFormat::Float32
                                     ? sf_writef_float(out, frames.data(), n)
                                     : sf_writef_int(out, ints.data(), n);
            write_failed |= w != n;
#endif
        }
        frames.clear();
        output_seconds +=
            std::chrono::duration<double>(std::chrono::steady_clock::now() - f0).count();
    };
    std::vector<const float *> sources(ch);
    const auto Meter = [&](float *dst, int32_t n) {
        for (size_t c = 0; c < ch; ++c)
            sources[c] = patch.instance(lp.outputs[c].instance).buffer(lp.outputs[c].pin);
        switch (ch) {
        case 1: MeterBlock<1>(sources.data(), 1, n, dst, peak.data(), sum_sq.data()); break;
        case 2: MeterBlock<2>(sources.data(), 2, n, dst, peak.data(), sum_sq.data()); break;
        case 4: MeterBlock<4>(sources.data(), 4, n, dst, peak.data(), sum_sq.data()); break;
        default:
            for (size_t c = 0; c < ch; ++c)
                MeterBlock<1>(sources.data() + c, ch, n, dst + c, peak.data() + c,
                              sum_sq.data() + c);
        }
    };
    auto after_block = [&](int32_t n) {
        const auto now = std::chrono::steady_clock::now();
        slowest = std::max(slowest, std::chrono::duration<double>(now - last).count());
        const size_t at = frames.size();
        frames.resize(at + static_cast<size_t>(n) * ch);
        Meter(frames.data() + at, n);
        if (frames.size() >= flush_at) flush();
        done += n;
        last = std::chrono::steady_clock::now();
        const double elapsed = std::chrono::duration<double>(last - t0).count();
        const int percent = static_cast<int>(100 * done / total);
        if (tty && elapsed > 1.0 && percent != last_percent) {
            last_percent = percent;
            const int bar = percent * 40 / 100;
            std::fprintf(stderr, "\r[%-40s] %3d%%",
                         std::string(static_cast<size_t>(bar), '#').c_str(), percent);
        }
    };
    for (int64_t left = total; left > 0 && !write_failed; left -= lp.block)
        patch.Run(std::min<int64_t>(left, lp.block), after_block);
    flush();
    const auto finish0 = std::chrono::steady_clock::now();
    if (last_percent >= 0) std::fputc('\n', stderr);
    const std::string written = to_stdout ? "standard output" : o.output;
    if (write_failed && errno == EFBIG)
        return abandon("writing " + written +
                       " failed: file too large (over the file-size limit, ulimit -f)");
#if WB_HAVE_SNDFILE
    if (write_failed)
        return abandon("writing " + written +
                       " failed: " + (stream ? std::strerror(errno) : sf_strerror(out)));
#else
    if (write_failed) return abandon("writing " + written + " failed: " + std::strerror(errno));
#endif
    if (to_stdout) {
        if (!stream->Finish()) return abandon("writing standard output failed");
    } else {
#if WB_HAVE_SNDFILE
        sf_write_sync(out);
        const int err = sf_error(out);
        const int closed = sf_close(out);
        out = nullptr;
        if (err || closed)
            return abandon("writing " + o.output +
                           " failed: " + sf_error_number(err ? err : closed));
#else
        if (!stream->Finish())
            return abandon("writing " + o.output + " failed: " + std::strerror(errno));
        const int fd = temp_fd;
        temp_fd = -1;
        if (!os::CloseFile(fd))
            return abandon("writing " + o.output + " failed: " + std::strerror(errno));
#endif
        std::string why;
        if (!os::MoveFileOver(temp, o.output, &why))
            return abandon("cannot replace " + o.output + ": " + why);
        temp_live = false;
        os::ForgetTempFile();
    }

    const auto end = std::chrono::steady_clock::now();
    const double wall = std::chrono::duration<double>(end - t0).count();
    output_seconds += std::chrono::duration<double>(end - finish0).count();
    const double budget = static_cast<double>(lp.block) / lp.rate;
    // A NaN is lost to the peak (every comparison drops it) but not to the
    // sum of squares, which it turns into NaN: the summary says NaN for both.
    for (size_t c = 0; c < ch; ++c)
        if (std::isnan(sum_sq[c])) peak[c] = std::numeric_limits<float>::quiet_NaN();
    bool silent = true;
    for (float p : peak) silent &= p == 0.0f;
    // JSON has no number for what is not finite: it is said in words.
    auto level = [](double v) -> nlohmann::ordered_json {
        if (std::isnan(v)) return "NaN";
        if (std::isinf(v)) return "inf";
        return v;
    };

    nlohmann::ordered_json summary;
    summary["output"] = o.output;
    summary["format"] = target.name;
    summary["sample_format"] = SampleName(target.sample);
    summary["frames"] = total;
    summary["channels"] = channels;
    summary["rate"] = lp.rate;
    summary["block"] = lp.block;
    summary["seconds"] = lp.seconds;
    summary["wall_seconds"] = wall;
    summary["realtime_factor"] = wall > 0 ? lp.seconds / wall : 0.0;
    summary["slowest_block_ms"] = slowest * 1000.0;
    summary["block_budget_ms"] = budget * 1000.0;
    summary["sources_ms"] = patch.source_seconds() * 1000.0;
    summary["output_ms"] = output_seconds * 1000.0;
    // With --timing the wall time splits into the modules' process calls
    // and the host's share: everything else (sources, mixing, events,
    // meters, the output file).
    double modules_seconds = 0.0;
    for (int i = 0; i < patch.size(); ++i) modules_seconds += patch.instance(i).cpu_seconds;
    summary["instance_timing"] = o.timing;
    summary["modules_ms"] = o.timing ? nlohmann::ordered_json(modules_seconds * 1000.0) : nullptr;
    summary["host_ms"] =
        o.timing ? nlohmann::ordered_json((wall - modules_seconds) * 1000.0) : nullptr;
    summary["peak_memory_kib"] = os::PeakMemoryKib();
    nlohmann::ordered_json delayed = nlohmann::json::array();
    for (const auto &w : patch.wires())
        if (w.delayed)
            delayed.push_back(
                patch.name(w.src) + "." +
                patch.instance(w.src).declarations()[static_cast<size_t>(w.src_pin)].name + " -> " +
                patch.name(w.dst) + "." +
                patch.instance(w.dst).declarations()[static_cast<size_t>(w.dst_pin)].name);
    summary["delayed_wires"] = delayed;
    summary["instances"] = nlohmann::json::array();
    for (int i = 0; i < patch.size(); ++i) {
        const auto &inst = patch.instance(i);
        nlohmann::ordered_json j;
        j["name"] = patch.name(i);
        j["cpu_ms"] = o.timing ? nlohmann::ordered_json(inst.cpu_seconds * 1000.0) : nullptr;
        j["slept"] = inst.run_blocks ? static_cast<double>(inst.slept_blocks) /
                                           static_cast<double>(inst.run_blocks)
                                     : 0.0;
        j["outputs"] = nlohmann::json::array();
        for (size_t c = 0; c < ch; ++c) {
            if (lp.outputs[c].instance != i) continue;
            j["outputs"].push_back(
                {{"pin", lp.outputs[c].label},
                 {"peak", level(peak[c])},
                 {"rms",
                  level(std::sqrt(sum_sq[c] / static_cast<double>(std::max<int64_t>(total, 1))))}});
        }
        summary["instances"].push_back(j);
    }
    summary["silent"] = silent;

    if (silent)
        std::fprintf(stderr,
                     "wbhost render: warning: every recorded output is silent from start to end "
                     "(is a gate or an Active pin left at its default?)\n");
    if (o.json) {
        const std::string text = summary.dump(2) + "\n";
        std::fputs(text.c_str(), to_stdout ? stderr : stdout);
        return kOk;
    }
    std::fprintf(stderr,
                 "rendered %s: %lld frames, %d channel%s, %.0f Hz, %s %s, %.2f s of audio in %.3f "
                 "s (%.1fx real time)\n",
                 to_stdout ? "standard output" : Printable(o.output).c_str(),
                 static_cast<long long>(total), channels, channels == 1 ? "" : "s",
                 static_cast<double>(lp.rate), target.name, SampleName(target.sample), lp.seconds,
                 wall, wall > 0 ? lp.seconds / wall : 0.0);
    std::fprintf(stderr, "slowest block %.3f ms of a %.3f ms budget\n", slowest * 1000.0,
                 budget * 1000.0);
    std::fprintf(stderr, "sources %.3f ms, output file %.3f ms (writing, syncing, replacing)\n",
                 patch.source_seconds() * 1000.0, output_seconds * 1000.0);
    if (o.timing)
        std::fprintf(stderr,
                     "modules %.3f ms (their process calls), host %.3f ms (%.1f %% of the wall "
                     "time: sources, mixing, events, meters, output file)\n",
                     modules_seconds * 1000.0, (wall - modules_seconds) * 1000.0,
                     wall > 0 ? 100.0 * (wall - modules_seconds) / wall : 0.0);
    else
        std::fprintf(stderr, "instances not timed (--timing times their process calls)\n");
    for (const auto &d : delayed)
        std::fprintf(stderr, "delayed by one block (closes a cycle): %s\n",
                     Printable(d.get<std::string>()).c_str());
    std::fprintf(stderr, "%-16s %10s %8s  %s\n", "instance", "cpu ms", "slept",
                 "outputs (peak / RMS)");
    for (int i = 0; i < patch.size(); ++i) {
        const auto &inst = patch.instance(i);
        const double slept = inst.run_blocks ? 100.0 * static_cast<double>(inst.slept_blocks) /
                                                   static_cast<double>(inst.run_blocks)
                                             : 0.0;
        std::string outs;
        for (size_t c = 0; c < ch; ++c) {
            if (lp.outputs[c].instance != i) continue;
            char buf[256];
            const std::string &label = lp.outputs[c].label;
            // The words for what is not finite are wbhost's own on every
            // platform, not the C library's.
            auto text = [](double v) {
                char t[32];
                if (std::isnan(v)) return std::string("NaN");
                if (std::isinf(v)) return std::string(v > 0 ? "inf" : "-inf");
                std::snprintf(t, sizeof t, "%.4f", v);
                return std::string(t);
            };
            std::snprintf(
                buf, sizeof buf, "%s%s %s / %s", outs.empty() ? "" : ", ",
                Printable(label.substr(std::min(label.size(), patch.name(i).size() + 1))).c_str(),
                text(static_cast<double>(peak[c])).c_str(),
                text(std::sqrt(sum_sq[c] / static_cast<double>(std::max<int64_t>(total, 1))))
                    .c_str());
            outs += buf;
        }
        char cpu[32] = "-";
        if (o.timing) std::snprintf(cpu, sizeof cpu, "%.3f", inst.cpu_seconds * 1000.0);
        std::fprintf(stderr, "%-16s %10s %7.1f%%  %s\n", Printable(patch.name(i)).c_str(), cpu,
                     slept, outs.empty() ? "-" : outs.c_str());
    }
    return kOk;
}

} // namespace wb::cli
