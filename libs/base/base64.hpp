// Base64 with the standard RFC 4648 alphabet, always padded. The decoder is strict: wrong
// characters, missing or extra padding and non-zero leftover bits all fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base64 {

std::string encode(std::string_view bytes);
std::optional<std::string> decode(std::string_view text);

}  // namespace base64
