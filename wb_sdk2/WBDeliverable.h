// The description most deliverables share: an audio module M, the inert
// GuiModule, contract checks on, 3-word process references and the
// "WB_MODULE" text.  A deliverable that differs spells its WBDeliverable out.
#pragma once

#include "WBGUI_base.h"
#include "WBModule_base.h"

template <class M>
constexpr WBDeliverable WBStandardDeliverable(const char *name, const char *id, const char *about,
                                              uint32_t magic) {
    return WBDeliverable{
        .description = {.name = name, .id = id, .about = about, .magic = magic},
        .stamp_text = "WB_MODULE",
        .process_ref_words = 3,
        .contract_checks = true,
        .stamp_version_on_bad_index = false,
        .create_module = &WBCreateModule<M>,
        .create_gui = &WBCreateGui<GuiModule>,
    };
}
