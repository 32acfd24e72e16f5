/*
 * Turns JSON text into a tree of positioned values and decodes that tree for record readers.
 * Parser works in one left-to-right pass with no backtracking: run() checks the encoding, then
 * parse_value() picks a routine by the next character, and arrays and objects call back into it
 * for their contents. Failures travel up as std::unexpected and end the parse at the first one.
 * The decoders and Record then work on the finished tree, using the positions stored in it for
 * their messages. Numbers stay as written text until a decoder converts them.
 */
#include "base/strict_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

#include <fmt/format.h>

#include "base/text.hpp"

namespace strict_json {
namespace {

// Bounds the recursion, and so the stack, on outside text. The outermost bracket is opened at
// depth 0 and the 128th at depth 127; a 129th is refused.
constexpr std::size_t max_depth = 128;
// Objects up to this many members are checked for a repeated key by comparing with each
// earlier key; larger ones through a set of their keys, so that the check stays linear.
constexpr std::size_t small_object = 16;

// A recursive-descent reader for one text. The position is never reset, so each text needs its own
// Parser and a single call of run(). The text is viewed, not copied, and must outlive the parser;
// the resulting values own their strings.
class Parser {
public:
    // `keep` false: only the syntax is checked; arrays and objects keep no members and a
    // repeated key is allowed.
    explicit Parser(std::string_view text, bool keep = true) : text_(text), keep_(keep) {}

    std::expected<Value, Error> run() {
        // Tested before the encoding check because the mark is itself valid UTF-8 and would pass
        // it, ending in the vaguer "expected value".
        if (text_.starts_with("\xEF\xBB\xBF")) return fail("unexpected byte order mark");
        // Validating everything up front lets parse_string() copy bytes and advance() count
        // characters without checking sequences again.
        if (!text::is_valid_utf8(text_)) return fail_at_invalid_utf8();
        skip_space();
        if (at_end()) return fail("EOF while parsing a value");
        auto value = parse_value(0);
        if (!value) return value;
        skip_space();
        if (!at_end()) return fail("trailing characters");
        return value;
    }

private:
    std::string_view text_;
    bool keep_;
    // The byte offset of the next unread character. It moves only in advance(), together with
    // line_ and column_, so the three always describe the same place.
    std::size_t pos_ = 0;
    std::size_t line_ = 1;
    std::size_t column_ = 0;  // column of the last consumed character

    bool at_end() const { return pos_ >= text_.size(); }
    // Has no bounds check: callers test at_end() first, or rely on a test that has already held at
    // the same position.
    char peek() const { return text_[pos_]; }

    // Consumes one byte, which must exist. For "é", bytes C3 A9, the first raises the column and
    // the second does not. After a newline the column is 0, so the next character is reported as
    // column 1.
    void advance() {
        unsigned char c = static_cast<unsigned char>(text_[pos_++]);
        if (c == '\n') {
            ++line_;
            column_ = 0;
        } else if ((c & 0xC0) != 0x80) {
            ++column_;  // columns count characters, not continuation bytes
        }
    }

    // Called before a value's first character is consumed, hence the + 1. The end positions use
    // column_ as it is, because by then the last character has been consumed.
    Position next_position() const {
        return Position{line_, column_ + 1};
    }

    std::unexpected<Error> fail(std::string_view what) const {
        // Positions of failures point at the offending character.
        std::size_t col = at_end() ? column_ : column_ + 1;
        return std::unexpected(Error{fmt::format("{} at line {} column {}", what, line_, col)});
    }

    std::unexpected<Error> fail_at_invalid_utf8() {
        // Walks over the valid prefix only to bring line_ and column_ up to date, so that the
        // message points at the first bad sequence.
        std::size_t good = text::valid_utf8_prefix(text_);
        while (pos_ < good) advance();
        return fail("invalid unicode code point");
    }

    void skip_space() {
        while (!at_end()) {
            char c = peek();
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
                advance();
            } else {
                break;
            }
        }
    }

    std::expected<Value, Error> parse_value(std::size_t depth) {
        if (at_end()) return fail("EOF while parsing a value");
        Value v;
        // Set before dispatch; the routines below receive v with its start already filled in and
        // add the kind, content and end.
        v.at = next_position();
        char c = peek();
        switch (c) {
            case 'n': return literal("null", Kind::Null, false, v);
            case 't': return literal("true", Kind::Bool, true, v);
            case 'f': return literal("false", Kind::Bool, false, v);
            case '"': {
                auto s = parse_string();
                if (!s) return std::unexpected(s.error());
                v.kind = Kind::String;
                v.text = std::move(*s);
                v.end = Position{line_, column_};
                return v;
            }
            case '[': return parse_array(depth, v);
            case '{': return parse_object(depth, v);
            default:
                if (c == '-' || (c >= '0' && c <= '9')) return parse_number(v);
                return fail("expected value");
        }
    }

    // Matches the word character by character, so that "nulx" fails at the x and "nul" as an early
    // end. What follows the word is left to the caller: "nullx" at top level fails in run() as
    // trailing characters.
    std::expected<Value, Error> literal(std::string_view word, Kind kind, bool b, Value v) {
        for (char expected : word) {
            if (at_end()) return fail("EOF while parsing a value");
            if (peek() != expected) return fail("expected value");
            advance();
        }
        v.kind = kind;
        v.boolean = b;
        v.end = Position{line_, column_};
        return v;
    }

    // Checks the JSON number grammar but converts nothing. Keeping the text lets to_u64() read
    // large integers exactly, with no detour through a double, and lets describe() quote the
    // number as written.
    std::expected<Value, Error> parse_number(Value v) {
        std::size_t start = pos_;
        auto digit = [&] { return !at_end() && peek() >= '0' && peek() <= '9'; };
        if (peek() == '-') advance();
        if (!digit()) return fail("invalid number");
        if (peek() == '0') {
            advance();
            // A leading zero must stand alone: "01" fails here at column 2, while "0", "0.5" and
            // "-0" pass.
            if (digit()) return fail("invalid number");
        } else {
            while (digit()) advance();
        }
        if (!at_end() && peek() == '.') {
            advance();
            if (!digit()) return fail("invalid number");
            while (digit()) advance();
        }
        if (!at_end() && (peek() == 'e' || peek() == 'E')) {
            advance();
            if (!at_end() && (peek() == '+' || peek() == '-')) advance();
            if (!digit()) return fail("invalid number");
            while (digit()) advance();
        }
        v.kind = Kind::Number;
        v.text = std::string(text_.substr(start, pos_ - start));
        v.end = Position{line_, column_};
        return v;
    }

    std::expected<unsigned, Error> hex4() {
        unsigned value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return fail("EOF while parsing a string");
            char c = peek();
            unsigned d;
            if (c >= '0' && c <= '9') d = c - '0';
            else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
            else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
            else return fail("invalid escape");
            advance();
            value = value * 16 + d;
        }
        return value;
    }

    std::expected<std::string, Error> parse_string() {
        advance();  // opening quote
        std::string out;
        while (true) {
            if (at_end()) return fail("EOF while parsing a string");
            // Unsigned, since with a signed char the bytes of non-ASCII characters would be
            // negative and be refused as control characters.
            unsigned char c = static_cast<unsigned char>(peek());
            if (c == '"') {
                advance();
                return out;
            }
            if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
            if (c != '\\') {
                out.push_back(static_cast<char>(c));
                advance();
                continue;
            }
            advance();
            if (at_end()) return fail("EOF while parsing a string");
            char e = peek();
            advance();
            switch (e) {
                case '"': out.push_back('"'); break;
                case '\\': out.push_back('\\'); break;
                case '/': out.push_back('/'); break;
                case 'b': out.push_back('\b'); break;
                case 'f': out.push_back('\f'); break;
                case 'n': out.push_back('\n'); break;
                case 'r': out.push_back('\r'); break;
                case 't': out.push_back('\t'); break;
                case 'u': {
                    auto first = hex4();
                    if (!first) return std::unexpected(first.error());
                    char32_t cp = *first;
                    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone leading surrogate in hex escape");
                    if (cp >= 0xD800 && cp <= 0xDBFF) {
                        if (pos_ + 1 >= text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u')
                            return fail("unexpected end of hex escape");
                        advance();
                        advance();
                        auto second = hex4();
                        if (!second) return std::unexpected(second.error());
                        if (*second < 0xDC00 || *second > 0xDFFF) return fail("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (*second - 0xDC00);
                    }
                    text::append_utf8(out, cp);
                    break;
                }
                default: return fail("invalid escape");
            }
        }
    }

    std::expected<Value, Error> parse_array(std::size_t depth, Value v) {
        // Tested before the bracket is consumed, so the message points at the bracket that goes
        // too deep.
        if (depth >= max_depth) return fail("recursion limit exceeded");
        advance();
        v.kind = Kind::Array;
        skip_space();
        if (!at_end() && peek() == ']') {
            advance();
            v.end = Position{line_, column_};
            return v;
        }
        while (true) {
            skip_space();
            auto item = parse_value(depth + 1);
            if (!item) return item;
            // Without keep_ the item has still been fully parsed and checked; it is just dropped
            // here.
            if (keep_) v.items.push_back(std::move(*item));
            skip_space();
            if (at_end()) return fail("EOF while parsing a list");
            if (peek() == ',') {
                advance();
                skip_space();
                // Caught here to name the real mistake; the next round would only say "expected
                // value" at the bracket.
                if (!at_end() && peek() == ']') return fail("trailing comma");
                continue;
            }
            if (peek() == ']') {
                advance();
                v.end = Position{line_, column_};
                return v;
            }
            return fail("expected `,` or `]`");
        }
    }

    // Tells whether the key is already in the object. Below 16 members it scans them. At the 17th
    // key the set is filled from the 16 members, and from then on each check also inserts the key,
    // which keeps the set in step with the members the caller appends. It therefore has to be
    // called once per key, with a set belonging to that object alone.
    static bool repeated(const std::vector<Member>& members, std::unordered_set<std::string>& keys,
                         const std::string& key) {
        if (members.size() < small_object)
            return std::ranges::any_of(members, [&](const Member& m) { return m.key == key; });
        if (keys.empty())
            for (const auto& m : members) keys.insert(m.key);
        return !keys.insert(key).second;
    }

    std::expected<Value, Error> parse_object(std::size_t depth, Value v) {
        if (depth >= max_depth) return fail("recursion limit exceeded");
        advance();
        v.kind = Kind::Object;
        skip_space();
        if (!at_end() && peek() == '}') {
            advance();
            v.end = Position{line_, column_};
            return v;
        }
        std::unordered_set<std::string> keys;  // filled once the object grows past small_object
        while (true) {
            skip_space();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != '"') return fail("key must be a string");
            auto key = parse_string();
            if (!key) return std::unexpected(key.error());
            // Checked before the value is parsed, so a repeated key is reported without reading
            // what follows it.
            if (keep_ && repeated(v.members, keys, *key)) return fail(fmt::format("duplicate field `{}`", *key));
            skip_space();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() != ':') return fail("expected `:`");
            advance();
            skip_space();
            auto item = parse_value(depth + 1);
            if (!item) return item;
            if (keep_) v.members.push_back(Member{std::move(*key), std::move(*item)});
            skip_space();
            if (at_end()) return fail("EOF while parsing an object");
            if (peek() == ',') {
                advance();
                skip_space();
                // As in arrays, this names the comma; otherwise "{"a":1,}" would be reported as a
                // key that is not a string.
                if (!at_end() && peek() == '}') return fail("trailing comma");
                continue;
            }
            if (peek() == '}') {
                advance();
                v.end = Position{line_, column_};
                return v;
            }
            return fail("expected `,` or `}`");
        }
    }
};

}  // namespace

std::expected<Value, Error> parse(std::string_view text) {
    return Parser(text).run();
}

// Runs the same parser as parse(), so both word a syntax failure alike; only the members and items
// are dropped as they are read.
std::optional<Error> syntax_error(std::string_view text) {
    auto value = Parser(text, false).run();
    if (value) return std::nullopt;
    return std::move(value.error());
}

std::string describe(const Value& value) {
    switch (value.kind) {
        case Kind::Null: return "null";
        case Kind::Bool: return fmt::format("boolean `{}`", value.boolean ? "true" : "false");
        case Kind::Number:
            // The spelling decides, not the value: "10" is an integer, while "10.0" and "1e1" are
            // floating point.
            if (value.text.find_first_of(".eE") != std::string::npos) return fmt::format("floating point `{}`", value.text);
            return fmt::format("integer `{}`", value.text);
        // Written back as a JSON literal, so quotes and control characters inside the string
        // appear escaped in the message.
        case Kind::String: return fmt::format("string {}", compact(nlohmann::ordered_json(value.text)));
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

Error error_at(const Value& where, std::string_view what) {
    return Error{fmt::format("{} at line {} column {}", what, where.at.line, where.at.column)};
}

Error invalid_type(const Value& value, std::string_view expected) {
    return error_at(value, fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

std::expected<std::string, Error> to_string(const Value& value) {
    if (value.kind != Kind::String) return std::unexpected(invalid_type(value, "a string"));
    return value.text;
}

std::expected<bool, Error> to_bool(const Value& value) {
    if (value.kind != Kind::Bool) return std::unexpected(invalid_type(value, "a boolean"));
    return value.boolean;
}

// Separates a wrong type from a wrong value: "1.0" and "-1.5" are described as floating point,
// while "-5" and 18446744073709551616, one past the largest u64, are integers with an invalid
// value.
std::expected<std::uint64_t, Error> to_u64(const Value& value) {
    if (value.kind != Kind::Number) return std::unexpected(invalid_type(value, "u64"));
    const std::string& t = value.text;
    if (t.starts_with('-')) {
        if (t.find_first_of(".eE") == std::string::npos)
            return std::unexpected(error_at(value, fmt::format("invalid value: integer `{}`, expected u64", t)));
        return std::unexpected(invalid_type(value, "u64"));
    }
    if (t.find_first_of(".eE") != std::string::npos) return std::unexpected(invalid_type(value, "u64"));
    std::uint64_t out = 0;
    auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // from_chars reports overflow through ec; the pointer test makes sure that the whole text was
    // digits.
    if (ec != std::errc() || ptr != t.data() + t.size())
        return std::unexpected(error_at(value, fmt::format("invalid value: integer `{}`, expected u64", t)));
    return out;
}

// Integers are accepted too, so "3" gives 3.0. A number too large for a double, such as 1e400, is
// an error and never becomes infinity.
std::expected<double, Error> to_f64(const Value& value) {
    if (value.kind != Kind::Number) return std::unexpected(invalid_type(value, "f64"));
    double out = 0;
    auto [ptr, ec] = std::from_chars(value.text.data(), value.text.data() + value.text.size(), out);
    if (ec != std::errc() || !std::isfinite(out)) return std::unexpected(error_at(value, "number out of range"));
    return out;
}

// The record keeps a pointer to the value, not a copy, so the value must outlive it and stay in
// place.
std::expected<Record, Error> Record::open(const Value& value, std::string_view record_name) {
    if (value.kind != Kind::Object) return std::unexpected(invalid_type(value, record_name));
    return Record(&value, record_name);
}

// A linear scan by exact bytes. A member holding null is found and returned as a Null value;
// nullptr means that the key is absent. The pointer leads into the parsed tree and is valid only
// as long as that tree is.
const Value* Record::find(std::string_view key) const {
    for (const auto& m : value_->members) {
        if (m.key == key) return &m.value;
    }
    return nullptr;
}

std::expected<const Value*, Error> Record::require(std::string_view key) const {
    if (const Value* v = find(key)) return v;
    // An absent key has no position of its own, so the closing brace is named: for {"a":1} a
    // missing b is reported at column 7.
    return std::unexpected(Error{fmt::format("missing field `{}` at line {} column {}", key, value_->end.line,
                                             value_->end.column)});
}

std::string compact(const nlohmann::ordered_json& value) {
    return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Treats non-ASCII and invalid text just as compact() does; only the layout differs.
std::string pretty(const nlohmann::ordered_json& value) {
    return value.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace strict_json
