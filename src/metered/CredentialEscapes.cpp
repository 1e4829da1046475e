// The credential redactor's escapes: one level of escaping undone, with where
// each byte of the result came from, so that the rules read a secret written
// inside JSON text (escaped once or more) or URL-encoded, and the spans they
// find there are mapped back onto the text itself.
//
// Contract
// - Reads: a text (the original, or a level already undone together with the
//   origin of each of its bytes).
// - Returns: the text with one level undone (the backslash escapes `escaped`
//   knows, "\uXXXX" outside the surrogates, "%XX") and, per byte, the
//   position in the original it comes from (one entry more: the original's
//   length); false when the text holds no escape undone here, and then `out`
//   is not to be read. A percent sign encoded again and again ("%252541") is
//   undone through all its levels at once. A "+" of a form body stays.
// - How many levels are undone is the driver's `kMaxDecodedLevels`
//   (DesktopPublicDiagnosticsCredentials.cpp).
// - Bounds: an escape is read at most 6 bytes ahead ("\uXXXX"); a chain of
//   percent escapes as far as it runs, once, and reading moves past it.
// - Cost: one pass over the text, each byte read a bounded number of times (a
//   chain of percent escapes is read once, as one escape); `out`'s buffers are
//   reused, so a level costs no allocation once they have grown.
#include "metered/CredentialRedactor.h"

namespace velmora::credential_redaction::detail {

namespace {

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

void appendUtf8(char32_t scalar, std::string& out) {
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

}  // namespace

// What a backslash escape's letter stands for; 0 when it is no escape this
// reads ("\u" is read apart).
char escaped(char letter) {
    switch (letter) {
        case '"':
        case '\'':
        case '\\':
        case '/':
            return letter;
        case 'n':
            return '\n';
        case 'r':
            return '\r';
        case 't':
            return '\t';
        default:
            return 0;
    }
}

// `in` (whose bytes come from `inOrigin`, see `originOf`) with one level of
// escapes undone, into `out` (whose buffers are reused): the backslash
// escapes of JSON (and of quoted shell and script text: "\'"), "\uXXXX" of a
// character outside the surrogates, and "%XX" of URL encoding. False when
// `in` has none. A "+" of a form body stays: undone, it would split a value
// that holds one.
bool undoOneLevel(std::string_view in, const std::vector<std::uint32_t>* inOrigin, View& out) {
    if (in.find_first_of("\\%") == std::string_view::npos) return false;
    const std::size_t n = in.size();
    out.text.clear();
    out.origin.clear();
    out.text.reserve(n);
    out.origin.reserve(n + 1);
    bool changed = false;
    std::size_t i = 0;
    while (i < n) {
        std::size_t width = 1;
        if (in[i] == '\\' && i + 1 < n) {
            if (const char plain = escaped(in[i + 1])) {
                out.text.push_back(plain);
                width = 2;
            } else if (in[i + 1] == 'u' && i + 6 <= n) {
                char32_t value = 0;
                bool hex = true;
                for (std::size_t k = i + 2; k < i + 6 && hex; ++k) {
                    const int digit = hexDigit(in[k]);
                    hex = digit >= 0;
                    value = value * 16 + static_cast<char32_t>(digit);
                }
                if (hex && (value < 0xD800 || value > 0xDFFF)) {
                    appendUtf8(value, out.text);
                    width = 6;
                }
            }
        } else if (in[i] == '%' && i + 2 < n && hexDigit(in[i + 1]) >= 0 && hexDigit(in[i + 2]) >= 0) {
            // A percent sign that was itself encoded ("%2541" for "A") is
            // undone through all its levels at once: a URL encoded many
            // times over costs one level, not one per encoding.
            char decoded = static_cast<char>(hexDigit(in[i + 1]) * 16 + hexDigit(in[i + 2]));
            width = 3;
            while (decoded == '%' && i + width + 1 < n && hexDigit(in[i + width]) >= 0 &&
                   hexDigit(in[i + width + 1]) >= 0) {
                decoded = static_cast<char>(hexDigit(in[i + width]) * 16 + hexDigit(in[i + width + 1]));
                width += 2;
            }
            out.text.push_back(decoded);
        }
        if (width == 1) out.text.push_back(in[i]);
        changed = changed || width > 1;
        const auto source = static_cast<std::uint32_t>(originOf(inOrigin, i));
        while (out.origin.size() < out.text.size()) out.origin.push_back(source);
        i += width;
    }
    if (!changed) return false;
    out.origin.push_back(static_cast<std::uint32_t>(originOf(inOrigin, n)));
    return true;
}

}  // namespace velmora::credential_redaction::detail
