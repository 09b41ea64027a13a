#include "common/text.h"

#include <cstdio>

namespace wb::cli {

std::string Printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    auto byte = [&text](size_t i) { return static_cast<unsigned char>(text[i]); };
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = byte(i);
        // The length of a well-formed UTF-8 sequence starting here, 0 for none.
        size_t n = c < 0x80                 ? 1
                   : c >= 0xC2 && c <= 0xDF ? 2
                   : c >= 0xE0 && c <= 0xEF ? 3
                   : c >= 0xF0 && c <= 0xF4 ? 4
                                            : 0;
        if (i + n > text.size()) n = 0;
        for (size_t k = 1; k < n; ++k)
            if ((byte(i + k) & 0xC0) != 0x80) n = 0;
        if (n >= 2) {
            const unsigned char d = byte(i + 1);
            if ((c == 0xC2 && d < 0xA0) || // C1 controls, U+0080 to U+009F
                (c == 0xE0 && d < 0xA0) || (c == 0xF0 && d < 0x90) || // overlong
                (c == 0xED && d >= 0xA0) ||                           // surrogates
                (c == 0xF4 && d >= 0x90))                             // above U+10FFFF
                n = 0;
        }
        if (n == 1 && (c < 0x20 || c == 0x7F)) n = 0;
        if (n == 0) {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
            out += hex;
            // A C1 control is shown whole: both of its bytes.
            if (c == 0xC2 && i + 1 < text.size() && byte(i + 1) >= 0x80 && byte(i + 1) < 0xA0) {
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(byte(i + 1)));
                out += hex;
                ++i;
            }
            ++i;
            continue;
        }
        out.append(text, i, n);
        i += n;
    }
    return out;
}

} // namespace wb::cli
