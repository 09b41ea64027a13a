// Contract checks of the two-entry framework.  A failed check writes one line
// in the C runtime's assertion format to standard error and processing goes
// on; a deliverable can turn them off (WBDeliverable::contract_checks).
#pragma once

namespace wb {

extern const char kSourceModuleBase[]; // "wb_sdk2\WBModule_base"
extern const char kSourcePin[];        // "wb_sdk2\WBPin"

void ReportCheck(const char *expression, const char *source, int line);
bool ChecksEnabled();

// `text` is the exact expression text hosts and tests see in the report.
inline void Check(bool ok, const char *text, const char *source, int line) {
    if (!ok && ChecksEnabled()) ReportCheck(text, source, line);
}

} // namespace wb
