/*
 * Turns a command and a meeting note into the two prompts for a model, and the model's answer into
 * a note section. command_from_json builds a Command from JSON; heading picks a fixed title, or
 * makes one from the first line of a custom request. prepare calls heading first, then joins the
 * shared rules and the task into the system prompt and wraps the note as the user message. Once
 * the model has answered, to_block puts its text under the heading. Nothing is kept between calls,
 * and bad input comes back as an error value.
 */
#include "core/ai/ai.hpp"

#include <memory>
#include <vector>

#include <fmt/format.h>
#include <unicode/ucasemap.h>

#include "base/text.hpp"

namespace ai {

// The rules common to all commands; prepare puts the command's task after them. They have to agree
// with to_block, which writes the second-level heading itself and lowers such headings in the
// answer. The extern declaration in the header gives this const external linkage; without it the
// text would be visible in this file only.
const std::string_view base_text =
    "Ты помогаешь человеку получить пользу из записи встречи. У тебя заметка в Markdown: расшифровка встречи "
    "(человек мог её поправить) и, возможно, другие результаты — конспект, задачи. Он просит тебя о чём-то одном; "
    "твой ответ станет отдельным разделом заметки под заголовком, который программа поставит сама.\n"
    "\n"
    "Расшифровка сделана автоматически: в ней бывают ошибки распознавания, оборванные фразы и повторы. Реплики "
    "помечены временем `**чч:мм:сс Говорящий:**`; «Я» — владелец заметки, «Собеседники» — остальные участники "
    "одной дорожкой, без разделения по людям. Если говорящих нет, запись шла одним файлом.\n"
    "\n"
    "Правила ответа:\n"
    "\n"
    "- Markdown, без заголовка первого и второго уровня (заголовок поставит программа); подзаголовки — `###`.\n"
    "- Пиши на языке встречи, коротко и конкретно, без вводных фраз вроде «Вот конспект».\n"
    "- Опирайся только на заметку. Чего в ней нет — не выдумывай; если данных не хватает, так и скажи одной "
    "строкой.\n"
    "- Ссылаясь на место в разговоре, ставь время из расшифровки: `(00:12:40)`.\n";

// Holds the task alone: language, heading levels and time format come from base_text.
const std::string_view summary_text =
    "Сделай конспект встречи: о чём говорили и чем закончилось — 3–6 предложений, затем список принятых решений. "
    "Решение — только то, о чём договорились явно; предложение, которое никто не принял, — не решение. Если "
    "решений не было, так и напиши.\n";

// The time in the sample item follows the form that base_text asks for, so the two have to change
// together.
const std::string_view tasks_text =
    "Выпиши задачи — действия, которые кто-то взял на себя или которые кому-то поручили. Каждая задача — пункт "
    "списка с галочкой в таком виде:\n"
    "\n"
    "- [ ] Что сделать — исполнитель, срок (00:12:40)\n"
    "\n"
    "Исполнитель и срок — словами из разговора; если не прозвучали, пиши «исполнитель не назван» и не указывай "
    "срок. Сроки не пересчитывай в даты. После списка — «Открытые вопросы»: что осталось без ответа или надо "
    "поднять в следующий раз. Если задач не было, так и напиши.\n";

const std::string_view review_text =
    "Сделай честное ревью встречи со стороны: чего добились, что осталось открытым, где обсуждение ушло в сторону "
    "или ходило по кругу. В конце — одно предложение: стоила ли встреча своего времени и что стоит сделать иначе в "
    "следующий раз. Оценивай ход встречи, а не людей.\n";

namespace {

// Compared with a finished heading, so it is spelled with the capital that upper_first produces.
constexpr std::string_view transcript_heading = "Расшифровка";
// Counted in Unicode scalars, not bytes: 60 Cyrillic letters take 120 bytes. The ellipsis comes on
// top, so a shortened line has at most 61 scalars before upper-casing.
constexpr std::size_t heading_limit = 60;

// The full upper-case mapping of the first character (ß becomes SS); the rest unchanged.
std::string upper_first(std::string_view line) {
    // A view of the first character's bytes; its size is also the offset at which the unchanged
    // rest begins.
    const std::string_view first = text::first_scalars(line, 1);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    // A failure in ICU costs only the capital letter: the line is returned as it came.
    if (U_FAILURE(status)) return std::string(line);
    std::string upper(16, '\0');
    int32_t length = ucasemap_utf8ToUpper(map.get(), upper.data(), static_cast<int32_t>(upper.size()), first.data(),
                                          static_cast<int32_t>(first.size()), &status);
    // ICU reports the length it needs along with the overflow error. The status has to be reset
    // before the retry, because ICU functions return at once when given a failed status. A buffer
    // of exactly that length yields only a missing-terminator warning, which U_FAILURE does not
    // count.
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        status = U_ZERO_ERROR;
        upper.assign(static_cast<std::size_t>(length), '\0');
        length = ucasemap_utf8ToUpper(map.get(), upper.data(), length, first.data(),
                                      static_cast<int32_t>(first.size()), &status);
    }
    if (U_FAILURE(status)) return std::string(line);
    // Drops the unused zero bytes: for ß the result is SS, so 2 of the 16 bytes stay.
    upper.resize(static_cast<std::size_t>(length));
    return upper + std::string(line.substr(first.size()));
}

std::string_view first_line(std::string_view text) {
    const std::size_t lf = text.find('\n');
    // Without a line feed a final carriage return stays in the line; heading trims the result.
    if (lf == std::string_view::npos) return text;
    std::string_view line = text.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    return line;
}

std::string_view task_text(const Command::Kind kind) {
    switch (kind) {
        case Command::Kind::Summary: return summary_text;
        case Command::Kind::Tasks: return tasks_text;
        case Command::Kind::Review: return review_text;
        case Command::Kind::Custom: break;
    }
    // Custom ends up here; prepare builds that task from the request and does not call this
    // function for it.
    return {};
}

// The lines of a text cut at line feeds, a carriage return before a line feed dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
    // Empty lines inside the text are kept, but a final line feed adds none: a, two line feeds, b
    // and a line feed give three lines. The views point into the text, which has to outlive them.
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t lf = text.find('\n', start);
        std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (lf == std::string_view::npos) break;
        start = lf + 1;
    }
    return lines;
}

std::expected<Command::Kind, strict_json::Error> kind_of(const strict_json::Value& value) {
    if (value.kind != strict_json::Kind::String) return std::unexpected(strict_json::invalid_type(value, "variant identifier"));
    // Names are matched exactly, so Summary with a capital is an unknown variant.
    if (value.text == "summary") return Command::Kind::Summary;
    if (value.text == "tasks") return Command::Kind::Tasks;
    if (value.text == "review") return Command::Kind::Review;
    if (value.text == "custom") return Command::Kind::Custom;
    return std::unexpected(strict_json::error_at(
        value, fmt::format("unknown variant `{}`, expected one of `summary`, `tasks`, `review`, `custom`", value.text)));
}

// The command from its kind and its optional text (absent or null: none).
std::expected<Command, strict_json::Error> command_of(const strict_json::Value& kind_value,
                                                     const strict_json::Value* text_value,
                                                     const strict_json::Value& whole) {
    auto kind = kind_of(kind_value);
    if (!kind) return std::unexpected(kind.error());
    std::optional<std::string> request;
    // The text is decoded before the kind is looked at, so one that does not decode fails a
    // summary too. A good one is then dropped for the built-in kinds.
    if (text_value && text_value->kind != strict_json::Kind::Null) {
        auto text = strict_json::to_string(*text_value);
        if (!text) return std::unexpected(text.error());
        request = std::move(*text);
    }
    if (*kind != Command::Kind::Custom) return Command{*kind, {}};
    // An absent and a null text both arrive here. A blank one passes and is refused later by
    // heading.
    if (!request) return std::unexpected(strict_json::error_at(whole, "missing field `text`"));
    return Command::custom(std::move(*request));
}

}  // namespace

std::expected<Command, strict_json::Error> command_from_json(const strict_json::Value& value) {
    if (value.kind == strict_json::Kind::Array) {
        // Both elements must be present: ["summary"] fails with length 1, while ["summary", null]
        // is accepted.
        if (value.items.size() != 2)
            return std::unexpected(strict_json::error_at(
                value, fmt::format("invalid length {}, expected struct Command with 2 elements", value.items.size())));
        return command_of(value.items[0], &value.items[1], value);
    }
    auto record = strict_json::Record::open(value, "struct Command");
    if (!record) return std::unexpected(record.error());
    auto kind = record->require("kind");
    if (!kind) return std::unexpected(kind.error());
    return command_of(**kind, record->find("text"), value);
}

std::string Error::text() const {
    switch (kind) {
        case Kind::EmptyRequest: return "Напиши, что сделать";
        case Kind::NoTranscript: return "Сначала расшифруй запись";
        case Kind::TranscriptHeading: return "Так называется расшифровка — сформулируй просьбу иначе";
    }
    return {};
}

std::expected<std::string, Error> heading(const Command& command) {
    switch (command.kind) {
        case Command::Kind::Summary: return "Конспект";
        case Command::Kind::Tasks: return "Задачи";
        case Command::Kind::Review: return "Ревью";
        case Command::Kind::Custom: break;
    }
    // Trimming the whole request first skips leading blank lines, so first_line finds the first
    // line that has text.
    const std::string_view request = text::trim(command.text);
    if (request.empty()) return std::unexpected(Error{Error::Kind::EmptyRequest});
    std::string_view line = text::trim(first_line(request));
    std::string cut;
    if (text::count_scalars(line) > heading_limit) {
        // Trimmed again after the cut, so that a cut just after a space leaves no gap before the
        // ellipsis.
        cut = std::string(text::trim(text::first_scalars(line, heading_limit)));
        cut += "…";
    } else {
        cut = std::string(line);
    }
    std::string result = upper_first(cut);
    // Compared after upper-casing, so the request "расшифровка" is refused as well, while
    // "Расшифровка встречи" makes a different heading and passes.
    if (result == transcript_heading) return std::unexpected(Error{Error::Kind::TranscriptHeading});
    return result;
}

std::expected<Prepared, Error> prepare(const Command& command, std::string_view note) {
    // Runs before the note is looked at: a blank request on an empty note reports EmptyRequest,
    // not NoTranscript.
    auto title = heading(command);
    if (!title) return std::unexpected(title.error());
    const std::string_view trimmed_note = text::trim(note);
    // run_command removes this command's own section beforehand, so a note holding nothing but an
    // earlier answer ends here.
    if (trimmed_note.empty()) return std::unexpected(Error{Error::Kind::NoTranscript});
    // The request is a format argument, not part of the format string, so braces in it stay as
    // written. Trimming takes the final line feed off the built-in texts.
    const std::string task = command.kind == Command::Kind::Custom
                                 ? fmt::format("Просьба человека: {}", text::trim(command.text))
                                 : std::string(text::trim(task_text(command.kind)));
    return Prepared{
        std::move(*title),
        fmt::format("{}\n\n## Что сделать сейчас\n\n{}", text::trim(base_text), task),
        fmt::format("<заметка>\n{}\n</заметка>", trimmed_note),
    };
}

std::string to_block(std::string_view heading, std::string_view answer) {
    std::string joined;
    bool first = true;
    for (std::string_view line : lines_of(text::trim(answer))) {
        // The separator goes before each line except the first; the one line feed at the end comes
        // from the format below.
        if (!first) joined += '\n';
        first = false;
        // The space is part of the test, so third-level and deeper headings stay as they are. The
        // section opens at level two, and an answer line of level one or two would stand beside or
        // above it: "## Итоги" becomes "### Итоги".
        if (line.starts_with("# ") || line.starts_with("## ")) {
            line.remove_prefix(line.find_first_not_of('#'));
            joined += "### ";
            joined += text::trim(line);
        } else {
            joined += line;
        }
    }
    return fmt::format("## {}\n\n{}\n", heading, joined);
}

}  // namespace ai
