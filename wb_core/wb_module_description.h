// What a deliverable says of its one module, whichever entry style it uses:
// the texts the host reads (getModuleProperties or MD_GET_MODULE_PROPERTIES)
// and the stamp in the record's `magic`.  Texts are static.
#pragma once

#include "wb_abi.h"

#include <cstdint>

namespace wb {

struct ModuleDescription {
    const char *name;
    const char *id;
    const char *about;
    uint32_t magic; // unique per deliverable

    // Fills name, id and about; no other word.  False when there is no name.
    bool Describe(WBModuleProperties *properties) const {
        if (!name) return false;
        properties->name = name;
        properties->id = id;
        properties->about = about;
        return true;
    }
};

} // namespace wb
