/*
 * Pins down the JSON reader by its results and by the exact wording of its errors. The parser
 * returns either a tree of values that carry their line and column, or an error with a message.
 * The typed readers (`to_u64`, `to_string`, `Record`) then work on that tree and reuse its
 * positions, so their messages can point into the source text. The syntax check and the two
 * writers are tested apart from that path.
 */
#include "base/strict_json.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace {

using strict_json::Kind;

// If the text parses after all, the expectation is recorded without stopping the test and an empty
// string comes back, in which no fragment is found.
std::string parse_error(std::string_view text) {
    auto v = strict_json::parse(text);
    EXPECT_FALSE(v.has_value()) << text;
    return v ? std::string() : v.error().message;
}

TEST(StrictJson, ParsesValuesWithPositions) {
    auto v = strict_json::parse("{\n  \"a\": [1, -2.5e3, true, null],\n  \"b\": \"x\\u00e9\\ud83d\\ude00\"\n}  \n");
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(v->kind, Kind::Object);
    ASSERT_EQ(v->members.size(), 2u);
    const auto& a = v->members[0].value;
    EXPECT_EQ(a.at.line, 2u);
    // The second line starts with two spaces, `"a"` fills columns 3 to 5, the colon is 6 and the
    // space 7, so the array opens at 8.
    EXPECT_EQ(a.at.column, 8u);
    ASSERT_EQ(a.items.size(), 4u);
    EXPECT_EQ(a.items[1].text, "-2.5e3");
    // The pair d83d, de00 joins into one scalar: 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600, four
    // bytes in UTF-8.
    EXPECT_EQ(v->members[1].value.text, "x\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(v->end.line, 4u);
}

TEST(StrictJson, RefusesWhatAStrictReaderMust) {
    struct Case {
        std::string text;
        std::string fragment;
    };
    // The row with a NUL passes its length, since a plain literal would end at the NUL and leave a
    // valid `{}`.
    const Case cases[] = {
        {"\xEF\xBB\xBF{}", "byte order mark"},
        {"{\"a\": 1,\n \"a\": 2}", "duplicate field `a` at line 2"},
        {"{} x", "trailing characters at line 1 column 4"},
        {std::string("{}\0{", 4), "trailing characters at line 1 column 3"},
        {"", "EOF while parsing a value"},
        {"[1,]", "trailing comma"},
        {"{\"a\" 1}", "expected `:`"},
        {"01", "invalid number"},
        {"\"a\x01\"", "control character"},
        {"\"\\ud800\"", "unexpected end of hex escape"},
        {"\"\\udc00\"", "lone leading surrogate"},
        {"\"\xC3\"", "invalid unicode code point"},
        {"[nul]", "expected value"},
    };
    for (const auto& c : cases) {
        EXPECT_NE(parse_error(c.text).find(c.fragment), std::string::npos)
            << "input: " << c.text << "\nmessage: " << parse_error(c.text);
    }
}

// Large objects are checked through a set of their keys: the repeated key is found wherever
// it stands, and 100,000 keys take no longer than reading them.
TEST(StrictJson, RepeatedKeysInLargeObjects) {
    // The repeated key goes last: n = 2 with again = 1 gives `{"k0":0,"k1":1,"k1":0}`.
    auto object = [](std::size_t n, std::optional<std::size_t> again) {
        std::string text = "{";
        for (std::size_t i = 0; i < n; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
        if (again) text += fmt::format(",\"k{}\":0", *again);
        return text + "}";
    };
    for (std::size_t n : {15u, 16u, 17u, 100000u}) {
        auto whole = strict_json::parse(object(n, std::nullopt));
        ASSERT_TRUE(whole) << n << ": " << whole.error().message;
        EXPECT_EQ(whole->members.size(), n);
        EXPECT_EQ(whole->members.back().key, fmt::format("k{}", n - 1));
        // For n = 15 these are k7, far from its repeat, and k14, right before it.
        for (std::size_t again : {n / 2, n - 1})
            EXPECT_NE(parse_error(object(n, again)).find(fmt::format("duplicate field `k{}`", again)), std::string::npos)
                << n << " " << again;
    }
}

// The syntax check alone allows a repeated key and words every other failure as parse does.
TEST(StrictJson, SyntaxErrorAllowsRepeatedKeys) {
    EXPECT_FALSE(strict_json::syntax_error(R"({"a":1,"a":[2,{"b":3,"b":4}]})"));
    for (std::string text : {std::string("{} x"), std::string(R"({"a":1,"a":2})") + '\0' + "x", std::string("[1,"),
                             std::string("\xEF\xBB\xBF{}")}) {
        auto why = strict_json::syntax_error(text);
        ASSERT_TRUE(why) << text;
        auto strict = strict_json::parse(text);
        ASSERT_FALSE(strict);
        // In the text with the repeated key, `parse` has the duplicate to report while the syntax
        // check gets as far as the NUL, so the messages are not compared.
        if (text.find("\"a\":2") == std::string::npos) {
            EXPECT_EQ(why->message, strict.error().message);
        }
    }
    // The object takes 13 columns, so the NUL stands at 14.
    EXPECT_EQ(strict_json::syntax_error(std::string(R"({"a":1,"a":2})") + '\0')->message,
              "trailing characters at line 1 column 14");
}

TEST(StrictJson, U64OnlyFromPlainNonNegativeIntegers) {
    struct Case {
        std::string text;
        bool ok;
        std::uint64_t value;
    };
    // The second row is 2^64 - 1, the largest value that fits, and the third is one more. `1e3`
    // and `1.0` are whole in value but refused for how they are written.
    const Case cases[] = {
        {"0", true, 0},
        {"18446744073709551615", true, 18446744073709551615ull},
        {"18446744073709551616", false, 0},
        {"-1", false, 0},
        {"1.5", false, 0},
        {"1e3", false, 0},
        {"1.0", false, 0},
        {"\"5\"", false, 0},
    };
    for (const auto& c : cases) {
        auto v = strict_json::parse(c.text);
        ASSERT_TRUE(v) << c.text;
        auto n = strict_json::to_u64(*v);
        EXPECT_EQ(n.has_value(), c.ok) << c.text;
        if (n && c.ok) {
            EXPECT_EQ(*n, c.value);
        }
    }
}

TEST(StrictJson, RecordMessagesNameTheRecordKeyAndPlace) {
    auto v = strict_json::parse("\"x\"");
    auto r = strict_json::Record::open(*v, "struct Meeting");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "invalid type: string \"x\", expected struct Meeting at line 1 column 1");

    auto obj = strict_json::parse("{\n  \"title\": null\n}");
    auto rec = strict_json::Record::open(*obj, "struct Meeting");
    ASSERT_TRUE(rec);
    auto missing = rec->require("id");
    ASSERT_FALSE(missing);
    // A missing key is placed at the object's closing brace, while a value of the wrong type is
    // placed where that value starts.
    EXPECT_EQ(missing.error().message, "missing field `id` at line 3 column 1");
    auto title = strict_json::to_string(*rec->find("title"));
    ASSERT_FALSE(title);
    EXPECT_EQ(title.error().message, "invalid type: null, expected a string at line 2 column 12");
}

TEST(StrictJson, WritersKeepOrderAndLayout) {
    nlohmann::ordered_json j;
    j["z"] = 1;
    j["a"] = nlohmann::ordered_json::array();
    // nlohmann reads a list of pairs that begin with a string as an object, so this is
    // `{"kind":"me"}` and not an array.
    j["m"] = {{"kind", "me"}};
    j["s"] = "тест";
    EXPECT_EQ(strict_json::compact(j), R"({"z":1,"a":[],"m":{"kind":"me"},"s":"тест"})");
    EXPECT_EQ(strict_json::pretty(j),
              "{\n  \"z\": 1,\n  \"a\": [],\n  \"m\": {\n    \"kind\": \"me\"\n  },\n  \"s\": \"тест\"\n}");
}

}  // namespace
