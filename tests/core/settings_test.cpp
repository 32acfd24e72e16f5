/*
 * Checks how the settings record is loaded, saved and validated, and how keys are masked and
 * keyring entries named. Cases start mostly from Settings::defaults() with a few fields changed,
 * and whole records are compared with ==. Tests that touch the disk work in their own TempDir, so
 * no files pass from one test to another. Failures are checked by the alternative held in Error's
 * variant, by the Russian display text, or by both, so rewording a message means updating the
 * strings here.
 */
#include "core/settings.hpp"

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace {

using settings::Error;
using settings::Settings;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Applies the callable to a copy of the defaults and returns it by value, so a table row states
// just the fields that differ and stays right when another default changes.
Settings with(auto change) {
    Settings s = Settings::defaults();
    change(s);
    return s;
}

// The values are spelled out here because the other tests compare with Settings::defaults() itself
// and would follow a changed default without failing.
TEST(SettingsDefaults, AreTheFiveDocumentedValues) {
    Settings d = Settings::defaults();
    EXPECT_EQ(d.ai_model, "anthropic/claude-opus-5.5");
    EXPECT_EQ(d.stt_model, "openai/whisper-large-v3");
    EXPECT_EQ(d.language, "ru");
    EXPECT_EQ(d.warning_text,
              "Коллеги, я записываю встречу, чтобы сделать расшифровку и список задач. Запись остаётся у меня и никуда "
              "не публикуется. Если кто-то против — скажите, я выключу.");
    EXPECT_EQ(d.storage_dir, "");
}

TEST(SettingsLoad, MissingFileGivesDefaultsAndCreatesNothing) {
    TempDir dir;
    auto loaded = Settings::load(dir / "config" / "settings.json");
    // The streamed part of a gtest assertion is evaluated only when the assertion fails, so
    // error() is not called on a result that holds a value.
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_EQ(*loaded, Settings::defaults());
    // The path names a missing folder as well as a missing file, so an empty directory afterwards
    // shows that load() made neither.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A row takes one of two forms: a record that must come out of load(), or nullopt with a fragment
// of the expected message. A refused row should name a fragment, because find("") returns 0 and
// would match whatever text came back.
struct LoadCase {
    const char* name;
    std::string text;
    std::optional<Settings> expected;  // nullopt: a Json error
    const char* message = "";          // part of the Json error's message
};

// A key that is present replaces the default, and an absent one keeps it. The names analysis_model
// and ai_model fill the same field, so giving both is a duplicate in either order, not a case of
// the last one winning. Null does not count as absent and is refused. Strings are kept as written,
// so " /x " keeps its spaces.
TEST(SettingsLoad, ReadsByTheRecordRules) {
    const LoadCase cases[] = {
        {"empty file", "", std::nullopt, "EOF while parsing a value"},
        {"empty object", "{}", Settings::defaults()},
        {"only stt_model", R"({"stt_model": "x/y"})", with([](Settings& s) { s.stt_model = "x/y"; })},
        {"analysis_model alias", R"({"analysis_model": "m/1"})", with([](Settings& s) { s.ai_model = "m/1"; })},
        {"alias then name", R"({"analysis_model": "a", "ai_model": "b"})", std::nullopt, "duplicate field `ai_model`"},
        {"name then alias", R"({"ai_model": "a", "analysis_model": "b"})", std::nullopt, "duplicate field `ai_model`"},
        {"alias twice", R"({"analysis_model": "a", "analysis_model": "b"})", std::nullopt, "duplicate field"},
        {"null language", R"({"language": null})", std::nullopt, "invalid type: null, expected a string"},
        {"number model", R"({"ai_model": 5})", std::nullopt, "invalid type: integer `5`, expected a string"},
        {"empty language", R"({"language": ""})", with([](Settings& s) { s.language = ""; })},
        {"other keys skipped, case matters",
         R"({"Language": 1, "extra": [null, {}], "storage_dir": " /x "})",
         with([](Settings& s) { s.storage_dir = " /x "; })},
        {"all five", R"({"ai_model":"a","stt_model":"b","language":"en","warning_text":"w","storage_dir":"/d"})",
         Settings{"a", "b", "en", "w", "/d"}},
        {"not an object", "[\"a\"]", std::nullopt, "expected struct Settings"},
        {"text after the object", "{} {}", std::nullopt, "trailing characters"},
        {"byte order mark", "\xEF\xBB\xBF{}", std::nullopt, "byte order mark"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "settings.json", c.text);
        auto loaded = Settings::load(dir / "settings.json");
        // ASSERT_TRUE must pass before the result is dereferenced. A failed ASSERT leaves the
        // whole test, so later rows do not run, while a failed EXPECT lets the loop go on.
        if (c.expected) {
            ASSERT_TRUE(loaded) << loaded.error().text();
            EXPECT_EQ(*loaded, *c.expected);
            continue;
        }
        ASSERT_FALSE(loaded);
        // The variant is checked before the text because an Io error would carry a different
        // prefix. The parser's own message follows the prefix, and the search accepts the fragment
        // anywhere in it.
        ASSERT_TRUE(std::holds_alternative<Error::Json>(loaded.error().value)) << loaded.error().text();
        EXPECT_TRUE(loaded.error().text().starts_with("файл настроек повреждён: ")) << loaded.error().text();
        EXPECT_NE(loaded.error().text().find(c.message), std::string::npos) << loaded.error().text();
    }
}

TEST(SettingsLoad, UnreadableFileIsAnIoError) {
    TempDir dir;
    // The byte E9 opens a three-byte UTF-8 sequence, but a quote follows it, so the file is not
    // valid UTF-8. That counts as a failure to read (Io), not as broken JSON. The second name is a
    // directory, which cannot be read as a file.
    write_file(dir / "latin1.json", "{\"warning_text\": \"caf\xE9\"}");
    std::filesystem::create_directory(dir / "folder.json");
    for (const char* name : {"latin1.json", "folder.json"}) {
        SCOPED_TRACE(name);
        auto loaded = Settings::load(dir / name);
        ASSERT_FALSE(loaded);
        ASSERT_TRUE(std::holds_alternative<Error::Io>(loaded.error().value)) << loaded.error().text();
        EXPECT_TRUE(loaded.error().text().starts_with("не удалось прочитать или записать настройки: "));
    }
}

TEST(SettingsSave, CreatesTheFolderAndWritesThePrettyFileAtomically) {
    TempDir dir;
    auto path = dir / "a" / "b" / "settings.json";
    // Outer spaces, quotes, a line break and Cyrillic letters show that save() writes fields
    // untrimmed and escapes them. The language " en " still passes validation, which ignores the
    // spaces around it.
    Settings s{"ai/m", "stt/m", " en ", "Запись \"идёт\"\n", " /home/я "};
    // This first save has to create both a and b, and the stale temporary file is then placed in
    // the folder it made.
    ASSERT_TRUE(Settings::save(s, path));
    // A temporary file left by a failed save is overwritten by the next one.
    write_file(dir / "a" / "b" / "settings.json.tmp", "{\"stale\": true, \"longer than the new file\": 1234567890}");
    ASSERT_TRUE(Settings::save(s, path));

    EXPECT_EQ(read_file(path),
              "{\n"
              "  \"ai_model\": \"ai/m\",\n"
              "  \"stt_model\": \"stt/m\",\n"
              "  \"language\": \" en \",\n"
              "  \"warning_text\": \"Запись \\\"идёт\\\"\\n\",\n"
              "  \"storage_dir\": \" /home/я \"\n"
              "}");
    // The temporary file is gone because a successful save renames it onto the target.
    EXPECT_FALSE(std::filesystem::exists(dir / "a" / "b" / "settings.json.tmp"));
    auto back = Settings::load(path);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, s);
}

TEST(SettingsSave, WritesTheAliasBackUnderItsOwnNameAndDropsOtherKeys) {
    TempDir dir;
    write_file(dir / "settings.json", R"({"analysis_model": "old/name", "theme": "dark"})");
    auto loaded = Settings::load(dir / "settings.json");
    ASSERT_TRUE(loaded);
    ASSERT_TRUE(Settings::save(*loaded, dir / "settings.json"));
    auto text = read_file(dir / "settings.json");
    // Loading puts the alias's value into ai_model and the record has no place for theme, so
    // saving a loaded file rewrites it with the five known fields, defaults included.
    EXPECT_TRUE(text.starts_with("{\n  \"ai_model\": \"old/name\",\n  \"stt_model\"")) << text;
    EXPECT_EQ(text.find("analysis_model"), std::string::npos);
    EXPECT_EQ(text.find("theme"), std::string::npos);
}

TEST(SettingsSave, FailuresLeaveTheFileAsItWas) {
    TempDir dir;
    auto path = dir / "settings.json";
    // This text is compact and has one key, unlike what save() writes, so even a rewrite with
    // equal settings would show up in the comparison.
    const std::string before = R"({"language": "de"})";
    write_file(path, before);

    // Three letters fail validation. The missing temporary file afterwards shows that a refused
    // record leaves nothing behind on disk.
    auto invalid = Settings::save(with([](Settings& s) { s.language = "deu"; }), path);
    ASSERT_FALSE(invalid);
    EXPECT_TRUE(std::holds_alternative<Error::Language>(invalid.error().value));
    EXPECT_EQ(read_file(path), before);
    EXPECT_FALSE(std::filesystem::exists(dir / "settings.json.tmp"));

    // A parent that is a file, and a target that is a folder (the rename fails).
    write_file(dir / "plain", "x");
    std::filesystem::create_directory(dir / "taken.json");
    for (auto target : {dir / "plain" / "settings.json", dir / "taken.json"}) {
        SCOPED_TRACE(target.string());
        auto saved = Settings::save(Settings::defaults(), target);
        ASSERT_FALSE(saved);
        ASSERT_TRUE(std::holds_alternative<Error::Io>(saved.error().value)) << saved.error().text();
        EXPECT_TRUE(saved.error().text().starts_with("не удалось прочитать или записать настройки: "));
    }
    EXPECT_TRUE(std::filesystem::is_directory(dir / "taken.json"));
    EXPECT_EQ(read_file(path), before);
}

// Here the error is compared as a whole string, unlike the fragment in LoadCase.
struct ValidateCase {
    Settings settings;
    std::string error;  // the display text; empty when valid
};

// The rows with two faults fix the order of the checks. An empty ai_model is reported before an
// empty warning_text, and a blank stt_model before the bad language "xyz".
TEST(SettingsValidate, ChecksInOrderAndNeverChangesTheRecord) {
    // The inner lambda may capture value by reference because with() calls it before this lambda
    // returns.
    auto language = [](std::string value) { return with([&](Settings& s) { s.language = value; }); };
    // A language is valid if trimming leaves nothing or two lowercase ASCII letters. " e " leaves
    // one letter, and "ру" has two letters that are not ASCII. The message quotes the value
    // untrimmed. The two models and the warning text must not be blank, while a blank storage_dir
    // is accepted.
    const ValidateCase cases[] = {
        {Settings::defaults(), ""},
        {language("en"), ""},
        {language(" en "), ""},
        {language(""), ""},
        {language("\u00A0ru\u3000"), ""},  // Unicode white space is trimmed too
        {language("   "), ""},
        {language("EN"), "язык «EN» — нужен двухбуквенный код вроде ru или en, или пусто"},
        {language("eng"), "язык «eng» — нужен двухбуквенный код вроде ru или en, или пусто"},
        {language(" e "), "язык « e » — нужен двухбуквенный код вроде ru или en, или пусто"},
        {language("é1"), "язык «é1» — нужен двухбуквенный код вроде ru или en, или пусто"},
        {language("ру"), "язык «ру» — нужен двухбуквенный код вроде ru или en, или пусто"},
        {with([](Settings& s) { s.ai_model = "  \t"; }), "поле «модель ИИ» не может быть пустым"},
        {with([](Settings& s) { s.ai_model = ""; s.warning_text = ""; }), "поле «модель ИИ» не может быть пустым"},
        {with([](Settings& s) { s.stt_model = "\n"; s.language = "xyz"; }),
         "поле «модель распознавания» не может быть пустым"},
        {with([](Settings& s) { s.warning_text = "\u2003\u00A0"; }), "поле «текст предупреждения» не может быть пустым"},
        {with([](Settings& s) { s.storage_dir = "   "; }), ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings.language + "|" + c.settings.ai_model + "|" + c.settings.stt_model);
        Settings copy = c.settings;
        auto result = Settings::validate(copy);
        // Trimming serves the check alone; a validate() that stored the trimmed value would turn "
        // en " into "en" and fail here.
        EXPECT_EQ(copy, c.settings);
        if (c.error.empty()) {
            EXPECT_TRUE(result) << result.error().text();
        } else {
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().text(), c.error);
        }
    }
}

TEST(MaskKey, ShowsLongKeysByTheirEndsAndShortOnesAsDots) {
    // Lengths count characters, not bytes. Up to 12 characters turn into as many dots, so the ten
    // Cyrillic letters, 20 bytes in UTF-8, give ten dots. From 13 on, the first eight and last
    // four remain around an ellipsis. Spaces count too, so the last key has 17 characters and its
    // visible tail is "def" plus a space.
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"   ", "•••"},
        {"abcdefghijkl", "••••••••••••"},
        {"abcdefghijklm", "abcdefgh…jklm"},
        {"абвгдежзий", "••••••••••"},
        {"абвгдеёжзийклм", "абвгдеёж…йклм"},
        {" sk-or-v1-abcdef ", " sk-or-v…def "},
    };
    for (const auto& [key, masked] : cases) {
        EXPECT_EQ(settings::mask_key(key), masked) << key;
    }
}

TEST(KeyringEntry, IsFormedOnlyFromAUsableName) {
    auto entry = settings::Keyring::entry("openrouter");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->service, "com.tarvelhudlo.app");
    EXPECT_EQ(entry->account, "openrouter");
    // The length 3 is needed for the second name, because a string built from the bare literal
    // would stop at the zero byte and become the usable name "a". The byte FF cannot occur in
    // UTF-8.
    for (std::string bad : {std::string(), std::string("a\0b", 3), std::string("\xFF")}) {
        auto refused = settings::Keyring::entry(bad);
        ASSERT_FALSE(refused);
        ASSERT_TRUE(std::holds_alternative<Error::Keyring>(refused.error().value));
        EXPECT_TRUE(refused.error().text().starts_with("хранилище ключей ОС: "));
    }
}

}  // namespace
