// What a render writes: the container and sample format, from the command
// line, the extension and the patch.
#pragma once

#include "commands.h"
#include "patch/patch_file.h"

#include <string>

namespace wb::cli {

// A render refused or failed: the exit code and what to say.
struct RenderError {
    int code;
    std::string message;
};

enum class Container { Wav, Flac, Aiff, W64, Rf64 };

struct Target {
    std::string path; // "-": standard output
    Container major = Container::Wav;
    const char *name = "WAV";
    SampleFormat sample = SampleFormat::Float32;

    bool to_stdout() const { return path == "-"; }
};

const char *SampleName(SampleFormat f);

// The container --format or the output's extension names, checked against
// each other and the options before anything loads.  Throws RenderError.
Target TargetFromOptions(const RenderOptions &o);
// The sample format: the patch's (FLAC's 24 bits where it names none), then
// --pcm24 or --bits.  Throws RenderError.
void ChooseSampleFormat(const RenderOptions &o, const LoadedPatch &lp, Target *t);
// Over 4 GiB of audio: a WAV file becomes RF64, what cannot hold it is
// refused.  Throws RenderError.
void FitSize(const LoadedPatch &lp, Target *t);
// Never write over what the patch reads.  Throws RenderError.
void CheckOverwrite(const std::string &output, const LoadedPatch &lp);

} // namespace wb::cli
