// The files a patch reads, checked before anything reads them.
#pragma once

#include "patch/fields.h"

#include <string>

namespace wb::cli {

// Why the file player would refuse the WAV file at `path`, in words; "" when
// it plays it.
std::string WaveProblem(const std::string &path);
// A file the patch reads: it must exist, be a regular file and open.
void CheckInputFile(const Field &f, const std::string &path);

} // namespace wb::cli
