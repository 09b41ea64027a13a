// wbhost built without JACK or liblo: play says so.
#include "commands.h"

#include <cstdio>

namespace wb::cli {

int Play(const LiveOptions &) {
    std::fprintf(stderr, "wbhost play: this wbhost was built without JACK and liblo "
                         "(libjack-jackd2-dev, liblo-dev)\n");
    return kUsage;
}

} // namespace wb::cli
