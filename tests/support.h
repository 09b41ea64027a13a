// Shared helpers of the test suite: load built plug-ins, pick host calls.
#pragma once

#include "patch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace wb::test {

#ifdef _WIN32
constexpr const char *kPluginSuffix = ".dll";
#else
constexpr const char *kPluginSuffix = ".so";
#endif

inline std::string PluginPath(const std::string &name) {
    return std::string(WB_PLUGIN_DIR) + "/" + name + kPluginSuffix;
}
inline std::string TestPluginPath(const std::string &name) {
    return std::string(WB_TEST_PLUGIN_DIR) + "/" + name + kPluginSuffix;
}

inline std::unique_ptr<wb::host::Library> Load(const std::string &path) {
    std::string error;
    auto lib = wb::host::Library::Load(path, &error);
    EXPECT_TRUE(lib) << error;
    return lib;
}

inline std::unique_ptr<wb::host::Instance> Make(wb::host::Library &lib,
                                                wb::host::InstanceOptions o = {}) {
    std::string error;
    auto inst = wb::host::Instance::Create(lib, o, &error);
    EXPECT_TRUE(inst) << error;
    return inst;
}

// Host calls with one opcode, in order.
inline std::vector<wb::host::HostCall> CallsOf(const wb::host::Instance &inst, int32_t opcode) {
    std::vector<wb::host::HostCall> out;
    for (const auto &c : inst.calls)
        if (c.opcode == opcode) out.push_back(c);
    return out;
}

// The value and index arguments of the host calls with one opcode.
inline std::vector<intptr_t> Values(const wb::host::Instance &inst, int32_t opcode) {
    std::vector<intptr_t> v;
    for (const auto &c : CallsOf(inst, opcode)) v.push_back(c.value);
    return v;
}
inline std::vector<int32_t> Indexes(const wb::host::Instance &inst, int32_t opcode) {
    std::vector<int32_t> v;
    for (const auto &c : CallsOf(inst, opcode)) v.push_back(c.index);
    return v;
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

} // namespace wb::test

namespace wb::test {

// Runs `samples` samples in blocks of the instance's size and collects the
// given output pins, one vector per pin.
inline std::vector<std::vector<float>>
Collect(wb::host::Instance &inst, int64_t samples, std::initializer_list<int> pins,
        const std::function<void(uint32_t clock, int32_t n)> &before = {}) {
    std::vector<std::vector<float>> out(pins.size());
    while (samples > 0) {
        const auto n = static_cast<int32_t>(std::min<int64_t>(samples, inst.block_size()));
        if (before) before(inst.clock(), n);
        inst.Run(n);
        size_t i = 0;
        for (int pin : pins) {
            const float *b = inst.buffer(pin);
            auto &v = out[i++];
            v.insert(v.end(), b, b + n);
        }
        samples -= n;
    }
    return out;
}

} // namespace wb::test
