// What the frameworks' plain entry points share: the instance behind a
// record (every record names its object), and making an instance without
// throwing (no memory answers null, which the entry passes on).
#pragma once

#include <new>

namespace wb {

template <class Object, class Record>
Object *InstanceOf(void *record) {
    return static_cast<Object *>(static_cast<Record *>(record)->object);
}

template <class M, class... Args>
M *NewInstance(Args... args) {
    return new (std::nothrow) M(args...);
}

} // namespace wb
