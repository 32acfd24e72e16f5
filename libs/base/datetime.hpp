// Local date-times: an instant with the UTC offset that the machine's time zone had at that
// instant, written and read in RFC 3339.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace datetime {

struct LocalDateTime {
    std::int64_t unix_seconds = 0;  // the instant, seconds since 1970-01-01T00:00:00Z
    std::uint32_t nanos = 0;        // 0..999'999'999
    std::int32_t offset_seconds = 0;  // east of UTC, in force at that instant

    // Instants compare; the offset is only how the instant is read.
    friend bool operator==(const LocalDateTime& a, const LocalDateTime& b) {
        return a.unix_seconds == b.unix_seconds && a.nanos == b.nanos;
    }
    friend std::strong_ordering operator<=>(const LocalDateTime& a, const LocalDateTime& b) {
        if (auto c = a.unix_seconds <=> b.unix_seconds; c != 0) return c;
        return a.nanos <=> b.nanos;
    }
};

LocalDateTime now();
// The instant, with the local offset in force at it.
LocalDateTime local(std::int64_t unix_seconds, std::uint32_t nanos);

// 2025-03-14T10:05:07+03:00, 2025-03-14T10:05:07.250+03:00, 2025-03-14T07:05:07.123456Z.
// Written in UTC when the offset has seconds or the local reading leaves the years 0000-9999,
// so that whatever is written reads back as the same instant.
std::string to_rfc3339(const LocalDateTime& t);
// Accepts RFC 3339 with "Z"/"z" or a ±hh:mm offset, "T"/"t" or a space between date and
// time, and any number of fraction digits; the result carries the local offset. An instant
// outside the years 0000-9999 in UTC is refused.
std::expected<LocalDateTime, std::string> parse_rfc3339(std::string_view s);

// strftime of the local reading ("%Y%m%d-%H%M%S", "%d.%m, %H:%M").
std::string format_local(const LocalDateTime& t, const char* pattern);

}  // namespace datetime
