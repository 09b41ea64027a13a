#include "wb_abi.h"

#include <gtest/gtest.h>

extern "C" int wb_abi_header_c_words(void);

// The word rule gives the classic 32-bit layouts on a 32-bit target and
// doubles them on a 64-bit one; C and C++ agree.
TEST(AbiHeader, RecordSizesFollowTheWordRule) {
    const size_t w = sizeof(void *);
    EXPECT_EQ(sizeof(WBModuleStruct), 12 * w);
    EXPECT_EQ(sizeof(WBPinProperties), 8 * w);
    EXPECT_EQ(sizeof(WBModuleStructV1), 27 * w);
    EXPECT_EQ(sizeof(WBGuiStruct), 10 * w);
    EXPECT_EQ(sizeof(WBEvent), 5 * w);
    EXPECT_EQ(wb_abi_header_c_words(), 12);
    if (w == 4) {
        EXPECT_EQ(sizeof(WBModuleStruct), 48u);
        EXPECT_EQ(sizeof(WBPinProperties), 32u);
        EXPECT_EQ(sizeof(WBModuleStructV1), 108u);
        EXPECT_EQ(offsetof(WBModuleStructV1, object), 32u);
        EXPECT_EQ(offsetof(WBModuleStructV1, process), 44u);
    }
    EXPECT_EQ(sizeof(WBTimeInfo), 88u);
}
