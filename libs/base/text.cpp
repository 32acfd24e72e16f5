/*
 * Works on UTF-8 held in plain byte strings. decode_one is the strict decoder behind validating,
 * repairing and trimming: those functions walk the text by the lengths it reports. Counting and
 * cutting skip decoding and look for bytes that are not continuation bytes (10xxxxxx), so their
 * results are scalars only when the input is valid. Functions returning a string_view hand back a
 * slice of their argument, whose bytes must outlive it.
 */
#include "base/text.hpp"

#include <unicode/uchar.h>

namespace text {
namespace {

// Decodes one scalar at s[i]; returns its length, or 0 when the bytes there do not start a
// valid sequence. `bad` then receives the length of the maximal invalid subpart (at least 1).
std::size_t decode_one(std::string_view s, std::size_t i, char32_t& out, std::size_t& bad) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The first byte is read without a bounds check, so callers must pass i < s.size(). `out` is
    // written on success only.
    unsigned char b0 = byte(i);
    bad = 1;
    if (b0 < 0x80) {
        out = b0;
        return 1;
    }
    std::size_t need;
    char32_t cp;
    // Bounds for the second byte, narrowed after four lead bytes: E0 and F0 would otherwise admit
    // overlong forms, ED surrogates, and F4 values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    for (std::size_t k = 1; k <= need; ++k) {
        if (i + k >= s.size()) {
            bad = k;
            return 0;
        }
        unsigned char b = byte(i + k);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        // E2 82 41 fails at k = 2, so bad = 2 and the caller resumes at 41, which still decodes as
        // "A".
        if (b < l || b > h) {
            bad = k;
            return 0;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    out = cp;
    return need + 1;
}

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t bad;
        std::size_t n = decode_one(bytes, i, cp, bad);
        if (n == 0) return i;
        i += n;
    }
    return i;
}

bool is_valid_utf8(std::string_view bytes) {
    return valid_utf8_prefix(bytes) == bytes.size();
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        std::size_t bad;
        std::size_t n = decode_one(bytes, i, cp, bad);
        if (n == 0) {
            // The three bytes of U+FFFD. Since bad is at least 1, the loop moves on even through
            // pure garbage.
            out += "\xEF\xBF\xBD";
            i += bad;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Picks the shortest form for the value: U+20AC is below 0x10000 and becomes E2 82 AC.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool is_white_space(char32_t c) {
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::string_view trim(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        char32_t cp;
        std::size_t bad;
        std::size_t n = decode_one(s, begin, cp, bad);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    // Walks backwards by stepping over continuation bytes to a lead byte. The decoded length must
    // reach exactly to `end`; a space followed by a stray 80 byte does not, and trimming stops
    // there. Stopping at `begin` makes wholly blank text come out empty, which is_blank relies on.
    while (end > begin) {
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        std::size_t bad;
        std::size_t n = decode_one(s, start, cp, bad);
        if (n == 0 || start + n != end || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

bool is_blank(std::string_view s) {
    return trim(s).empty();
}

std::size_t count_scalars(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s) {
        if ((c & 0xC0) != 0x80) ++n;
    }
    return n;
}

std::string_view first_scalars(std::string_view s, std::size_t n) {
    std::size_t seen = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
            // Cuts at the lead byte of scalar n + 1, so the continuation bytes of scalar n stay
            // with it.
            if (seen == n) return s.substr(0, i);
            ++seen;
        }
    }
    return s;
}

std::string_view last_scalars(std::string_view s, std::size_t n) {
    std::size_t total = count_scalars(s);
    if (total <= n) return s;
    // For "héllo" and n = 2, total is 5 and skip is 3; the first three scalars take 4 bytes, and
    // the rest is "lo".
    std::size_t skip = total - n;
    return s.substr(first_scalars(s, skip).size());
}

}  // namespace text
