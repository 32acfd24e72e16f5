/*
 * Checks how recognised segments become the Markdown of a note and how speakers are written to and
 * read from JSON. Segments are joined into paragraphs by speaker, pause and length, each paragraph
 * opening with the time and label of its first segment. The expected texts are compared mostly in
 * full, so spaces and blank lines count as part of the format. One test passes the result on to
 * notes::split, because recognised speech must not create sections of its own there.
 */
#include "core/transcript.hpp"

#include "core/notes.hpp"

#include <gtest/gtest.h>

namespace {

using transcript::Segment;
using transcript::Speaker;

TEST(Transcript, EmptyTranscriptSaysNoSpeechWasFound) {
    std::string md = transcript::to_markdown({});
    EXPECT_EQ(md, "## Расшифровка\n\nРечи в записи не нашлось.\n");
}

TEST(Transcript, TimestampsAndLabels) {
    // Times are rounded down to whole seconds, so 59'999 ms is 00:00:59, and hours may outgrow two
    // digits: 360'000'000 ms is 100:00:00. An unknown speaker has a label, but live_line leaves it
    // out.
    EXPECT_EQ(transcript::line({Speaker::me(), "Привет", 65'000, 66'000}), "**00:01:05 Я:** Привет");
    EXPECT_EQ(transcript::line({Speaker::others(), "", 59'999, 0}), "**00:00:59 Собеседники:** ");
    EXPECT_EQ(transcript::line({Speaker::voice(12), "x", 360'000'000, 0}), "**100:00:00 Спикер 12:** x");
    EXPECT_EQ(transcript::live_line({Speaker::unknown(), "да", 0, 10}), "**00:00:00** да");
    EXPECT_EQ(transcript::live_line({Speaker::me(), "да", 0, 10}), "**00:00:00 Я:** да");
    EXPECT_EQ(transcript::label(Speaker::unknown()), "Спикер 1");
}

TEST(Transcript, ParagraphsJoinOnlyCloseSegmentsOfOneSpeaker) {
    // The pause runs from the previous end to the next start: 2500 - 1000 = 1500 joins, 4501 -
    // 3000 = 1501 does not. The last segment is only 500 ms after the one before it and is kept
    // apart by its speaker alone.
    std::vector<Segment> segments = {
        {Speaker::voice(2), "a", 0, 1000},
        {Speaker::voice(2), "b", 2500, 3000},   // exactly 1500 after the end: joins
        {Speaker::voice(2), "c", 4501, 5000},   // 1501 after: new paragraph
        {Speaker::voice(3), "d", 5000, 0},      // other voice
        {Speaker::voice(3), "", 6500, 0},       // end 0: measured from the start; empty text joins as a space
        {Speaker::me(), "e", 7000, 8000},
    };
    EXPECT_EQ(transcript::to_markdown(segments),
              "## Расшифровка\n\n**00:00:00 Спикер 2:** a b\n\n**00:00:04 Спикер 2:** c\n\n"
              "**00:00:05 Спикер 3:** d \n\n**00:00:07 Я:** e\n");
}

TEST(Transcript, AnEndAtTheLimitOfTheTimeLineStillJoins) {
    // Adding 1500 to the first end would wrap round to 1499 and make the second segment look far
    // away. It starts before that end, so there is no pause and it joins.
    std::vector<Segment> segments = {
        {Speaker::me(), "a", 10, UINT64_MAX},
        {Speaker::me(), "b", UINT64_MAX - 5, UINT64_MAX},
    };
    EXPECT_EQ(transcript::to_markdown(segments), "## Расшифровка\n\n**00:00:00 Я:** a b\n");
}

TEST(Transcript, ParagraphCountsCharactersNotBytes) {
    auto repeated = [](const char* character, int times) {
        std::string out;
        for (int i = 0; i < times; ++i) out += character;
        return out;
    };
    for (const char* character : {"x", "ж"}) {
        SCOPED_TRACE(character);
        // In UTF-8 599 letters "ж" take 1198 bytes, so a limit counted in bytes would close this
        // paragraph too early. The length is checked before joining, and 599 + a space + "y" may
        // therefore end at 601.
        const std::string below = repeated(character, 599);
        std::vector<Segment> segments = {
            {Speaker::me(), below, 0, 100},
            {Speaker::me(), "y", 100, 200},  // count 599: still joins, reaching 601
            {Speaker::me(), "z", 200, 300},  // count 601: opens a new paragraph
        };
        std::string md = transcript::to_markdown(segments);
        EXPECT_NE(md.find(below + " y\n\n**00:00:00 Я:** z\n"), std::string::npos) << md.substr(0, 40);

        // A paragraph that has exactly reached the limit takes no more.
        const std::string full = repeated(character, 600);
        EXPECT_EQ(transcript::to_markdown({{Speaker::me(), full, 0, 100}, {Speaker::me(), "y", 100, 200}}),
                  "## Расшифровка\n\n**00:00:00 Я:** " + full + "\n\n**00:00:00 Я:** y\n");
    }
}

TEST(Transcript, ContinuationLinesThatWouldStartASectionOrAFenceGetASpace) {
    std::vector<Segment> segments = {
        {Speaker::me(), "раз\n## Итог\n```\n~~~ x\n##без пробела\n ## уже с отступом", 0, 100},
        {Speaker::me(), "два\r\n## снова", 200, 300},  // joins the paragraph
        {Speaker::others(), "## в начале строки абзаца", 5000, 6000},
    };
    const std::string md = transcript::to_markdown(segments);
    // A space goes only before continuation lines that begin with "## " or a fence, also after
    // \r\n. "##без пробела" is no heading and the indented line is already harmless, so both stay.
    // A paragraph's first line is shielded by its bold label.
    EXPECT_EQ(md,
              "## Расшифровка\n\n**00:00:00 Я:** раз\n ## Итог\n ```\n ~~~ x\n##без пробела\n ## уже с отступом два\r\n"
              " ## снова\n\n**00:00:05 Собеседники:** ## в начале строки абзаца\n");
    std::vector<std::optional<std::string>> headings;
    // A real section is appended to show that it is still found after the fences in the speech,
    // and that no spoken line is taken for a heading.
    for (const auto& s : notes::split(md + "\n## Конспект\n\nx\n")) headings.push_back(s.heading);
    EXPECT_EQ(headings, (std::vector<std::optional<std::string>>{"Расшифровка", "Конспект"}));
    // The live lines shown while recognising are not note text and stay as recognised.
    EXPECT_EQ(transcript::live_line({Speaker::others(), "a\n## b", 0, 0}), "**00:00:00** a\n## b");
}

TEST(Transcript, SpeakerJsonRoundTripAndReadRules) {
    EXPECT_EQ(transcript::to_json(Speaker::voice(3)).dump(), R"({"kind":"voice","n":3})");
    EXPECT_EQ(transcript::to_json(Speaker::others()).dump(), R"({"kind":"others"})");
    struct Case {
        const char* json;
        bool ok;
        Speaker expected;
    };
    // Key order and extra keys do not matter, and "n" is needed only for a voice, where it must
    // not be negative. The kind is case-sensitive. In the failing rows the speaker is a filler and
    // is not compared.
    const Case cases[] = {
        {R"({"n": 4, "kind": "voice"})", true, Speaker::voice(4)},
        {R"({"kind": "me", "n": 2})", true, Speaker::me()},
        {R"({"kind": "unknown", "x": null})", true, Speaker::unknown()},
        {R"({"kind": "voice"})", false, {}},
        {R"({"kind": "Me"})", false, {}},
        {R"({"kind": 1})", false, {}},
        {R"({"kind": "voice", "n": -1})", false, {}},
        {R"({"n": 1})", false, {}},
        {R"("me")", false, {}},
    };
    for (const auto& c : cases) {
        auto value = strict_json::parse(c.json);
        // Each text must be valid JSON, so that a refusal comes from speaker_from_json and not
        // from the parser.
        ASSERT_TRUE(value) << c.json;
        auto speaker = transcript::speaker_from_json(*value);
        EXPECT_EQ(speaker.has_value(), c.ok) << c.json;
        if (speaker && c.ok) {
            EXPECT_EQ(*speaker, c.expected) << c.json;
        }
    }
    auto not_object = transcript::speaker_from_json(*strict_json::parse("[1]"));
    // The three failures, not an object, a kind of the wrong type and a voice without its number,
    // are told apart by a fragment of the message; the rest of the wording is left open.
    EXPECT_NE(not_object.error().message.find("internally tagged enum Speaker"), std::string::npos);
    auto bad_kind = transcript::speaker_from_json(*strict_json::parse(R"({"kind": true})"));
    EXPECT_NE(bad_kind.error().message.find("variant identifier"), std::string::npos);
    auto no_n = transcript::speaker_from_json(*strict_json::parse(R"({"kind": "voice"})"));
    EXPECT_NE(no_n.error().message.find("struct variant Speaker::Voice"), std::string::npos);
}

}  // namespace
