// Fills a pin declaration; shared by the GetPinProperties of both
// frameworks' modules.
#pragma once

#include "wb_abi.h"

inline void WBDeclare(WBPinProperties *p, void *variable, int32_t direction, int32_t datatype,
                      const char *name, const char *default_value = nullptr,
                      const char *list_text = nullptr, int32_t flags = 0) {
    p->variable_address = variable;
    p->direction = direction;
    p->datatype = datatype;
    p->name = name;
    p->default_value = default_value;
    p->list_text = list_text;
    p->flags = flags;
}
