// The pure parts of the service client: reply mapping, error texts, key info, speech
// segments and the filler filter, request bodies, and the event-stream reader.
#include "core/openrouter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.hpp"

namespace or_ = openrouter;
using nlohmann::json;

// These strings are what the user reads, so they are compared in full. Three kinds have a fixed
// text; the others include the status or the message they were made with.
TEST(OpenRouterErrors, DisplayTexts) {
    EXPECT_EQ(or_::Error::key_rejected().text(), "OpenRouter не принял ключ — проверь его в настройках");
    EXPECT_EQ(or_::Error::no_funds().text(), "На счёте OpenRouter не хватает средств");
    EXPECT_EQ(or_::Error::rate_limited().text(), "OpenRouter просит подождать: слишком много запросов");
    EXPECT_EQ(or_::Error::http(500, "boom").text(), "OpenRouter ответил 500: boom");
    EXPECT_EQ(or_::Error::network("timeout").text(), "Нет связи с OpenRouter: timeout");
    EXPECT_EQ(or_::Error::unfinished("length").text(),
              "Модель не закончила ответ (length) — попробуй ещё раз или другую модель");
}

namespace {
// std::string(n, c) repeats a single byte only; this also repeats a character that takes several
// bytes, such as "я".
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}
}  // namespace

TEST(OpenRouterParseReply, StatusMapping) {
    std::string html(1000, 'x');
    // For 401, 403, 402 and 429 the status alone decides and the body is ignored. Otherwise the
    // message of the error object is used, even an empty one; if it is not a string, the body
    // itself becomes the message. That text is cut to 300 characters, not bytes: 299 times "я" and
    // "ёжик" keep the "ё" and lose "жик", which leaves 600 bytes.
    struct Case {
        std::uint16_t status;
        std::string body;
        or_::Error expected;
    } cases[] = {
        {401, "{}", or_::Error::key_rejected()},
        {403, "whatever", or_::Error::key_rejected()},
        {402, "", or_::Error::no_funds()},
        {429, R"({"error":{"message":"slow"}})", or_::Error::rate_limited()},
        {500, R"({"error":{"message":"boom","code":500}})", or_::Error::http(500, "boom")},
        {500, R"({"error":{"message":""}})", or_::Error::http(500, "")},
        {500, R"({"error":{"message":42}})", or_::Error::http(500, R"({"error":{"message":42}})")},
        {502, html, or_::Error::http(502, std::string(300, 'x'))},
        {503, repeat("я", 299) + "ёжик", or_::Error::http(503, repeat("я", 299) + "ё")},
    };
    for (const auto& c : cases) {
        auto r = or_::parse_reply(c.status, c.body);
        ASSERT_FALSE(r.has_value()) << c.status;
        EXPECT_EQ(r.error(), c.expected) << c.status << " " << c.body.substr(0, 40);
    }
}

TEST(OpenRouterParseReply, SuccessNeedsJson) {
    auto ok = or_::parse_reply(200, R"({"a":1,"a":2})");
    ASSERT_TRUE(ok.has_value());
    // Of two members with the same name the last one counts.
    EXPECT_EQ((*ok)["a"], 2);

    auto not_json = or_::parse_reply(200, "OK");
    ASSERT_FALSE(not_json.has_value());
    EXPECT_EQ(not_json.error().kind, or_::Error::Kind::Http);
    EXPECT_EQ(not_json.error().status, 200);
    EXPECT_EQ(not_json.error().message, "ответ не JSON: expected value at line 1 column 1");

    // nlohmann's reader would stop at a NUL and accept the value before it.
    using namespace std::string_literals;
    // The s suffix keeps the NUL inside the string. The object takes up columns 1 to 7, so the NUL
    // is the trailing character at column 8.
    auto after_nul = or_::parse_reply(200, "{\"a\":1}\0{junk"s);
    ASSERT_FALSE(after_nul.has_value());
    EXPECT_EQ(after_nul.error(), or_::Error::http(200, "ответ не JSON: trailing characters at line 1 column 8"));
    // For a failure status the same strictness means that the body is not taken as JSON: the whole
    // text, NUL included, becomes the message and not just "x".
    EXPECT_EQ(or_::parse_reply(500, "{\"error\":{\"message\":\"x\"}}\0"s).error(),
              or_::Error::http(500, "{\"error\":{\"message\":\"x\"}}\0"s));

    // A success status without a body is still an error, because callers need a JSON value. Column
    // 0 says that not one character was read.
    auto empty = or_::parse_reply(204, "");
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().text(), "OpenRouter ответил 204: ответ не JSON: EOF while parsing a value at line 1 column 0");
}

TEST(OpenRouterKeyInfo, MembersByType) {
    auto info = or_::key_info_of(json::parse(R"({"data":{"label":"x","limit_remaining":null,"usage":3,"is_free_tier":true}})"));
    EXPECT_EQ(info, (or_::KeyInfo{"x", std::nullopt, 3.0, true}));
    // The label comes first, although nlohmann's default object would sort "is_free_tier" ahead of
    // it, so the output must keep the order of insertion. The whole number 3 is written as 3.0
    // because usage is held as a floating-point value.
    EXPECT_EQ(or_::to_json(info).dump(), R"({"label":"x","limit_remaining":null,"usage":3.0,"is_free_tier":true})");

    // Without a "data" member the top level is read. A member of the wrong type counts as absent:
    // the string "3" gives no usage, and a missing tier flag gives false.
    EXPECT_EQ(or_::key_info_of(json::parse(R"({"label":"top","limit_remaining":7.5,"usage":"3"})")),
              (or_::KeyInfo{"top", 7.5, std::nullopt, false}));
    // A "data" member that is null still counts as present, so the label beside it is not used.
    EXPECT_EQ(or_::key_info_of(json::parse(R"({"data":null,"label":"ignored"})")), or_::KeyInfo{});
    EXPECT_EQ(or_::key_info_of(json::parse(R"([1,2])")), or_::KeyInfo{});
    EXPECT_EQ(or_::to_json(or_::KeyInfo{}).dump(),
              R"({"label":null,"limit_remaining":null,"usage":null,"is_free_tier":false})");
}

TEST(OpenRouterTranscription, SegmentTimesAndTexts) {
    // Times are cut down to whole milliseconds (1.2345 gives 1234); negative or non-numeric ones
    // become 0 and huge ones stop at UINT64_MAX. The reply's own "text" is used, with both times
    // 0, only when "segments" is empty or not an array. If the array has entries but none is
    // usable, the result stays empty and "text" is not consulted.
    struct Case {
        const char* reply;
        std::vector<or_::SttSegment> expected;
    } cases[] = {
        {R"({"segments":[{"start":0.5,"end":2.25,"text":"  слово  "}]})", {{"слово", 500, 2250}}},
        {R"({"segments":[{"start":1.2345,"end":-0.3,"text":"a"},{"start":"1","text":"b"}]})",
         {{"a", 1234, 0}, {"b", 0, 0}}},
        {R"({"segments":[{"start":1e30,"end":2,"text":"big"}]})", {{"big", UINT64_MAX, 2000}}},
        {R"({"segments":[],"text":" весь текст "})", {{"весь текст", 0, 0}}},
        {R"({"segments":{"start":1},"text":"x"})", {{"x", 0, 0}}},
        {R"({"language":"ru"})", {}},
        {R"({"segments":[{"start":1,"end":2,"text":"   "},{"start":3,"end":4,"text":5}],"text":"unused"})", {}},
        {R"({"segments":[{"start":0,"end":1,"text":"Thanks for watching!"},{"start":1,"end":2,"text":"ok"}]})",
         {{"ok", 1000, 2000}}},
        {R"([1])", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(or_::Transcription::from_response(json::parse(c.reply)).segments, c.expected) << c.reply;
}

TEST(OpenRouterTranscription, FillerPhrases) {
    // A phrase counts as filler only within a short text, so that a long sentence which merely
    // mentions subtitles is kept. The match covers part of the text and also works for upper-case
    // input.
    struct Case {
        const char* text;
        bool filler;
    } cases[] = {
        {"Субтитры сделал кто-то", true},
        {"Thanks for watching!", true},
        {"Ставьте лайки и подписывайтесь", true},
        {"ПРОДОЛЖЕНИЕ СЛЕДУЕТ...", true},
        {"Редактор субтитров А.Синецкая", true},
        {"dimatorzok", true},
        {"Обычная фраза о планах на квартал", false},
        // 12 words still count as short, 13 do not.
        {"раз два три четыре пять шесть семь восемь девять десять одиннадцать субтитры", true},
        {"раз два три четыре пять шесть семь восемь девять десять одиннадцать двенадцать субтитры", false},
        {"раз\u00A0два\u2003три субтитры", true},
    };
    for (const auto& c : cases) EXPECT_EQ(or_::is_hallucination(c.text), c.filler) << c.text;
}

TEST(OpenRouterBodies, TranscriptionRequestBytes) {
    // The 0 and 255 show that the audio is encoded by its length as raw bytes: a zero does not end
    // it, and it need not be valid text.
    std::vector<std::uint8_t> wav = {'R', 'I', 'F', 'F', 0, 1, 2, 255};
    std::string b64 = base64::encode(std::string_view(reinterpret_cast<const char*>(wav.data()), wav.size()));
    // The comparison is on exact bytes, so the order of members counts too: they are sorted by
    // name. Without a language the member is left out altogether, not sent as null.
    EXPECT_EQ(or_::transcription_body(wav, "openai/whisper-1", std::nullopt),
              R"({"input_audio":{"data":")" + b64 +
                  R"(","format":"wav"},"model":"openai/whisper-1","response_format":"verbose_json","temperature":0,"timestamp_granularities":["segment"]})");
    EXPECT_EQ(or_::transcription_body(wav, "m", std::string("ru")),
              R"({"input_audio":{"data":")" + b64 +
                  R"(","format":"wav"},"language":"ru","model":"m","response_format":"verbose_json","temperature":0,"timestamp_granularities":["segment"]})");
    // Settings text is escaped like any JSON string.
    auto escaped = nlohmann::json::parse(or_::transcription_body(wav, "a\"b\\c", std::string("ру\n")));
    EXPECT_EQ(escaped["model"], "a\"b\\c");
    EXPECT_EQ(escaped["language"], "ру\n");
}

TEST(OpenRouterBodies, ChatRequestBytes) {
    EXPECT_EQ(or_::chat_body("a/b", "Ты \"секретарь\"", "текст\nвстречи"),
              R"({"max_tokens":16000,"messages":[{"content":"Ты \"секретарь\"","role":"system"},{"content":"текст\nвстречи","role":"user"}],"model":"a/b","stream":true,"usage":{"include":true}})");
}

TEST(OpenRouterAnswers, FinishRule) {
    // A text is returned only with the reason "stop" and only if it is not empty. Otherwise the
    // error names the reason, or "пустой ответ" when there was none, even if text did arrive.
    EXPECT_EQ(or_::finished("stop", "ответ")->text, "ответ");
    EXPECT_EQ(or_::finished("stop", "").error(), or_::Error::unfinished("stop"));
    EXPECT_EQ(or_::finished("length", "ответ").error(), or_::Error::unfinished("length"));
    EXPECT_EQ(or_::finished("", "ответ").error(), or_::Error::unfinished("пустой ответ"));

    // The content is trimmed before the rule is applied. A content that is not a string, like the
    // 7 below, counts as empty text, so the error names the reason "stop".
    EXPECT_EQ(or_::answer_of(json::parse(R"({"choices":[{"message":{"content":"  да "},"finish_reason":"stop"}]})"))->text,
              "да");
    EXPECT_EQ(or_::answer_of(json::parse(R"({"choices":[]})")).error(), or_::Error::unfinished("пустой ответ"));
    EXPECT_EQ(or_::answer_of(json::parse(R"({"choices":[{"message":{"content":7},"finish_reason":"stop"}]})")).error(),
              or_::Error::unfinished("stop"));
}

namespace {

// Feeds the lines to a fresh answer; returns the pieces and the first error, if any.
struct Fed {
    // Only the lines that produced text add an entry here, so the list can be shorter than the
    // input.
    std::vector<std::string> pieces;
    std::optional<or_::Error> error;
    // Left as it was after the last line fed, so that tests can look at the text and the finish
    // reason gathered up to an error.
    or_::SseAnswer answer;
};

Fed feed(const std::vector<std::string>& lines) {
    Fed fed;
    for (const auto& line : lines) {
        // The result has two layers: an error ends the stream, and a success holds an optional
        // piece that is empty for lines without new text. Hence the double dereference below.
        auto r = fed.answer.line(line);
        if (!r) {
            fed.error = r.error();
            // Nothing is fed after an error, as in a real stream that ends there.
            break;
        }
        if (*r) fed.pieces.push_back(**r);
    }
    return fed;
}

}  // namespace

TEST(OpenRouterSse, PiecesAndFinishReason) {
    // "data:" counts with or without the space after it, but not in upper case or behind a leading
    // blank. Broken JSON, "choices" that is not an array and a line with a NUL after its JSON are
    // skipped without an error. Reading goes on after [DONE].
    auto fed = feed({
        R"(data: {"choices":[{"delta":{"role":"assistant","content":"При"},"finish_reason":null}]})",
        ": OPENROUTER PROCESSING",
        "",
        "event: message",
        "id: 7",
        R"(data:{"choices":[{"delta":{"content":"вет"}}]})",
        R"(data: {"choices":[{"delta":{"content":""},"finish_reason":"length"}]})",
        "data: {broken json",
        "data: [DONE]",
        "data:",
        R"(DATA: {"choices":[{"delta":{"content":"no"}}]})",
        R"( data: {"choices":[{"delta":{"content":"no"}}]})",
        R"(data: {"choices":[{"delta":{"content":"!"},"finish_reason":"stop"}]})",
        R"(data: {"choices":[{"delta":{},"finish_reason":null}]})",
        R"(data: {"choices":{"delta":{"content":"no"}}})",
        std::string(R"(data: {"choices":[{"delta":{"content":"no"}}]})") + '\0' + "x",
    });
    EXPECT_FALSE(fed.error);
    EXPECT_EQ(fed.pieces, (std::vector<std::string>{"При", "вет", "!"}));
    // A later reason replaces an earlier one, so "stop" wins over "length", while the null in the
    // following event does not clear it.
    EXPECT_EQ(fed.answer.finish_reason, "stop");
    // finish() is called on the moved answer, so this has to be the last check on it.
    EXPECT_EQ(std::move(fed.answer).finish()->text, "Привет!");
}

TEST(OpenRouterSse, ErrorEvents) {
    // A code that is missing, negative or not a number becomes 500. A larger one is reduced to 16
    // bits: 65537 - 65536 = 1. An error object wins over "choices" in the same event, whose text
    // is then lost.
    struct Case {
        const char* line;
        or_::Error expected;
    } cases[] = {
        {R"(data: {"error":{"code":429,"message":"slow down"}})", or_::Error::http(429, "slow down")},
        {R"(data: {"error":{"code":"server_error","message":"x"}})", or_::Error::http(500, "x")},
        {R"(data: {"error":{"code":-3,"message":"neg"}})", or_::Error::http(500, "neg")},
        {R"(data: {"error":{"code":65537,"message":"wrapped"}})", or_::Error::http(1, "wrapped")},
        {R"(data: {"error":{"message":"m"},"choices":[{"delta":{"content":"lost"}}]})", or_::Error::http(500, "m")},
    };
    for (const auto& c : cases) {
        // The first line puts text into the answer, so the check below can show that the error
        // neither clears it nor adds to it.
        auto fed = feed({R"(data: {"choices":[{"delta":{"content":"до"}}]})", c.line});
        ASSERT_TRUE(fed.error) << c.line;
        EXPECT_EQ(*fed.error, c.expected) << c.line;
        EXPECT_EQ(fed.answer.text, "до");
    }
    // An error object without a string message is not an error event.
    EXPECT_FALSE(feed({R"(data: {"error":{"message":1}})"}).error);
}

TEST(OpenRouterSse, UnfinishedStreams) {
    // Text alone is not enough: with no finish reason the stream counts as broken off, and the
    // text is not returned.
    EXPECT_EQ(std::move(feed({R"(data: {"choices":[{"delta":{"content":"text"}}]})"}).answer).finish().error(),
              or_::Error::unfinished("пустой ответ"));
    // Blanks are passed on as a piece but trimmed at the end, so this answer is empty despite its
    // "stop".
    EXPECT_EQ(std::move(feed({R"(data: {"choices":[{"delta":{"content":"  "},"finish_reason":"stop"}]})"}).answer)
                  .finish()
                  .error(),
              or_::Error::unfinished("stop"));
}

TEST(OpenRouterLines, SplitsDecodesAndTrims) {
    or_::LineSplitter lines;
    std::vector<std::string> got;
    auto take = [&](const std::string& line) {
        got.push_back(line);
        return true;
    };
    std::string word = "ёж";  // d1 91 d0 b6
    // The first write ends after d1, half of "ё". Bytes may therefore be decoded only once the
    // line is complete; decoding write by write would turn both halves into replacement
    // characters.
    EXPECT_TRUE(lines.feed("data: a\r\n: comment\r\ndata: " + word.substr(0, 1), take));
    EXPECT_TRUE(lines.feed(word.substr(1) + "\n\n  x \t\nbad \xff\n", take));
    // Without a line feed the text is held back: the handler is not called and pending() shows
    // what is waiting.
    EXPECT_TRUE(lines.feed("tail without line feed", take));
    EXPECT_EQ(got, (std::vector<std::string>{"data: a", ": comment", "data: ёж", "", "x", "bad \uFFFD"}));
    EXPECT_EQ(lines.pending(), "tail without line feed");

    // A stop from the line handler leaves the rest unread.
    or_::LineSplitter stopping;
    got.clear();
    // The line on which the handler returns false has already been handed over, so "two" is in the
    // list and "three" is not.
    EXPECT_FALSE(stopping.feed("one\ntwo\nthree\n", [&](const std::string& line) {
        got.push_back(line);
        return line != "two";
    }));
    EXPECT_EQ(got, (std::vector<std::string>{"one", "two"}));
    // feed() returns false for two reasons; too_long() tells a line over the limit from a stop by
    // the handler.
    EXPECT_FALSE(stopping.too_long());
}

TEST(OpenRouterLines, ALineLongerThanTheLimitStopsTheStream) {
    auto take = [](const std::string&) { return true; };
    // The ninth byte is tried with and without a line feed behind it: a line that is too long must
    // stop the stream whether or not it is complete.
    for (bool finished : {false, true}) {
        or_::LineSplitter lines(8);
        EXPECT_TRUE(lines.feed("12345678\nabcd", take));  // a line of exactly the limit is fine
        // The count starts again after each line feed and runs across calls: "abcd" and "efgh"
        // together make exactly 8, which is still allowed, and the "i" that follows is one too
        // many.
        EXPECT_TRUE(lines.feed("efgh", take));
        EXPECT_FALSE(lines.feed(finished ? "i\n" : "i", take)) << finished;
        EXPECT_TRUE(lines.too_long());
    }
}
