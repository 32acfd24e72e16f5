/*
 * Checks how a request about a meeting note becomes a prompt, and how the model's answer becomes a
 * section of that note. A command, built-in or custom, yields a heading and a task; prepare()
 * joins the base text, the task and the trimmed note, and to_block() sets the answer below a
 * heading. Expected texts are written out in full, so a changed word in a built-in instruction
 * fails here. Headings, answer blocks and the JSON form of a command are checked from tables of
 * cases. The tests share only constants, so they can run in any order.
 */
#include "core/ai/ai.hpp"

#include <gtest/gtest.h>

namespace {

using ai::Command;

// A built-in text as it is given line by line: lines joined by line feeds, one at the end.
std::string lines(std::initializer_list<std::string_view> parts) {
    std::string out;
    for (std::string_view part : parts) {
        out += part;
        out += '\n';
    }
    return out;
}

// --- The built-in instructions, line by line

TEST(AiTexts, BuiltInInstructionsAreTheGivenLines) {
    // Neighbouring literals without a comma between them are one part, that is one line; a comma
    // starts the next line and "" gives an empty one. A lost comma would join two lines without a
    // compile error.
    EXPECT_EQ(ai::base_text,
              lines({"Ты помогаешь человеку получить пользу из записи встречи. У тебя заметка в Markdown: расшифровка "
                     "встречи (человек мог её поправить) и, возможно, другие результаты — конспект, задачи. Он просит "
                     "тебя о чём-то одном; твой ответ станет отдельным разделом заметки под заголовком, который "
                     "программа поставит сама.",
                     "",
                     "Расшифровка сделана автоматически: в ней бывают ошибки распознавания, оборванные фразы и "
                     "повторы. Реплики помечены временем `**чч:мм:сс Говорящий:**`; «Я» — владелец заметки, "
                     "«Собеседники» — остальные участники одной дорожкой, без разделения по людям. Если говорящих "
                     "нет, запись шла одним файлом.",
                     "",
                     "Правила ответа:",
                     "",
                     "- Markdown, без заголовка первого и второго уровня (заголовок поставит программа); "
                     "подзаголовки — `###`.",
                     "- Пиши на языке встречи, коротко и конкретно, без вводных фраз вроде «Вот конспект».",
                     "- Опирайся только на заметку. Чего в ней нет — не выдумывай; если данных не хватает, так и "
                     "скажи одной строкой.",
                     "- Ссылаясь на место в разговоре, ставь время из расшифровки: `(00:12:40)`."}));
    EXPECT_EQ(ai::summary_text,
              lines({"Сделай конспект встречи: о чём говорили и чем закончилось — 3–6 предложений, затем список "
                     "принятых решений. Решение — только то, о чём договорились явно; предложение, которое никто не "
                     "принял, — не решение. Если решений не было, так и напиши."}));
    // The sample task stands between two empty parts, so it stays a paragraph of its own, in the
    // form the model is told to follow.
    EXPECT_EQ(ai::tasks_text,
              lines({"Выпиши задачи — действия, которые кто-то взял на себя или которые кому-то поручили. Каждая "
                     "задача — пункт списка с галочкой в таком виде:",
                     "",
                     "- [ ] Что сделать — исполнитель, срок (00:12:40)",
                     "",
                     "Исполнитель и срок — словами из разговора; если не прозвучали, пиши «исполнитель не назван» и "
                     "не указывай срок. Сроки не пересчитывай в даты. После списка — «Открытые вопросы»: что "
                     "осталось без ответа или надо поднять в следующий раз. Если задач не было, так и напиши."}));
    EXPECT_EQ(ai::review_text,
              lines({"Сделай честное ревью встречи со стороны: чего добились, что осталось открытым, где обсуждение "
                     "ушло в сторону или ходило по кругу. В конце — одно предложение: стоила ли встреча своего "
                     "времени и что стоит сделать иначе в следующий раз. Оценивай ход встречи, а не людей."}));
}

// --- Prompts

TEST(AiPrepare, SystemPromptIsTheBaseThenTheTaskAndTheUserMessageTheTrimmedNote) {
    // The built-in text ends in a line feed that does not appear in the prompt, so it is cut off
    // here before comparing; the summary text below loses its own in the same way.
    const std::string base(ai::base_text.substr(0, ai::base_text.size() - 1));
    auto summary = ai::prepare(Command::summary(), "\n  ## Расшифровка\n\nтекст  \n\n");
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->heading, "Конспект");
    // The general rules come first, then the fixed heading, then the task, with a blank line on
    // either side of the heading.
    EXPECT_EQ(summary->system, base + "\n\n## Что сделать сейчас\n\n" +
                                   std::string(ai::summary_text.substr(0, ai::summary_text.size() - 1)));
    // White space goes from both ends of the note, while the blank line inside it stays. The tags
    // then stand on lines of their own around the text.
    EXPECT_EQ(summary->user, "<заметка>\n## Расшифровка\n\nтекст\n</заметка>");

    auto tasks = ai::prepare(Command::tasks(), "x");
    ASSERT_TRUE(tasks);
    // The check runs across the seam between the fixed heading and the task, and shows that the
    // sample line with its empty box arrives unchanged.
    EXPECT_TRUE(tasks->system.contains("\n\n## Что сделать сейчас\n\nВыпиши задачи — действия, которые кто-то взял на "
                                        "себя или которые кому-то поручили. Каждая задача — пункт списка с галочкой в "
                                        "таком виде:\n\n- [ ] Что сделать — исполнитель, срок (00:12:40)\n\nИсполнитель"))
        << tasks->system.substr(base.size());
    EXPECT_TRUE(tasks->system.ends_with("Если задач не было, так и напиши."));
    auto review = ai::prepare(Command::review(), "x");
    ASSERT_TRUE(review);
    EXPECT_EQ(review->heading, "Ревью");
    EXPECT_TRUE(review->system.ends_with("Оценивай ход встречи, а не людей."));

    auto custom = ai::prepare(Command::custom("  напиши письмо клиенту  \nпро сроки\n"), "x");
    ASSERT_TRUE(custom);
    // The heading comes from the first line alone, trimmed and with a capital letter. The prompt
    // below keeps the small letter and the second line.
    EXPECT_EQ(custom->heading, "Напиши письмо клиенту");
    // The request is trimmed at its ends only: the two spaces before the inner line feed are still
    // there. The words in front of it tell the model that this is the person's own wish.
    EXPECT_EQ(custom->system,
              base + "\n\n## Что сделать сейчас\n\nПросьба человека: напиши письмо клиенту  \nпро сроки");
}

TEST(AiPrepare, ARequestErrorComesBeforeAnEmptyNote) {
    // Both inputs are wrong here, a blank request and an empty note, and the request error wins.
    // The next line has a valid command, so the blank note is reported.
    EXPECT_EQ(ai::prepare(Command::custom(" \n\t "), ""), std::unexpected(ai::Error{ai::Error::Kind::EmptyRequest}));
    EXPECT_EQ(ai::prepare(Command::summary(), " \n "), std::unexpected(ai::Error{ai::Error::Kind::NoTranscript}));
    EXPECT_EQ(ai::Error{ai::Error::Kind::EmptyRequest}.text(), "Напиши, что сделать");
    EXPECT_EQ(ai::Error{ai::Error::Kind::NoTranscript}.text(), "Сначала расшифруй запись");
}

// --- Headings

struct HeadingCase {
    std::string request;
    std::string heading;  // "" for a refused request
};

// Empty on purpose: it gives the suite its name and the type of its parameter.
class AiHeading : public testing::TestWithParam<HeadingCase> {};

TEST_P(AiHeading, FromTheFirstLineOfTheRequest) {
    auto got = ai::heading(Command::custom(GetParam().request));
    // An empty expected heading stands for a refusal, so a case cannot ask for a heading that is
    // really empty.
    if (GetParam().heading.empty()) {
        EXPECT_FALSE(got) << *got;
    } else {
        // Comparing the expected object directly is fine for a refused request too: one that holds
        // an error is unequal to any string, so the check fails without throwing.
        EXPECT_EQ(got, GetParam().heading);
    }
}

// 70 characters with the space as the 60th, so a cut after 60 ends exactly on that space.
const std::string seventy = std::string(59, 'a') + " " + std::string(10, 'b');
// 60 letters of two bytes each in UTF-8, 120 bytes. Uncut at 60 and shortened at 61, it shows that
// the limit counts characters and not bytes.
const std::string sixty_cyrillic = [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "ж";
    return s;
}();

// Leading empty lines are skipped, and a carriage return at the end of the line is trimmed with
// the spaces. In the Cyrillic cases substr(2) drops the first two-byte letter to make room for its
// capital. One letter may become two: ß turns into SS. The reserved heading is refused only as a
// whole, so "расшифровка встречи" passes.
INSTANTIATE_TEST_SUITE_P(
    Requests, AiHeading,
    testing::Values(HeadingCase{"  напиши письмо клиенту \r\nвторая строка", "Напиши письмо клиенту"},
                    HeadingCase{"\n\n  вопрос после пустых строк", "Вопрос после пустых строк"},
                    // 59 letters and a space are cut, the space trimmed: 59 letters and "…".
                    HeadingCase{seventy, "A" + std::string(58, 'a') + "…"},
                    HeadingCase{sixty_cyrillic, "Ж" + sixty_cyrillic.substr(2)},
                    HeadingCase{sixty_cyrillic + "ж", "Ж" + sixty_cyrillic.substr(2) + "…"},
                    HeadingCase{"ßtraße", "SStraße"}, HeadingCase{"ǆungla", "Ǆungla"},
                    HeadingCase{"42 вопроса", "42 вопроса"}, HeadingCase{"«цитата»", "«цитата»"},
                    HeadingCase{"ünf", "Ünf"}, HeadingCase{"   ", ""}, HeadingCase{"", ""},
                    // The transcript's own heading is refused, whatever the case of its first letter.
                    HeadingCase{"расшифровка", ""}, HeadingCase{"  Расшифровка \nи что-то ещё", ""},
                    HeadingCase{"расшифровка встречи", "Расшифровка встречи"}));

TEST(AiHeading, BuiltInHeadingsAndTheRefusalText) {
    EXPECT_EQ(ai::heading(Command::summary()), "Конспект");
    EXPECT_EQ(ai::heading(Command::tasks()), "Задачи");
    EXPECT_EQ(ai::heading(Command::review()), "Ревью");
    auto refused = ai::heading(Command::custom("расшифровка"));
    ASSERT_FALSE(refused);
    // The refusal has a text of its own that asks for other wording, apart from the one for an
    // empty request.
    EXPECT_EQ(refused.error().text(), "Так называется расшифровка — сформулируй просьбу иначе");
    EXPECT_EQ(ai::heading(Command::custom(" ")).error().kind, ai::Error::Kind::EmptyRequest);
}

// --- Answer blocks

struct BlockCase {
    std::string answer;
    std::string block;
};

class AiToBlock : public testing::TestWithParam<BlockCase> {};

TEST_P(AiToBlock, AnswerBecomesOneSection) {
    // The heading is the same in each case, so the cases differ in the answer alone.
    EXPECT_EQ(ai::to_block("Конспект", GetParam().answer), GetParam().block);
}

// The section itself starts with "##", so "# " and "## " at the start of a line sink to "### ";
// otherwise the answer would open sections of its own. Deeper headings stay, and so do "#Итог"
// without a space and an indented "#". CRLF becomes LF and the ends are trimmed. An empty answer
// still gives the heading, a blank line and an empty last line.
INSTANTIATE_TEST_SUITE_P(
    Answers, AiToBlock,
    testing::Values(
        BlockCase{"# Итоги\n## План\n### Детали\n#### Мелочи\n#Итог", "## Конспект\n\n### Итоги\n### План\n### Детали\n#### Мелочи\n#Итог\n"},
        BlockCase{"##   Много пробелов  \n # с отступом", "## Конспект\n\n### Много пробелов\n # с отступом\n"},
        BlockCase{"\r\n  первая\r\nвторая\r\n\r\n", "## Конспект\n\nпервая\nвторая\n"},
        // A fence stays as the model wrote it, open or not; "# " lines inside it are rewritten too.
        BlockCase{"Код:\n```\n# комментарий\nx = 1", "## Конспект\n\nКод:\n```\n### комментарий\nx = 1\n"},
        BlockCase{"", "## Конспект\n\n\n"}));

// --- The command's JSON form

struct CommandCase {
    std::string json;
    std::optional<Command> command;  // none: the read fails
};

class AiCommandJson : public testing::TestWithParam<CommandCase> {};

TEST_P(AiCommandJson, ReadsObjectsAndPairs) {
    auto value = strict_json::parse(GetParam().json);
    // Text that the strict parser itself refuses counts as a failed read, so such a case must
    // expect no command. The return is needed because there is no value to go on with.
    if (!value) {
        EXPECT_FALSE(GetParam().command) << value.error().message;
        return;
    }
    auto got = ai::command_from_json(*value);
    if (GetParam().command) {
        // ASSERT and not EXPECT: the next line dereferences the result, which is not allowed when
        // it holds an error.
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(*got, *GetParam().command);
    } else {
        EXPECT_FALSE(got);
    }
}

// A command is an object with its fields in any order, or an array of exactly kind and text. For a
// built-in kind the text may be missing from the object or null, and the unknown field is ignored;
// "custom" needs a string. Kinds are case-sensitive, and a repeated "kind" is refused, not settled
// by the last one.
INSTANTIATE_TEST_SUITE_P(
    Forms, AiCommandJson,
    testing::Values(CommandCase{R"({"kind":"summary"})", Command::summary()},
                    CommandCase{R"({"text":null,"kind":"tasks","extra":1})", Command::tasks()},
                    CommandCase{R"({"kind":"review","text":null})", Command::review()},
                    CommandCase{R"({"text":"письмо","kind":"custom"})", Command::custom("письмо")},
                    CommandCase{R"(["custom","письмо"])", Command::custom("письмо")},
                    CommandCase{R"(["summary",null])", Command::summary()},
                    CommandCase{R"({"kind":"custom"})", std::nullopt},
                    CommandCase{R"({"kind":"custom","text":null})", std::nullopt},
                    CommandCase{R"({"kind":"custom","text":5})", std::nullopt},
                    CommandCase{R"({"kind":"Summary"})", std::nullopt}, CommandCase{R"({"text":"x"})", std::nullopt},
                    CommandCase{R"({"kind":"summary","kind":"tasks"})", std::nullopt},
                    CommandCase{R"(["summary"])", std::nullopt}, CommandCase{R"("summary")", std::nullopt},
                    CommandCase{R"({"kind":3})", std::nullopt}));

TEST(AiCommandJson, FailuresAreTheReadersOwnDescriptions) {
    // The literal is valid JSON, so the parse result is dereferenced unchecked. Column 9 is the
    // opening quote of "poem", after the eight characters of {"kind":.
    auto unknown = ai::command_from_json(*strict_json::parse(R"({"kind":"poem"})"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().message,
              "unknown variant `poem`, expected one of `summary`, `tasks`, `review`, `custom` at line 1 column 9");
    auto no_text = ai::command_from_json(*strict_json::parse(R"({"kind":"custom"})"));
    ASSERT_FALSE(no_text);
    // Only the start is compared, so this test does not fix the position that may follow in the
    // message.
    EXPECT_TRUE(no_text.error().message.starts_with("missing field `text`")) << no_text.error().message;
}

}  // namespace
