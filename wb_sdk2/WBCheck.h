// Contract checks of the two-entry framework.  A failed check writes one line
// in the C runtime's assertion format to standard error and processing goes
// on; a deliverable can turn them off (WBDeliverable::contract_checks).
#pragma once

#include "wb_realtime.h"

namespace wb {

extern const char kSourceModuleBase[]; // "wb_sdk2\WBModule_base"
extern const char kSourcePin[];        // "wb_sdk2\WBPin"

void ReportCheck(const char *expression, const char *source, int line) WB_BLOCKING;
bool ChecksEnabled() WB_NONBLOCKING;

// `text` is the exact expression text hosts and tests see in the report.
// A check runs on the audio thread too; only a host that broke the
// contract makes it write there.
inline void Check(bool ok, const char *text, const char *source, int line) WB_NONBLOCKING {
    if (!ok && ChecksEnabled())
        WB_BLOCKING_ON_AUDIO_THREAD("contract check report", ReportCheck(text, source, line));
}

} // namespace wb
