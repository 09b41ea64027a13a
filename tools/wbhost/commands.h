#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace wbcli {

// Exit codes scripts can rely on.
enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kInputError = 3, kOutputError = 4 };

int Info(const std::vector<std::string> &plugins, bool json);

struct RenderOptions {
    std::string patch, output;
    float rate = 0;
    int32_t block = 0;
    double seconds = 0;
    bool pcm24 = false;
    bool quiet = false;
};
int Render(const RenderOptions &options);

struct ValidateOptions {
    std::vector<std::string> plugins;
    int level = 5;
    uint32_t seed = 1;
    bool verbose = false;
};
int Validate(const ValidateOptions &options);

} // namespace wbcli
