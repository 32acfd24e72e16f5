/*
 * Converts bytes to Base64 text and back, three bytes to four characters at a time. The decoder's
 * reverse table is built at compile time from the encoder's alphabet, so the two always agree.
 */
#include "base/base64.hpp"

#include <array>

namespace base64 {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte outside the alphabet maps to -1, '=' included, so padding in a wrong place fails the
// same lookup as any other bad character.
constexpr std::array<int, 256> make_table() {
    std::array<int, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}
constexpr auto table = make_table();

}  // namespace

std::string encode(std::string_view bytes) {
    // Sized once and written by index: this runs over every uploaded chunk.
    std::string out((bytes.size() + 2) / 3 * 4, '=');
    char* o = out.data();
    auto b = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        *o++ = alphabet[(v >> 6) & 63];
        *o++ = alphabet[v & 63];
    }
    // One or two bytes may remain, and the padding is already in place from the initial fill. The
    // single byte "A" (0x41) gives the indexes 16 and 16, so the result is "QQ==".
    std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        unsigned v = b(i) << 16;
        if (rest == 2) v |= b(i + 1) << 8;
        *o++ = alphabet[(v >> 18) & 63];
        *o++ = alphabet[(v >> 12) & 63];
        if (rest == 2) *o++ = alphabet[(v >> 6) & 63];
    }
    return out;
}

std::optional<std::string> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        bool last = i + 4 == text.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            unsigned char c = static_cast<unsigned char>(text[i + k]);
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = table[c];
            if (v[k] < 0) return std::nullopt;
        }
        unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        // The second character's low four bits belong to no output byte. Without this check "QR=="
        // would decode to "A" just like "QQ==", and one value would have several spellings.
        if (pad == 2 && (v[1] & 0x0F) != 0) return std::nullopt;
        if (pad == 1 && (v[2] & 0x03) != 0) return std::nullopt;
        out.push_back(static_cast<char>((n >> 16) & 0xFF));
        if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
        if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
    }
    return out;
}

}  // namespace base64
