/*
 * Checks text helpers that work on Unicode scalar values instead of bytes, and a base64 codec that
 * accepts one spelling per byte string. Lossy decoding is tied to validation: whatever it returns
 * must pass `is_valid_utf8`.
 */
#include "base/base64.hpp"
#include "base/text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(text::trim("\u00A0\u2003 \t\nитог\u3000\r\n"), "итог");
    EXPECT_EQ(text::trim("\u200Bx\u200B"), "\u200Bx\u200B");  // zero-width space is not White_Space
    EXPECT_EQ(text::trim("   "), "");
    EXPECT_TRUE(text::is_blank("\u2028\u0085"));
    EXPECT_FALSE(text::is_blank("."));
}

TEST(Text, CountsAndCutsByScalarValues) {
    // Six two-byte letters and one four-byte emoji: 16 bytes, 7 scalars.
    EXPECT_EQ(text::count_scalars("привет😀"), 7u);
    EXPECT_EQ(text::first_scalars("привет😀", 6), "привет");
    EXPECT_EQ(text::first_scalars("abc", 10), "abc");
    EXPECT_EQ(text::last_scalars("привет😀", 2), "т😀");
    EXPECT_EQ(text::last_scalars("ab", 5), "ab");
}

TEST(Text, LossyDecoderReplacesMaximalInvalidSubparts) {
    struct Case {
        std::string in, out;
    };
    // The literal is split after `\xFF` because `b` is a hex digit and would join the escape.
    const Case cases[] = {
        {"ok", "ok"},
        {"a\xFF" "b", "a\uFFFD" "b"},
        {"\xE2\x82", "\uFFFD"},                      // cut three-byte sequence: one replacement
        {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},      // surrogate: each byte
        {"\xF0\x9F\x98\x80\xC3", "😀\uFFFD"},
        {"\xC0\xAF", "\uFFFD\uFFFD"},                // overlong
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text::lossy_utf8(c.in), c.out);
        EXPECT_TRUE(text::is_valid_utf8(text::lossy_utf8(c.in)));
    }
    EXPECT_FALSE(text::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
}

TEST(Base64, RoundTripsAndRefusesNonCanonicalText) {
    for (std::string s : std::initializer_list<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\0\xFF\x80", 3)}) {
        auto back = base64::decode(base64::encode(s));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, s);
    }
    EXPECT_EQ(base64::encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(base64::encode(std::string("\x00\x00\x80\x3F", 4)), "AACAPw==");
    // `Zh==` and `Zm9=` have good padding but nonzero unused bits: `g` is 100000 and `h` is
    // 100001, so only `Zg==` may stand for "f".
    for (const char* bad : {"Zg", "Zg=", "Zg===", "Zh==", "Zm9=", "Zm9v!A==", "Z=9v", "Zg==Zg==", "Zm9v\n"}) {
        EXPECT_FALSE(base64::decode(bad)) << bad;
    }
}

}  // namespace
