// Pin declarations for both frameworks' modules: a module's GetPinProperties
// is a table of rows, one per pin in the order of its pins.h enum.
#pragma once

#include "wb_abi.h"

#include <cstddef>
#include <cstdint>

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

namespace wb {

// One pin: its index, the member it works on, and what the host reads.
struct PinDeclaration {
    int32_t pin; // the row's own index: rows stand in pin order
    void *variable;
    int32_t direction;
    int32_t datatype;
    const char *name;
    const char *default_value = nullptr;
    const char *list_text = nullptr; // enum items, sample range or file extension
    int32_t flags = 0;
};

// Declares pin `index` from a module's table of `Count` pins; false past
// its end (which ends the host's list), and for a row out of order.
template <int32_t Count, size_t N>
bool Declare(const PinDeclaration (&table)[N], int32_t index, WBPinProperties *p) {
    static_assert(N == static_cast<size_t>(Count), "one row per pin");
    if (index < 0 || index >= Count || table[index].pin != index) return false;
    const PinDeclaration &d = table[index];
    WBDeclare(p, d.variable, d.direction, d.datatype, d.name, d.default_value, d.list_text,
              d.flags);
    return true;
}

} // namespace wb
