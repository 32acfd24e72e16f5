/*
 * Checks how voice embeddings are packed into base64 text, how stored segments travel to JSON and
 * back, and how label() turns them into transcript segments with numbered speakers. The embedding
 * stays text inside Stored, so a record with an empty or broken voice can still be written, read
 * and labelled. The labelling tests use small artificial embeddings whose grouping is known in
 * advance.
 */
#include "core/speakers.hpp"

#include <bit>
#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace {

using speakers::Stored;
using speakers::Voices;
using transcript::Speaker;

TEST(SpeakersEncode, LittleEndianBase64) {
    const float one[] = {1.0f};
    // 1.0f has the bits 0x3F800000 and its lowest byte goes first. Four bytes make eight base64
    // characters, the last two of them padding.
    EXPECT_EQ(speakers::encode(one), "AACAPw==");  // 00 00 80 3F
    EXPECT_EQ(speakers::encode({}), "");
}

TEST(SpeakersEncode, RoundTripKeepsEveryBitPattern) {
    const std::vector<float> values = {0.0f,
                                       -0.0f,
                                       1.0f,
                                       -2.5f,
                                       std::numeric_limits<float>::denorm_min(),
                                       -std::numeric_limits<float>::denorm_min(),
                                       std::numeric_limits<float>::min() / 3,
                                       std::numeric_limits<float>::max(),
                                       std::numeric_limits<float>::infinity()};
    const std::vector<float> back = speakers::decode(speakers::encode(values));
    ASSERT_EQ(back.size(), values.size());
    // Bits are compared because 0.0f == -0.0f holds, so an ordinary comparison would miss a lost
    // sign.
    for (std::size_t i = 0; i < values.size(); ++i)
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(values[i])) << i;
}

TEST(SpeakersDecode, InvalidTextGivesNoValuesAndLeftoverBytesAreIgnored) {
    // The refused texts have wrong padding, a space or a character outside the alphabet. The last
    // one is subtler: after "AACAP" the digit w is 110000 in binary and x is 110001, and the low
    // four bits belong to no byte, so they must be zero.
    for (const char* bad : {"", "AACAPw=", "AACAPw===", "AACA Pw==", "AACAP!==", "AACAPx=="})
        EXPECT_TRUE(speakers::decode(bad).empty()) << bad;
    // Five bytes: 00 00 80 3F 07.
    const std::vector<float> five = speakers::decode("AACAPwc=");
    ASSERT_EQ(five.size(), 1u);
    EXPECT_EQ(five[0], 1.0f);
    EXPECT_TRUE(speakers::decode("AAA=").empty());  // three bytes: no whole value
}

TEST(SpeakersJson, WrittenInFieldOrderAndReadBackEqual) {
    // The second record ends before it starts, 1500 to 900, and must come back unchanged, neither
    // refused nor swapped.
    Voices voices{{Stored{0, 1200, Speaker::me(), "привет", ""},
                   Stored{1500, 900, Speaker::others(), "[не распознано]", "AACAPw=="},
                   Stored{2000, 3000, Speaker::unknown(), "", ""}}};
    const std::string text = strict_json::pretty(speakers::to_json(voices));
    // One segment is written by itself to keep the expected text short. Its empty voice still
    // appears as a key.
    const std::string first = strict_json::pretty(speakers::to_json(Voices{{voices.segments[0]}}));
    EXPECT_EQ(first,
              "{\n  \"segments\": [\n    {\n      \"start_ms\": 0,\n      \"end_ms\": 1200,\n      \"track\": {\n"
              "        \"kind\": \"me\"\n      },\n      \"text\": \"привет\",\n      \"voice\": \"\"\n    }\n  ]\n}");
    auto back = speakers::parse_voices(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, voices);
    EXPECT_EQ(strict_json::compact(speakers::to_json(Voices{})), R"({"segments":[]})");
}

TEST(SpeakersJson, AbsentVoiceReadsAsEmptyAndExtraKeysAreSkipped) {
    auto v = speakers::parse_voices(
        R"({"extra": 1, "segments": [{"text": "a", "end_ms": 2, "start_ms": 1, "track": {"kind": "voice", "n": 3}, "x": null}]})");
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(v->segments.size(), 1u);
    EXPECT_EQ(v->segments[0], (Stored{1, 2, Speaker::voice(3), "a", ""}));
    // Writing the record again restores the field order, adds the empty voice and drops the
    // unknown keys.
    EXPECT_EQ(strict_json::compact(speakers::to_json(*v)),
              R"({"segments":[{"start_ms":1,"end_ms":2,"track":{"kind":"voice","n":3},"text":"a","voice":""}]})");
}

TEST(SpeakersJson, MalformedFilesFail) {
    // Three valid fields shared by several rows. With no text added the record is incomplete, and
    // rows that append a bad text or voice fail on that field alone.
    const std::string seg = R"("start_ms": 1, "end_ms": 2, "track": {"kind": "me"})";
    struct Case {
        std::string text;
        std::string message_part;
    };
    const Case cases[] = {
        {"{}", "missing field `segments`"},
        {R"({"segments": {}})", "invalid type: map"},
        {R"({"segments": [], "segments": []})", "segments"},
        {"{\"segments\": [{" + seg + "}]}", "missing field `text`"},
        {"{\"segments\": [{" + seg + R"(, "text": null}]})", "invalid type: null"},
        {"{\"segments\": [{" + seg + R"(, "text": "a", "voice": 5}]})", "invalid type: integer `5`"},
        {R"({"segments": [{"start_ms": -1, "end_ms": 2, "track": {"kind": "me"}, "text": ""}]})", "u64"},
        {R"({"segments": [{"start_ms": 1, "end_ms": 2, "track": {"kind": "Me"}, "text": ""}]})", "unknown variant"},
        {R"({"segments": [5]})", "struct Stored"},
        {"[]", "struct Voices"},
        {R"({"segments": []} x)", "line 1"},
    };
    for (const Case& c : cases) {
        auto v = speakers::parse_voices(c.text);
        ASSERT_FALSE(v) << c.text;
        EXPECT_NE(v.error().message.find(c.message_part), std::string::npos) << c.text << " -> " << v.error().message;
    }
}

// --- Labelling

// An embedding pointing along axis `axis` of 4, a little tilted so that centring keeps it apart.
std::string voice_along(int axis, float tilt = 0.0f) {
    // The tilt fills the components off the axis, so voice_along(1, 0.01f) is {0.01, 1, 0.01,
    // 0.01}, close to voice_along(1) but not equal to it.
    std::vector<float> v(4, tilt);
    v[static_cast<std::size_t>(axis)] = 1.0f;
    return speakers::encode(v);
}

std::vector<Speaker> speakers_of(const std::vector<transcript::Segment>& segments) {
    std::vector<Speaker> out;
    for (const auto& s : segments) out.push_back(s.speaker);
    return out;
}

TEST(SpeakersLabel, OtherVoicesAreNumberedByFirstAppearanceAndTheUserKeepsHerOwn) {
    // Traced with two clusters: b1 comes first and becomes voice 1, a1 becomes voice 2, "short"
    // takes 2 from a1, b2 joins b1 as 1, and "reversed" takes 1 from b2. The user's record and the
    // one already marked voice 7 keep their speakers, although the latter has the same embedding
    // as a1.
    const Voices voices{{
        {0, 2000, Speaker::me(), "я", voice_along(0)},
        {2000, 4000, Speaker::others(), "b1", voice_along(1)},
        {4000, 6000, Speaker::others(), "a1", voice_along(2)},
        {6000, 6100, Speaker::others(), "short", ""},  // no voice: the nearest earlier one's speaker
        {6100, 8000, Speaker::unknown(), "b2", voice_along(1, 0.01f)},
        {9000, 8000, Speaker::others(), "reversed", "not base64!"},  // duration 0, invalid voice
        {8000, 10000, Speaker::voice(7), "already", voice_along(2)},
    }};
    auto segments = speakers::label(voices, cluster::Stop::Count{2});
    EXPECT_EQ(speakers_of(segments), (std::vector<Speaker>{Speaker::me(), Speaker::voice(1), Speaker::voice(2),
                                                           Speaker::voice(2), Speaker::voice(1), Speaker::voice(1),
                                                           Speaker::voice(7)}));
    EXPECT_EQ(segments[3].text, "short");
    EXPECT_EQ(segments[5].start_ms, 9000u);
    EXPECT_EQ(segments[5].end_ms, 8000u);
    // The result is the highest voice number, not the number of distinct voices, which here are 1,
    // 2 and 7.
    EXPECT_EQ(speakers::voice_count(segments), 7u);

    auto one = speakers::label(voices, cluster::Stop::Count{1});
    // The last record is left out because its fixed voice 7 would hide the number that clustering
    // gave.
    EXPECT_EQ(speakers::voice_count({one.begin(), one.end() - 1}), 1u);
    // The same records and stop always give the same speakers.
    EXPECT_EQ(speakers_of(speakers::label(voices, cluster::Stop::Count{2})), speakers_of(segments));
}

TEST(SpeakersLabel, RecordsWithoutOtherVoicesKeepTheirSpeakers) {
    // The second record has an embedding, yet a record marked as the user's gets no voice number,
    // so the count stays 0.
    const Voices voices{{{0, 1000, Speaker::me(), "a", ""}, {1000, 2000, Speaker::me(), "b", voice_along(0)}}};
    auto segments = speakers::label(voices, cluster::Stop::Threshold{0.0f});
    EXPECT_EQ(speakers_of(segments), (std::vector<Speaker>{Speaker::me(), Speaker::me()}));
    EXPECT_EQ(speakers::voice_count(segments), 0u);
    EXPECT_TRUE(speakers::label(Voices{}, cluster::Stop::Threshold{0.0f}).empty());
}

}  // namespace
