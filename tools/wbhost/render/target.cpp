#include "render/target.h"
#include "common/os.h"
#include "render/wav_writer.h"

#include <cctype>
#include <cstdio>

namespace wb::cli {

namespace {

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

// The output's extension, lower case; "" for none or standard output.
std::string Extension(const std::string &output) {
    if (output == "-") return "";
    const size_t dot = output.rfind('.'), slash = os::LastSeparator(output);
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash))
        return Lower(output.substr(dot + 1));
    return "";
}

// The container's word: --format, else the extension, else WAV on standard output.
std::string ContainerWord(const RenderOptions &o, const std::string &extension) {
    std::string container = Lower(o.format);
    if (container.empty() && o.output != "-") {
        if (extension.empty())
            throw RenderError{
                kUsage,
                o.output +
                    ": no extension to tell the format (.wav, .flac, .aiff, .w64, or --format)"};
        container = extension;
    }
    return container.empty() ? "wav" : container;
}

} // namespace

const char *SampleName(SampleFormat f) {
    return f == SampleFormat::Pcm16   ? "16-bit PCM"
           : f == SampleFormat::Pcm24 ? "24-bit PCM"
                                      : "32-bit float";
}

Target TargetFromOptions(const RenderOptions &o) {
    Target target;
    target.path = o.output;
    const std::string extension = Extension(o.output);
    const std::string container = ContainerWord(o, extension);
    if (!ContainerFor(container, &target))
        throw RenderError{kUsage,
                          (o.format.empty() ? o.output + ": the extension \"." + container + "\""
                                            : "--format " + o.format) +
                              " names no format wbhost writes (wav, flac, aiff, w64, rf64)"};
    if (target.to_stdout() && target.major != Container::Wav)
        throw RenderError{kUsage, "standard output takes a WAV stream only"};
    // An extension that names another format would mislabel the file (RF64
    // is WAV's own large form and keeps its name).
    if (Target named; !o.format.empty() && ContainerFor(extension, &named) &&
                      named.major != target.major &&
                      !(named.major == Container::Wav && target.major == Container::Rf64))
        throw RenderError{kUsage, "--format " + o.format + " would write " + target.name +
                                      " under the name " + o.output + ", which says " + named.name +
                                      "; make them agree"};
    if (o.pcm24 && !o.bits.empty() && o.bits != "24")
        throw RenderError{kUsage,
                          "--pcm24 and --bits " + o.bits +
                              " ask for two sample formats (--pcm24 is --bits 24); give one"};
#if !WB_HAVE_SNDFILE
    // wbhost's own writer: WAV only.
    if (target.major != Container::Wav)
        throw RenderError{kUsage, std::string("this wbhost writes WAV only, not ") + target.name +
                                      " (it was built without libsndfile)"};
#endif
    return target;
}

void ChooseSampleFormat(const RenderOptions &o, const LoadedPatch &lp, Target *t) {
    t->sample = lp.format;
    if (!lp.format_given && t->major == Container::Flac) t->sample = SampleFormat::Pcm24;
    if (o.pcm24) t->sample = SampleFormat::Pcm24;
    if (o.bits.empty()) return;
    if (o.bits == "16")
        t->sample = SampleFormat::Pcm16;
    else if (o.bits == "24")
        t->sample = SampleFormat::Pcm24;
    else if (o.bits == "32f")
        t->sample = SampleFormat::Float32;
    else
        throw RenderError{kUsage, "--bits takes 16, 24 or 32f, not " + o.bits};
}

void FitSize(const LoadedPatch &lp, Target *t) {
    const double data_bytes = static_cast<double>(lp.frames) *
                              static_cast<double>(lp.outputs.size()) * BytesPerSample(t->sample);
    if (data_bytes <= 4294967295.0 - 1024) return;
    if (t->to_stdout())
        throw RenderError{kOutputError, "the render is over 4 GiB, more than a WAV stream holds; "
                                        "write a .w64 or .rf64 file"};
#if !WB_HAVE_SNDFILE
    throw RenderError{
        kOutputError,
        "the render is over 4 GiB, more than a WAV file holds (this wbhost writes WAV only)"};
#endif
    if (t->major == Container::Wav) {
        t->major = Container::Rf64;
        t->name = "RF64";
        std::fprintf(stderr, "wbhost render: over 4 GiB of audio: writing RF64, the WAV form "
                             "without the size limit\n");
    } else if (t->major == Container::Aiff) {
        throw RenderError{
            kOutputError,
            "the render is over 4 GiB, more than AIFF holds; write a .w64 or .rf64 file"};
    }
}

void CheckOverwrite(const std::string &output, const LoadedPatch &lp) {
    if (output == "-" || !os::Exists(output)) return;
    for (const auto &in : lp.input_files)
        if (os::SameFile(output, in))
            throw RenderError{kOutputError, output + " is an input of the patch (" + in +
                                                "); it is left as it is"};
    if (!os::IsRegularFile(output))
        throw RenderError{kOutputError, output + " is not a regular file"};
}

} // namespace wb::cli
