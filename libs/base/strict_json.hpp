// A strict JSON reader that keeps positions, so that every record reader can name the key,
// the expected type and the line and column of a bad value; and the two writers (compact and
// pretty) that every JSON state file and command result goes through.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace strict_json {

struct Position {
    std::size_t line = 1;    // 1-based
    std::size_t column = 0;  // 1-based column of the value's first character
};

// One reader message, e.g. "invalid type: null, expected a string at line 3 column 12".
struct Error {
    std::string message;
};

struct Value;
struct Member;

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Value {
    Kind kind = Kind::Null;
    bool boolean = false;
    std::string text;  // a string's content, or a number exactly as written
    std::vector<Value> items;
    std::vector<Member> members;
    Position at;   // first character
    Position end;  // last character (the closing bracket of an array or object)
};

struct Member {
    std::string key;
    Value value;
};

// Parses exactly one value; only white space may follow it. A byte order mark, a key given
// twice in one object, invalid UTF-8 and any syntax error fail with a positioned message.
std::expected<Value, Error> parse(std::string_view text);

// Why `text` is not one JSON value, worded as parse() words it, or nothing when it is one.
// A key given twice is allowed here, and no value is kept, so that the message about a long
// outside text costs no more memory than the text. For texts read leniently elsewhere.
std::optional<Error> syntax_error(std::string_view text);

// A description of a value for messages: `null`, `boolean `true``, `string "x"`, `map`...
std::string describe(const Value& value);

// "{what} at line L column C"
Error error_at(const Value& where, std::string_view what);

// "invalid type: {describe(value)}, expected {expected}" at the value.
Error invalid_type(const Value& value, std::string_view expected);

// Decoders of single values; `expected` is named in the failure message.
std::expected<std::string, Error> to_string(const Value& value);
std::expected<bool, Error> to_bool(const Value& value);
// Only plain non-negative integers (digits, no sign, fraction or exponent) up to 2^64 - 1.
std::expected<std::uint64_t, Error> to_u64(const Value& value);
std::expected<double, Error> to_f64(const Value& value);

// The object reader of one record: checks that the value is an object (else an invalid
// type naming the record, e.g. "struct Meeting") and hands out members by exact key.
class Record {
public:
    static std::expected<Record, Error> open(const Value& value, std::string_view record_name);

    const Value* find(std::string_view key) const;
    // A required member, or "missing field `key`" at the end of the object.
    std::expected<const Value*, Error> require(std::string_view key) const;
    // A required member passed through a value decoder such as to_u64.
    template <class Decode>
    auto require(std::string_view key, Decode decode) const -> decltype(decode(std::declval<const Value&>())) {
        auto member = require(key);
        if (!member) return std::unexpected(member.error());
        return decode(**member);
    }
    const Value& value() const { return *value_; }

private:
    Record(const Value* value, std::string_view name) : value_(value), name_(name) {}
    const Value* value_;
    std::string name_;
};

// Writers. Both keep the key order of an ordered_json; pretty uses two-space indentation,
// one member per line, ": " after keys and no final newline.
std::string compact(const nlohmann::ordered_json& value);
std::string pretty(const nlohmann::ordered_json& value);

}  // namespace strict_json
