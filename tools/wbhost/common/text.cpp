#include "common/text.h"

#include <cstdio>

namespace wb::cli {

namespace {

unsigned char At(const std::string &text, size_t i) { return static_cast<unsigned char>(text[i]); }

// The length of the printable UTF-8 sequence at i, 0 for none: a control
// character (C0, DEL, C1), a cut-short, overlong or surrogate sequence, or
// one above U+10FFFF. Kept whole: its tests are UTF-8's rules, read as one
// list.
size_t PrintableLength(const std::string &text, size_t i) {
    const unsigned char c = At(text, i);
    size_t n = c < 0x80                 ? 1
               : c >= 0xC2 && c <= 0xDF ? 2
               : c >= 0xE0 && c <= 0xEF ? 3
               : c >= 0xF0 && c <= 0xF4 ? 4
                                        : 0;
    if (i + n > text.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((At(text, i + k) & 0xC0) != 0x80) return 0;
    if (n >= 2) {
        const unsigned char d = At(text, i + 1);
        if ((c == 0xC2 && d < 0xA0) ||                            // C1 controls, U+0080 to U+009F
            (c == 0xE0 && d < 0xA0) || (c == 0xF0 && d < 0x90) || // overlong
            (c == 0xED && d >= 0xA0) ||                           // surrogates
            (c == 0xF4 && d >= 0x90))                             // above U+10FFFF
            return 0;
    }
    if (n == 1 && (c < 0x20 || c == 0x7F)) return 0;
    return n;
}

void AppendHex(std::string *out, unsigned char c) {
    char hex[5];
    std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned>(c));
    *out += hex;
}

} // namespace

std::string Printable(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = PrintableLength(text, i);
        if (n > 0) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        const unsigned char c = At(text, i);
        AppendHex(&out, c);
        // A C1 control is shown whole: both of its bytes.
        if (c == 0xC2 && i + 1 < text.size() && At(text, i + 1) >= 0x80 && At(text, i + 1) < 0xA0)
            AppendHex(&out, At(text, ++i));
        ++i;
    }
    return out;
}

} // namespace wb::cli
