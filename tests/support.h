// Shared helpers of the test suite: load built plug-ins, pick host calls.
#pragma once

#include "wbhost.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace wbtest {

inline std::string PluginPath(const std::string &name) {
    return std::string(WB_PLUGIN_DIR) + "/" + name + ".so";
}
inline std::string TestPluginPath(const std::string &name) {
    return std::string(WB_TEST_PLUGIN_DIR) + "/" + name + ".so";
}

inline std::unique_ptr<wbhost::Library> Load(const std::string &path) {
    std::string error;
    auto lib = wbhost::Library::Load(path, &error);
    EXPECT_TRUE(lib) << error;
    return lib;
}

inline std::unique_ptr<wbhost::Instance> Make(wbhost::Library &lib, wbhost::InstanceOptions o = {}) {
    std::string error;
    auto inst = wbhost::Instance::Create(lib, o, &error);
    EXPECT_TRUE(inst) << error;
    return inst;
}

// Host calls with one opcode, in order.
inline std::vector<wbhost::HostCall> CallsOf(const wbhost::Instance &inst, int32_t opcode) {
    std::vector<wbhost::HostCall> out;
    for (const auto &c : inst.calls)
        if (c.opcode == opcode) out.push_back(c);
    return out;
}

inline float FromBits(intptr_t bits) {
    const auto b = static_cast<int32_t>(bits);
    float f;
    std::memcpy(&f, &b, sizeof f);
    return f;
}

inline uint32_t Bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, sizeof b);
    return b;
}

// Runs a callable with standard error captured; answers what it wrote.
template <class F>
std::string CaptureStderr(F &&f) {
    testing::internal::CaptureStderr();
    f();
    return testing::internal::GetCapturedStderr();
}

} // namespace wbtest
