/*
 * Checks how instants are written as RFC 3339 text, read back and compared, under time zones fixed
 * by the tests. A Zone object sets TZ for its scope, and the conversions that follow take their
 * local offset from it, so it has to be built before them. TZ belongs to the whole process, which
 * means these tests must not share it with other threads that convert times. Many cases go round
 * in a circle, from text to instant to text, because a stored time must come back as the same
 * instant.
 */
#include "base/datetime.hpp"

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

namespace {

// Pins the process's time zone for one test.
class Zone {
public:
    explicit Zone(const char* tz) {
        // The old value is copied before setenv, which may invalidate the pointer getenv returned.
        // A TZ that was not set leaves `old_` empty, and the destructor then removes the variable.
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        // The C library caches the zone; tzset makes it read TZ again, both here and after the
        // restore.
        tzset();
    }
    ~Zone() {
        if (old_.empty()) unsetenv("TZ");
        else setenv("TZ", old_.c_str(), 1);
        tzset();
    }

private:
    std::string old_;
};

TEST(DateTime, WritesFractionDigitsOnlyAsNeeded) {
    Zone zone("Europe/Moscow");
    const std::int64_t t = 1741935907;  // 2025-03-14T07:05:07Z
    struct Case {
        std::uint32_t nanos;
        const char* text;
    };
    // The fraction takes three, six or nine digits, the fewest that lose nothing: 250 ms needs
    // three, 123456 µs needs six, and a single nanosecond needs all nine.
    const Case cases[] = {
        {0, "2025-03-14T10:05:07+03:00"},
        {250'000'000, "2025-03-14T10:05:07.250+03:00"},
        {123'456'000, "2025-03-14T10:05:07.123456+03:00"},
        {123'456'789, "2025-03-14T10:05:07.123456789+03:00"},
        {1, "2025-03-14T10:05:07.000000001+03:00"},
    };
    for (const auto& c : cases) EXPECT_EQ(datetime::to_rfc3339(datetime::local(t, c.nanos)), c.text);
    // This second Zone saves "Europe/Moscow" and is destroyed first, so the two restores run in
    // reverse order and the original TZ comes back.
    Zone utc("UTC");
    EXPECT_EQ(datetime::to_rfc3339(datetime::local(t, 123'456'000)), "2025-03-14T07:05:07.123456Z");
}

TEST(DateTime, ReadsIntoTheLocalOffsetInForceAtThatInstant) {
    Zone zone("Europe/Berlin");
    auto winter = datetime::parse_rfc3339("2025-01-10T12:00:00Z");
    auto summer = datetime::parse_rfc3339("2025-07-10T12:00:00.5Z");
    ASSERT_TRUE(winter && summer);
    EXPECT_EQ(datetime::to_rfc3339(*winter), "2025-01-10T13:00:00+01:00");
    EXPECT_EQ(datetime::to_rfc3339(*summer), "2025-07-10T14:00:00.500+02:00");
    // The offset in the text only locates the instant: 08:30 at -03:30 is 12:00 UTC, which
    // Berlin's summer time shows as 14:00+02:00.
    auto negative = datetime::parse_rfc3339("2025-07-10T08:30:00-03:30");
    ASSERT_TRUE(negative);
    EXPECT_EQ(datetime::to_rfc3339(*negative), "2025-07-10T14:00:00+02:00");
    EXPECT_EQ(datetime::format_local(*negative, "%Y%m%d-%H%M%S"), "20250710-140000");
}

TEST(DateTime, RefusesTextThatIsNotRfc3339) {
    // Besides missing parts, these hold an offset without its colon, month 13, 29 February of a
    // common year, hour 24, a point with no digits after it, and stray characters at either end.
    for (const char* bad : {"", "2025-03-14", "2025-03-14T10:05:07", "2025-03-14T10:05:07+0300", "2025-13-01T00:00:00Z",
                            "2025-02-29T00:00:00Z", "2025-03-14T24:00:00Z", "2025-03-14T10:05:07.Z",
                            "2025-03-14T10:05:07Z ", "x2025-03-14T10:05:07Z"}) {
        EXPECT_FALSE(datetime::parse_rfc3339(bad)) << bad;
    }
    EXPECT_TRUE(datetime::parse_rfc3339("2024-02-29t00:00:00z"));
}

// Whatever reads must be written as text that reads again as the same instant.
TEST(DateTime, InstantsOutsideTheFourDigitYearsInUtcAreRefused) {
    Zone zone("UTC");
    // Each reading looks valid but leaves the range once its offset is applied: 23:30 at -01:00 on
    // the last day of 9999 is 00:30 UTC in year 10000, and the other two fall just before year 0.
    for (const char* bad : {"0000-01-01T00:00:00+00:01", "9999-12-31T23:30:00-01:00", "0000-01-01T00:59:59.999+01:00"}) {
        EXPECT_FALSE(datetime::parse_rfc3339(bad)) << bad;
    }
    for (const char* edge : {"0000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z", "0000-01-01T00:00:00-01:00",
                             "9999-12-31T23:59:59+23:59"}) {
        auto t = datetime::parse_rfc3339(edge);
        ASSERT_TRUE(t) << edge;
        auto again = datetime::parse_rfc3339(datetime::to_rfc3339(*t));
        ASSERT_TRUE(again) << edge << " written as " << datetime::to_rfc3339(*t);
        EXPECT_EQ(*again, *t) << edge;
    }
}

TEST(DateTime, ALocalReadingBeyondTheFourDigitYearsIsWrittenInUtc) {
    struct Case {
        const char* zone;
        const char* read;
        const char* written;
    };
    // POSIX names these zones with the sign turned round: Etc/GMT+1 is one hour west.
    const Case cases[] = {
        {"Etc/GMT+1", "0000-01-01T00:30:00Z", "0000-01-01T00:30:00Z"},
        {"Etc/GMT+1", "0000-01-01T01:30:00Z", "0000-01-01T00:30:00-01:00"},
        {"Etc/GMT-1", "9999-12-31T23:30:00.5Z", "9999-12-31T23:30:00.500Z"},
        {"Etc/GMT-1", "9999-12-31T22:30:00Z", "9999-12-31T23:30:00+01:00"},
    };
    // One hour west, 00:30 UTC on the first day of year 0 would read 23:30 in the year before,
    // which four digits cannot hold, so UTC is written. An hour later the local reading is 00:30
    // of year 0 and fits, so it is used.
    for (const Case& c : cases) {
        Zone zone(c.zone);
        auto t = datetime::parse_rfc3339(c.read);
        ASSERT_TRUE(t) << c.read;
        EXPECT_EQ(datetime::to_rfc3339(*t), c.written) << c.zone << " " << c.read;
        auto again = datetime::parse_rfc3339(c.written);
        ASSERT_TRUE(again) << c.written;
        EXPECT_EQ(*again, *t);
    }
}

// Monrovia kept -0:44:30 until 1972: cut to minutes, each save would move the instant 30 s.
TEST(DateTime, AnOffsetWithSecondsIsWrittenInUtcSoTheInstantStays) {
    Zone zone("Africa/Monrovia");
    auto t = datetime::parse_rfc3339("1960-06-01T12:00:00Z");
    ASSERT_TRUE(t);
    // The offset is -2670 s. The local reading would be 11:15:30, and with the offset cut to
    // -00:44 it would read back as 11:59:30 UTC.
    ASSERT_EQ(t->offset_seconds, -(44 * 60 + 30)) << "the zone data lacks Monrovia's old offset";
    datetime::LocalDateTime current = *t;
    // Each round starts from the result of the last, so a loss would add up: three saves would
    // move the time by 90 s.
    for (int save = 0; save < 3; ++save) {
        const std::string written = datetime::to_rfc3339(current);
        EXPECT_EQ(written, "1960-06-01T12:00:00Z");
        auto back = datetime::parse_rfc3339(written);
        ASSERT_TRUE(back) << written;
        current = *back;
    }
    EXPECT_EQ(current, *t);
    // Once the zone's offset is whole minutes again, the local reading is written as before.
    auto later = datetime::parse_rfc3339("1980-06-01T12:00:00Z");
    ASSERT_TRUE(later);
    EXPECT_EQ(datetime::to_rfc3339(*later), "1980-06-01T12:00:00Z");
}

TEST(DateTime, ComparesInstantsNotReadings) {
    auto a = datetime::parse_rfc3339("2025-03-14T10:00:00+03:00");
    auto b = datetime::parse_rfc3339("2025-03-14T07:00:00Z");
    auto c = datetime::parse_rfc3339("2025-03-14T07:00:00.001Z");
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, *b);
    // One millisecond apart, so the order must take the fraction into account and not only whole
    // seconds.
    EXPECT_LT(*b, *c);
}

}  // namespace
