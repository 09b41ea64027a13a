// libFuzzer target for the patch loader: any text in, never a crash, an
// exception other than PatchError, or a hang.  A patch that loads is
// opened and run for a few blocks, so what the loader builds is driven too.
// WB_FUZZ_PLUGIN_DIR names the plug-ins, WB_FUZZ_BASE_DIR the folder file
// names are relative to (examples/, which holds loop.wav).
#include "patch/patch_file.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const char *plugins = std::getenv("WB_FUZZ_PLUGIN_DIR");
    static const char *base = std::getenv("WB_FUZZ_BASE_DIR");
    wb::cli::LoadOptions options;
    if (plugins) options.plugin_dirs = {plugins};
    // Each plug-in stays loaded for the whole run: the fuzzer keeps reading
    // the coverage counters of every library it has seen.
    static const bool pinned = [&] {
        for (const auto &path : wb::cli::ListPlugins(options.plugin_dirs))
            ::dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE);
        return true;
    }();
    (void)pinned;
    options.seconds = 0.01; // whatever the patch asks, a short run
    const std::string text(reinterpret_cast<const char *>(data), size);
    try {
        wb::cli::LoadedPatch lp =
            wb::cli::LoadPatchText(text, "fuzz.json", base ? base : ".", options);
        lp.patch->Open();
        lp.patch->Run(std::min<int64_t>(lp.frames, 4 * static_cast<int64_t>(lp.block)));
    } catch (const wb::cli::PatchError &) {}
    return 0;
}
