/*
 * Converts between instants, held as Unix seconds plus nanoseconds, and RFC 3339 text. Calendar
 * fields are computed here with integer arithmetic, while the local offset comes from the system's
 * time zone through localtime_r. Parsing and writing share one range of writable instants, so
 * whatever parses can be written again. A parsed value carries this machine's offset for that
 * instant, not the offset in the text.
 */
#include "base/datetime.hpp"

#include <chrono>
#include <ctime>

#include <fmt/format.h>

namespace datetime {
namespace {

// Days from the civil date, proleptic Gregorian (H. Hinnant's algorithm).
constexpr std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year, which puts the leap day last and
    // keeps the month formula regular. For 1970-01-01 the year is 1969, the day of the year 306
    // and the day of the era 135080; 4 * 146097 + 135080 - 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month, day, hour, minute, second;
};

Civil civil_from_seconds(std::int64_t secs) {
    // Rounds down, not toward zero, so the remainder is never negative: -1 gives day -1 and 86399
    // seconds, which is 23:59:59 on 1969-12-31.
    std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
    std::int64_t rem = secs - days * 86400;
    days += 719468;
    const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(days - era * 146097);
    // The corrections take out the leap days before dividing by 365. On the era's last day,
    // 146096, they give 145999 and year 399; without the final term it would be 146000 and year
    // 400.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp + (mp < 10 ? 3 : -9);
    return Civil{y + (m <= 2), m, d, static_cast<unsigned>(rem / 3600), static_cast<unsigned>(rem / 60 % 60),
                 static_cast<unsigned>(rem % 60)};
}

// The offset depends on the instant, since daylight saving and zone rules change. If the system
// cannot convert the time, the offset is 0, that is UTC.
std::int32_t local_offset_at(std::int64_t unix_seconds) {
    std::time_t t = static_cast<std::time_t>(unix_seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return 0;
    return static_cast<std::int32_t>(tm.tm_gmtoff);
}

// The instants whose UTC reading has a four-digit year, 0000 to 9999: the only ones the
// written form can carry.
constexpr std::int64_t kFirstWritable = days_from_civil(0, 1, 1) * 86400;
constexpr std::int64_t kPastWritable = days_from_civil(10000, 1, 1) * 86400;

bool writable(std::int64_t seconds) { return seconds >= kFirstWritable && seconds < kPastWritable; }

bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) {
    if (at + n > s.size()) return false;
    out = 0;
    for (std::size_t i = at; i < at + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        out = out * 10 + static_cast<unsigned>(s[i] - '0');
    }
    return true;
}

}  // namespace

LocalDateTime local(std::int64_t unix_seconds, std::uint32_t nanos) {
    return LocalDateTime{unix_seconds, nanos, local_offset_at(unix_seconds)};
}

LocalDateTime now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // Rounds down so that the nanoseconds stay within 0 to 999999999 before 1970 too: -1 ns
    // becomes second -1 with 999999999.
    std::int64_t secs = ns >= 0 ? ns / 1'000'000'000 : -((-ns + 999'999'999) / 1'000'000'000);
    return local(secs, static_cast<std::uint32_t>(ns - secs * 1'000'000'000));
}

std::string to_rfc3339(const LocalDateTime& t) {
    // The local reading is written only when it can be read back as the same instant: an
    // offset with seconds (zones before 1972) would be cut to minutes, and a local reading
    // beyond the years 0000-9999 would not parse. Either is written in UTC instead.
    const bool in_utc = t.offset_seconds % 60 != 0 || !writable(t.unix_seconds + t.offset_seconds);
    const std::int32_t offset = in_utc ? 0 : t.offset_seconds;
    Civil c = civil_from_seconds(t.unix_seconds + offset);
    std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                  c.second);
    // The fraction takes the shortest of three, six or nine digits that loses nothing: 500000000
    // is written as .500 and 1500000 as .001500.
    if (t.nanos != 0) {
        if (t.nanos % 1'000'000 == 0) out += fmt::format(".{:03}", t.nanos / 1'000'000);
        else if (t.nanos % 1000 == 0) out += fmt::format(".{:06}", t.nanos / 1000);
        else out += fmt::format(".{:09}", t.nanos);
    }
    if (offset == 0) {
        out += 'Z';
    } else {
        std::int32_t off = offset;
        // The sign is taken before the division, because -1800 / 3600 is 0 and "-00:30" would lose
        // its minus.
        char sign = off < 0 ? '-' : '+';
        if (off < 0) off = -off;
        out += fmt::format("{}{:02}:{:02}", sign, off / 3600, off / 60 % 60);
    }
    return out;
}

std::expected<LocalDateTime, std::string> parse_rfc3339(std::string_view s) {
    auto bad = [&] { return std::unexpected(fmt::format("некорректная дата-время «{}»", s)); };
    unsigned year, month, day, hour, minute, second;
    // The length is checked before any separator is indexed. Twenty characters are the shortest
    // valid text: nineteen up to the seconds and a "Z".
    if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day))
        return bad();
    if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return bad();
    if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
        !digits(s, 17, 2, second))
        return bad();
    static constexpr unsigned month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (month < 1 || month > 12 || day < 1 || day > month_days[month - 1] || (month == 2 && day == 29 && !leap))
        return bad();
    // A leap second (60) reads as the last nanosecond-resolution moment of its minute's
    // second 59, so that the instant stays within the minute.
    if (hour > 23 || minute > 59 || second > 60) return bad();
    std::size_t p = 19;
    std::uint32_t nanos = 0;
    if (p < s.size() && s[p] == '.') {
        ++p;
        std::size_t start = p;
        // Each digit adds its own place value: .25 gives 200000000 + 50000000. After nine digits
        // the scale is 0, so further digits are accepted but add nothing.
        std::uint64_t scale = 100'000'000;
        while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
            nanos += static_cast<std::uint32_t>((s[p] - '0') * scale);
            scale /= 10;
            ++p;
        }
        if (p == start) return bad();
    }
    if (p >= s.size()) return bad();
    std::int32_t offset = 0;
    if (s[p] == 'Z' || s[p] == 'z') {
        ++p;
    } else if (s[p] == '+' || s[p] == '-') {
        unsigned oh, om;
        if (!digits(s, p + 1, 2, oh) || p + 3 >= s.size() || s[p + 3] != ':' || !digits(s, p + 4, 2, om) || oh > 23 ||
            om > 59)
            return bad();
        // The offset is subtracted from the local reading to get the instant: 12:00+03:00 is 09:00
        // UTC.
        offset = static_cast<std::int32_t>(oh * 3600 + om * 60) * (s[p] == '-' ? -1 : 1);
        p += 6;
    } else {
        return bad();
    }
    if (p != s.size()) return bad();
    if (second == 60) {
        second = 59;
        nanos = 999'999'999;
    }
    std::int64_t local_secs = days_from_civil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second;
    // 0000-01-01T00:00:00+00:01 lies in the year -1: such an instant could not be written back.
    if (!writable(local_secs - offset)) return bad();
    return local(local_secs - offset, nanos);
}

// The zone is looked up again from the instant; the stored offset is not used. If the text and its
// terminating zero do not fit the buffer, strftime returns 0 and the result is empty.
std::string format_local(const LocalDateTime& t, const char* pattern) {
    std::time_t tt = static_cast<std::time_t>(t.unix_seconds);
    std::tm tm{};
    localtime_r(&tt, &tm);
    char buf[256];
    std::size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
    return std::string(buf, n);
}

}  // namespace datetime
