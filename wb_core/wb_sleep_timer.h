// The sleep timer every module uses: a count of samples that, once armed
// and run out, tells the module it may ask the host to sleep (HC_SLEEP).
//
// Disarmed it neither counts nor runs out, so a module that streams keeps
// its count for when it settles.  A count that ran out stays out until
// restarted, however long the host goes on calling; starts saturate, so an
// absurd block size cannot overflow it.
#pragma once

#include <cstdint>

namespace wb {

class SleepTimer {
public:
    static constexpr bool kArmed = true;

    constexpr SleepTimer() = default;
    explicit constexpr SleepTimer(bool armed) : m_armed(armed) {}

    // Counts again from `samples` (a block, plus a margin where the module
    // needs one); armed or not stays as it was.
    constexpr void Restart(int64_t samples) {
        m_left = samples > INT32_MAX   ? INT32_MAX
                 : samples < INT32_MIN ? INT32_MIN
                                       : static_cast<int32_t>(samples);
    }
    constexpr void Arm(bool armed) { m_armed = armed; }
    constexpr bool Armed() const { return m_armed; }

    // Counts `count` samples off an armed timer; true once it has run out.
    constexpr bool CountOff(int32_t count) {
        if (!m_armed) return false;
        if (m_left > 0 && count > 0) m_left = m_left > count ? m_left - count : 0;
        return m_left <= 0;
    }

private:
    int32_t m_left = 0;
    bool m_armed = false;
};

} // namespace wb
