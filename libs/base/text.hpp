// Unicode helpers over UTF-8 text: White_Space trimming, counting and cutting by scalar
// values, validation, and the lossy decoder that every foreign text passes before it is shown
// or put into JSON.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

bool is_valid_utf8(std::string_view bytes);
// Length of the longest prefix that is valid UTF-8.
std::size_t valid_utf8_prefix(std::string_view bytes);
// Every maximal invalid sequence becomes U+FFFD, as the Unicode "substitution of maximal
// subparts" practice says.
std::string lossy_utf8(std::string_view bytes);

void append_utf8(std::string& out, char32_t scalar);

// Trims characters with the Unicode White_Space property from both ends. Expects valid UTF-8.
std::string_view trim(std::string_view s);
bool is_blank(std::string_view s);
bool is_white_space(char32_t c);

// Number of Unicode scalar values of valid UTF-8.
std::size_t count_scalars(std::string_view s);
// The first n scalar values (the whole text when it has fewer).
std::string_view first_scalars(std::string_view s, std::size_t n);
// The last n scalar values.
std::string_view last_scalars(std::string_view s, std::size_t n);

}  // namespace text
