#pragma once

#include <string>
#include <vector>

namespace wbcli {

// Exit codes scripts can rely on.
enum Exit { kOk = 0, kFailed = 1, kUsage = 2, kLoadError = 3 };

int Info(const std::vector<std::string> &args);

} // namespace wbcli
