/*
 * Tests the meeting records, their JSON form, the JSON state files, the cleaning of file names and
 * the store that keeps one folder per meeting. The pure conversions come first, since the store
 * tests rely on them to build and read back meeting.json. Store tests share a fixture with a fresh
 * temporary root and usually compare three things: the returned record, the record parsed from
 * disk and the bytes of the files. Expected dates depend on the fixed time zone installed before
 * any test runs. The last tests cover recovery after an interrupted recording, dates at the edge
 * of the range and concurrent changes.
 */
#include "core/meetings.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "audio/pcm.hpp"
#include "base/text.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using meetings::AudioTrack;
using meetings::Error;
using meetings::Marker;
using meetings::Meeting;
using meetings::Store;
using testing::HasSubstr;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;
using transcript::Speaker;

// Every test runs in a zone three hours east of UTC without daylight saving.
class LocalZone : public testing::Environment {
public:
    void SetUp() override {
        // POSIX counts the offset westward, so "MSK-3" lies three hours east of UTC. Without tzset
        // the C library could go on using a zone it read earlier.
        setenv("TZ", "MSK-3", 1);
        tzset();
    }
};
// The variable exists so that the registration runs during static initialisation, ahead of the
// tests. GoogleTest takes ownership of the environment and deletes it itself.
const auto* const zone = testing::AddGlobalTestEnvironment(new LocalZone);

// A text that doesn't parse is reported as a failure and replaced by a default moment, so the
// caller goes on without checking a result.
datetime::LocalDateTime at(std::string_view text) {
    auto t = datetime::parse_rfc3339(text);
    EXPECT_TRUE(t) << text;
    return t.value_or(datetime::LocalDateTime{});
}

template <class T>
std::string error_text(const std::expected<T, Error>& result) {
    return result ? std::string("(no error)") : result.error().text();
}

// A result that holds a value gives false, and the short circuit keeps error() from being called
// on it.
template <class Variant, class T>
bool fails_with(const std::expected<T, Error>& result) {
    return !result && std::holds_alternative<Variant>(result.error().value);
}

// --- records and meeting.json --------------------------------------------------------------

Meeting sample_meeting() {
    Meeting m;
    m.id = "20250314-093005";
    m.title = "Планёрка";
    m.created_at = at("2025-03-14T09:30:05+03:00");
    // Written in UTC while created_at has the local offset: 07:31 UTC must come out as 10:31+03:00
    // in the expected JSON.
    m.updated_at = at("2025-03-14T07:31:00.250Z");
    m.audio = {AudioTrack{"me.wav", Speaker::me(), 61000}, AudioTrack{"others.wav", Speaker::others(), 60500}};
    m.markers = {Marker{1000, "начало"}, Marker{5000, ""}};
    return m;
}

TEST(MeetingJson, PrettyLayoutByteForByte) {
    const std::string expected = R"({
  "id": "20250314-093005",
  "title": "Планёрка",
  "created_at": "2025-03-14T09:30:05+03:00",
  "updated_at": "2025-03-14T10:31:00.250+03:00",
  "audio": [
    {
      "file": "me.wav",
      "speaker": {
        "kind": "me"
      },
      "duration_ms": 61000
    },
    {
      "file": "others.wav",
      "speaker": {
        "kind": "others"
      },
      "duration_ms": 60500
    }
  ],
  "recording": false,
  "transcribed_at": null,
  "markers": [
    {
      "ms": 1000,
      "text": "начало"
    },
    {
      "ms": 5000,
      "text": ""
    }
  ]
})";
    // Fixes the key order, the two-space indent and the missing final newline. A change to any of
    // them alters the files already on disk, so it must be a deliberate one.
    EXPECT_EQ(strict_json::pretty(meetings::to_json(sample_meeting())), expected);
    auto back = meetings::parse_meeting(expected);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, sample_meeting());

    // Covers what the sample lacks: empty lists stay as [] rather than vanish, recording is true,
    // and a set transcribed_at keeps its six fraction digits.
    Meeting bare = sample_meeting();
    bare.audio.clear();
    bare.markers.clear();
    bare.recording = true;
    bare.transcribed_at = at("2025-03-14T10:00:00.123456+03:00");
    EXPECT_EQ(strict_json::compact(meetings::to_json(bare)),
              R"({"id":"20250314-093005","title":"Планёрка","created_at":"2025-03-14T09:30:05+03:00",)"
              R"("updated_at":"2025-03-14T10:31:00.250+03:00","audio":[],"recording":true,)"
              R"("transcribed_at":"2025-03-14T10:00:00.123456+03:00","markers":[]})");
}

TEST(MeetingJson, DetailNestsTheMeeting) {
    Meeting m = sample_meeting();
    m.audio.clear();
    m.markers.clear();
    // The voices value is only a flag for the client; the note is carried as text, with its
    // newline escaped.
    const std::string compact = strict_json::compact(meetings::to_json(meetings::MeetingDetail{m, "## A\n", true}));
    EXPECT_EQ(compact, R"({"meeting":)" + strict_json::compact(meetings::to_json(m)) + R"(,"note":"## A\n","voices":true})");
}

TEST(MeetingJson, OptionalKeysTakeDefaultsAndGainTheirKeysOnWrite) {
    // The keys recording, transcribed_at and markers are left out and an unknown key is added. The
    // unknown key is ignored on reading and gone after writing, while the three absent ones are
    // written with their defaults.
    auto m = meetings::parse_meeting(R"({"id": "1", "title": "t", "created_at": "2025-03-14T07:05:07Z",
        "updated_at": "2025-03-14T07:05:07.123456789Z", "audio": [], "unknown": {"deep": [null]}})");
    ASSERT_TRUE(m) << m.error().message;
    EXPECT_FALSE(m->recording);
    EXPECT_FALSE(m->transcribed_at);
    EXPECT_TRUE(m->markers.empty());
    EXPECT_EQ(strict_json::compact(meetings::to_json(*m)),
              R"({"id":"1","title":"t","created_at":"2025-03-14T10:05:07+03:00",)"
              R"("updated_at":"2025-03-14T10:05:07.123456789+03:00","audio":[],"recording":false,)"
              R"("transcribed_at":null,"markers":[]})");

    // An explicit null is accepted for transcribed_at, though not for recording, as a later test
    // shows. The second marker has the largest 64-bit unsigned value, which would be changed by a
    // detour through a signed integer or a double.
    auto nulled = meetings::parse_meeting(R"({"id": "1", "title": "t", "created_at": "2025-03-14T07:05:07Z",
        "updated_at": "2025-03-14T07:05:07Z", "audio": [], "transcribed_at": null,
        "markers": [{"ms": 7}, {"text": "x", "ms": 18446744073709551615}]})");
    ASSERT_TRUE(nulled) << nulled.error().message;
    EXPECT_FALSE(nulled->transcribed_at);
    EXPECT_EQ(nulled->markers, (std::vector<Marker>{{7, ""}, {18446744073709551615u, "x"}}));
}

TEST(MeetingJson, FractionDigitsFollowTheSubSecondPart) {
    Meeting m = sample_meeting();
    // The fraction is written with 0, 3, 6 or 9 digits, the shortest of these that loses nothing:
    // .100000001 needs nine. The last case has a foreign offset: 12:05:07+05:00 is 07:05:07 UTC,
    // thus 10:05:07 here.
    const std::pair<const char*, const char*> cases[] = {
        {"2025-03-14T07:05:07.000Z", "2025-03-14T10:05:07+03:00"},
        {"2025-03-14T07:05:07.123Z", "2025-03-14T10:05:07.123+03:00"},
        {"2025-03-14T07:05:07.123456Z", "2025-03-14T10:05:07.123456+03:00"},
        {"2025-03-14T07:05:07.100000001Z", "2025-03-14T10:05:07.100000001+03:00"},
        {"2025-03-14T12:05:07+05:00", "2025-03-14T10:05:07+03:00"},
    };
    for (auto [in, out] : cases) {
        m.created_at = at(in);
        EXPECT_EQ(meetings::to_json(m)["created_at"], out) << in;
    }
}

TEST(MeetingJson, InvalidMeetingsFailNamingTheRecordOrKey) {
    // Holds the required keys except audio, so a case can leave audio out, spoil it, or repeat a
    // key such as title.
    const std::string head = R"("id": "1", "title": "t", "created_at": "2025-03-14T07:05:07Z", "updated_at": "2025-03-14T07:05:07Z")";
    auto meeting = [&](std::string rest) { return "{" + head + ", " + rest + "}"; };
    // Each text pairs with a part of the message that must name the record, key or type at fault.
    // Some refusals are easy to lose in a change: 1e3 is no valid ms although it equals 1000, a
    // null text is not an absent text, key names are case-sensitive, and anything after the
    // closing brace fails.
    const std::pair<std::string, std::string> cases[] = {
        {"[]", "struct Meeting"},
        {"{" + head + "}", "missing field `audio`"},
        {meeting(R"("audio": [], "title": "again")"), "title"},
        {meeting(R"("audio": {})"), "invalid type: map"},
        {meeting(R"("audio": [1])"), "struct AudioTrack"},
        {meeting(R"("audio": [{"file": "a", "speaker": {"kind": "me"}}])"), "missing field `duration_ms`"},
        {meeting(R"("audio": [{"file": "a", "speaker": {"kind": "voice"}, "duration_ms": 0}])"), "Speaker::Voice"},
        {meeting(R"("audio": [{"file": "a", "speaker": {"kind": "me"}, "duration_ms": -5}])"), "u64"},
        {meeting(R"("audio": [], "recording": null)"), "invalid type: null"},
        {meeting(R"("audio": [], "transcribed_at": "yesterday")"), "transcribed_at"},
        {meeting(R"("audio": [], "transcribed_at": "2025-03-14T07:05:07")"), "line 1"},
        {meeting(R"("audio": [], "markers": [{"text": "x"}])"), "missing field `ms`"},
        {meeting(R"("audio": [], "markers": [{"ms": -1}])"), "u64"},
        {meeting(R"("audio": [], "markers": [{"ms": 1.5}])"), "floating point `1.5`"},
        {meeting(R"("audio": [], "markers": [{"ms": 1e3}])"), "u64"},
        {meeting(R"("audio": [], "markers": [{"ms": 1, "text": null}])"), "invalid type: null"},
        {meeting(R"("audio": [], "markers": ["x"])"), "struct Marker"},
        {meeting(R"("audio": []} {)"), "line 1"},
        {R"({"ID": "1", "title": "t", "created_at": "2025-03-14T07:05:07Z", "updated_at": "2025-03-14T07:05:07Z", "audio": []})",
         "missing field `id`"},
    };
    for (const auto& [text, part] : cases) {
        auto m = meetings::parse_meeting(text);
        ASSERT_FALSE(m) << text;
        EXPECT_THAT(m.error().message, HasSubstr(part)) << text;
    }
    // The date's failure keeps the key's position.
    auto m = meetings::parse_meeting("{\n" + head + R"(, "audio": [], "transcribed_at": "x"})");
    ASSERT_FALSE(m);
    EXPECT_THAT(m.error().message, HasSubstr("line 2"));
}

TEST(MeetingJson, MarkerListArgument) {
    auto list = strict_json::parse(R"([{"ms": 3, "text": "b"}, {"ms": 1}])");
    ASSERT_TRUE(list);
    auto markers = meetings::markers_from_json(*list);
    ASSERT_TRUE(markers) << markers.error().message;
    // The order given is kept, 3 before 1. Sorting belongs to the store's marker calls and not to
    // this conversion.
    EXPECT_EQ(*markers, (std::vector<Marker>{{3, "b"}, {1, ""}}));
    auto object = strict_json::parse(R"({"ms": 3})");
    EXPECT_FALSE(meetings::markers_from_json(*object));
}

TEST(MeetingRecord, DurationIsTheLongestTrack) {
    Meeting m;
    EXPECT_EQ(m.duration_ms(), 0u);
    // The tracks run side by side, so the result is the maximum, 1200, and not the sum of 2000. A
    // meeting without tracks gives 0.
    m.audio = {{"a", Speaker::me(), 0}, {"b", Speaker::others(), 1200}, {"c", Speaker::unknown(), 800}};
    EXPECT_EQ(m.duration_ms(), 1200u);
}

TEST(MeetingError, Texts) {
    EXPECT_EQ((Error{Error::NotFound{"42"}}).text(), "встреча «42» не найдена");
    EXPECT_EQ((Error{Error::EmptyTitle{}}).text(), "название не может быть пустым");
    // The last part is the system's own description of the errno value, here the one for a full
    // disk.
    EXPECT_EQ((Error{Error::Io{files::from_errno(ENOSPC)}}).text(), "файл встречи: No space left on device");
    EXPECT_EQ((Error{Error::Json{"EOF while parsing at line 3 column 1"}}).text(),
              "файл встречи повреждён: EOF while parsing at line 3 column 1");
}

// --- JSON state files ----------------------------------------------------------------------

TEST(WriteJson, PrettyWithoutFinalNewlineReplacingTheTargetWhole) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_file(target, "old");
    // An ordered_json keeps the order of insertion, so "b" must be written before "a". The plain
    // json type would sort the keys.
    ASSERT_TRUE(meetings::write_json(target, nlohmann::ordered_json{{"b", 1}, {"a", nlohmann::ordered_json::array()}}));
    EXPECT_EQ(read_file(target), "{\n  \"b\": 1,\n  \"a\": []\n}");
    // The text goes to a temporary file that is renamed over the target; after success no
    // temporary name may be left.
    EXPECT_FALSE(fs::exists(dir / "state.json.tmp"));

    auto back = meetings::read_json(target);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->kind, strict_json::Kind::Object);
}

TEST(WriteJson, FailuresLeaveTheTargetUnchanged) {
    TempDir dir;
    const fs::path target = dir / "state.json";
    write_file(target, "old");
    // This stops the write at its first step, before the target is involved. The second half of
    // the test lets the temporary file be written and stops the rename instead.
    fs::create_directory(dir / "state.json.tmp");  // the temporary file can't be made
    auto w = meetings::write_json(target, nlohmann::ordered_json{{"a", 1}});
    EXPECT_TRUE(fails_with<Error::Io>(w));
    EXPECT_EQ(read_file(target), "old");

    fs::create_directory(dir / "folder.json");  // the rename can't replace a folder
    EXPECT_TRUE(fails_with<Error::Io>(meetings::write_json(dir / "folder.json", nlohmann::ordered_json{{"a", 1}})));
    EXPECT_TRUE(fs::is_directory(dir / "folder.json"));
}

TEST(ReadJson, IoForUnreadableJsonForUnparsable) {
    TempDir dir;
    EXPECT_TRUE(fails_with<Error::Io>(meetings::read_json(dir / "missing.json")));
    // The byte E9 followed by a quote is not valid UTF-8, so the failure counts as unreadable text
    // (Io) and not as damaged JSON.
    write_file(dir / "latin1.json", "{\"a\": \"\xE9\"}");
    EXPECT_TRUE(fails_with<Error::Io>(meetings::read_json(dir / "latin1.json")));
    write_file(dir / "cut.json", "{\"a\": [1,");
    auto cut = meetings::read_json(dir / "cut.json");
    ASSERT_TRUE(fails_with<Error::Json>(cut));
    EXPECT_THAT(cut.error().text(), HasSubstr("файл встречи повреждён: "));
    // A second value after the first is an error, whereas the white space around a single value in
    // the next case is accepted.
    write_file(dir / "two.json", "{} {}");
    EXPECT_TRUE(fails_with<Error::Json>(meetings::read_json(dir / "two.json")));
    write_file(dir / "spaces.json", " {} \n\t");
    EXPECT_TRUE(meetings::read_json(dir / "spaces.json"));
}

// --- file names ----------------------------------------------------------------------------

TEST(SanitizeFileName, ReplacesTrimsAndFallsBack) {
    // Forbidden and control characters each turn into one underscore, spaces and dots are trimmed
    // at both ends, and a name with nothing left becomes "audio". The literal with length 5 holds
    // t, NUL, x and two control bytes, giving "t_x__". U+0085 and U+009F are control characters as
    // well, while the no-break space U+00A0 is not and stays.
    const std::pair<std::string, std::string> cases[] = {
        {"Звонок: итоги?.m4a", "Звонок_ итоги_.m4a"},
        {" .hidden.", "hidden"},
        {"...", "audio"},
        {" . ", "audio"},
        {"", "audio"},
        {"a<b>c:d/e\\f|g?h*i\"j", "a_b_c_d_e_f_g_h_i_j"},
        {std::string("t\0x\x1F\x7F", 5), "t_x__"},
        {"a\u0085b\u009Fc\u00A0d", "a_b_c\u00A0d"},
        {"_file-1 (2).wav", "_file-1 (2).wav"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(meetings::sanitize_file_name(in), out) << in;
}

// --- the store -----------------------------------------------------------------------------

class StoreTest : public testing::Test {
protected:
    // The order of these three members matters: root is built from tmp and store from root. The
    // library folder itself isn't made here, so a test can see whether the store makes it.
    TempDir tmp;
    fs::path root = tmp / "library";
    Store store{root};

    Meeting create(std::string_view title = "Встреча", std::string_view when = "2025-03-14T09:30:05+03:00") {
        auto m = store.create(title, at(when));
        EXPECT_TRUE(m) << error_text(m);
        // On failure an empty record is returned after the report, since a function with a return
        // value can't use the ASSERT macros.
        return m.value_or(Meeting{});
    }
    fs::path folder(const Meeting& m) const { return root / m.id; }
    // Reads the file directly and not through the store, so a test can compare what a call
    // returned with what is really on disk.
    Meeting stored(const Meeting& m) const {
        auto read = meetings::parse_meeting(read_file(folder(m) / "meeting.json"));
        EXPECT_TRUE(read);
        return read.value_or(Meeting{});
    }
    // An updated_at far in the past, so that a change shows.
    void age(const Meeting& m) {
        // Starts from the stored record, so changes made since m was returned are kept. Writing
        // the file directly matters: a change through the store would set updated_at to the
        // present again.
        Meeting old = stored(m);
        old.updated_at = at("2000-01-01T00:00:00Z");
        ASSERT_TRUE(meetings::write_json(folder(m) / "meeting.json", meetings::to_json(old)));
    }
};

TEST_F(StoreTest, OpeningTouchesNothingAndAMissingRootListsEmpty) {
    EXPECT_FALSE(fs::exists(root));
    auto listed = store.list();
    ASSERT_TRUE(listed) << error_text(listed);
    EXPECT_TRUE(listed->empty());
    // Checked again after the listing, because listing a missing library must not create it.
    EXPECT_FALSE(fs::exists(root));
}

TEST_F(StoreTest, CreateMakesTheLayout) {
    Meeting m = create("  Планёрка \n");
    EXPECT_EQ(m.id, "20250314-093005");
    EXPECT_EQ(m.title, "Планёрка");
    EXPECT_EQ(m.created_at, at("2025-03-14T09:30:05+03:00"));
    EXPECT_EQ(m.updated_at, m.created_at);
    EXPECT_TRUE(m.audio.empty() && m.markers.empty() && !m.recording && !m.transcribed_at);
    EXPECT_TRUE(fs::is_directory(folder(m) / "audio"));
    EXPECT_EQ(read_file(folder(m) / "note.md"), "");
    const std::string json = read_file(folder(m) / "meeting.json");
    EXPECT_EQ(json, strict_json::pretty(meetings::to_json(m)));
    EXPECT_TRUE(json.ends_with("]\n}"));
    EXPECT_FALSE(fs::exists(folder(m) / "meeting.json.tmp"));
    EXPECT_EQ(stored(m), m);
    // Only the owner's bits are compared, as the rights of group and others depend on the umask of
    // the process.
    EXPECT_EQ(fs::status(folder(m)).permissions() & fs::perms::owner_all, fs::perms::owner_all);
}

TEST_F(StoreTest, IdsCountUpOnClashesWithAnyEntry) {
    EXPECT_EQ(create().id, "20250314-093005");
    EXPECT_EQ(create().id, "20250314-093005-2");
    EXPECT_EQ(create().id, "20250314-093005-3");

    // A plain file occupies the name as much as a folder does. The suffix starts at 2, so the
    // first clash gives "-2".
    write_file(root / "20250314-093006", "stray file");
    EXPECT_EQ(create("x", "2025-03-14T09:30:06+03:00").id, "20250314-093006-2");
    fs::create_directory(root / "20250314-093007");
    EXPECT_EQ(create("x", "2025-03-14T09:30:07+03:00").id, "20250314-093007-2");
    // The id is the local reading of the moment.
    EXPECT_EQ(create("x", "2025-03-14T23:59:59Z").id, "20250315-025959");
}

TEST_F(StoreTest, BlankTitlesAreRefusedBeforeAnythingIsTouched) {
    // U+3000 is the ideographic space: a title counts as blank by Unicode white space and not just
    // by ASCII. As the root still doesn't exist afterwards, the title is checked before any folder
    // is made.
    EXPECT_TRUE(fails_with<Error::EmptyTitle>(store.create(" \t\u3000\n", at("2025-03-14T09:30:05Z"))));
    EXPECT_FALSE(fs::exists(root));

    Meeting m = create();
    const std::string before = read_file(folder(m) / "meeting.json");
    auto r = store.rename(m.id, "   ");
    EXPECT_TRUE(fails_with<Error::EmptyTitle>(r));
    EXPECT_EQ(error_text(r), "название не может быть пустым");
    EXPECT_EQ(read_file(folder(m) / "meeting.json"), before);
}

TEST_F(StoreTest, MalformedOrMissingIdsAreNotFound) {
    Meeting m = create();
    fs::create_directories(root / "20250314-000000");  // well formed, no meeting.json
    fs::create_directories(root / "x");
    // The file exists, so only the form of the name "x" can make the store refuse it.
    write_file(root / "x" / "meeting.json", "{}");
    // The list mixes ids of a bad form with one that is well formed but has no meeting behind it;
    // callers get the same error for both. The last one is a real id with a NUL added: a system
    // call would stop at the NUL and open the existing folder, so the id must be refused before it
    // becomes part of a path.
    for (std::string id : {std::string(""), std::string(33, '1'), std::string("abc"), std::string("2025/../x"),
                           std::string("20250314-000000"), std::string(".."), std::string("x"), m.id + '\0'}) {
        auto d = store.dir(id);
        ASSERT_TRUE(fails_with<Error::NotFound>(d)) << id;
        EXPECT_EQ(d.error().text(), "встреча «" + id + "» не найдена");
        EXPECT_TRUE(fails_with<Error::NotFound>(store.get(id))) << id;
        EXPECT_TRUE(fails_with<Error::NotFound>(store.rename(id, "t"))) << id;
        EXPECT_TRUE(fails_with<Error::NotFound>(store.delete_meeting(id))) << id;
    }
    auto d = store.dir(m.id);
    ASSERT_TRUE(d);
    EXPECT_EQ(*d, root / m.id);
    EXPECT_TRUE(store.dir(std::string(32, '9')).error().text().find(std::string(32, '9')) != std::string::npos);
}

TEST_F(StoreTest, GetGivesMeetingNoteAndVoices) {
    Meeting m = create();
    // A missing note is read as an empty one and is no error, in contrast to a note that exists
    // but can't be read.
    fs::remove(folder(m) / "note.md");
    auto d = store.get(m.id);
    ASSERT_TRUE(d) << error_text(d);
    EXPECT_EQ(d->meeting, m);
    EXPECT_EQ(d->note, "");
    EXPECT_FALSE(d->voices);

    ASSERT_TRUE(store.save_note(m.id, "  my note\r\n"));
    // Even an empty set of voices turns the flag on, so it tells whether voices were saved and not
    // whether there are any.
    ASSERT_TRUE(store.save_voices(m.id, speakers::Voices{}));
    d = store.get(m.id);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->note, "  my note\r\n");
    EXPECT_TRUE(d->voices);
}

TEST_F(StoreTest, AnUnreadableNoteIsAnErrorAndIsNeverOverwritten) {
    Meeting m = create();
    // The byte E9 before the newline is not valid UTF-8. Both section calls must read the note
    // before they change it, and treating the failure as an empty note would wipe out the user's
    // text.
    const std::string latin1 = "## Итоги\nCaf\xE9\n";
    write_file(folder(m) / "note.md", latin1);
    const std::string meeting_json = read_file(folder(m) / "meeting.json");

    EXPECT_TRUE(fails_with<Error::Io>(store.get(m.id)));
    EXPECT_TRUE(fails_with<Error::Io>(store.upsert_section(m.id, "Конспект", "## Конспект\nx")));
    EXPECT_TRUE(fails_with<Error::Io>(store.remove_section(m.id, "Итоги")));
    EXPECT_EQ(read_file(folder(m) / "note.md"), latin1);
    EXPECT_EQ(read_file(folder(m) / "meeting.json"), meeting_json);

    fs::remove(folder(m) / "note.md");
    // Only a missing note counts as empty. Any other failure to read has to surface as Io, for the
    // section calls too.
    fs::create_directory(folder(m) / "note.md");  // exists, can't be read
    EXPECT_TRUE(fails_with<Error::Io>(store.get(m.id)));
    EXPECT_TRUE(fails_with<Error::Io>(store.upsert_section(m.id, "A", "## A")));
}

TEST_F(StoreTest, ListSkipsDamagedEntriesAndSortsNewestFirst) {
    Meeting a = create("A", "2025-03-14T10:00:00+03:00");
    Meeting b = create("B", "2025-03-14T11:00:00+03:00");
    Meeting c = create("C", "2025-03-14T08:00:00Z");  // 11:00 local, same instant as B
    // B and C have the same moment, so C received the suffix "-2" and its id compares greater. The
    // expected list puts it before B: a tie in time is settled by the id, again in descending
    // order.
    ASSERT_GT(c.id, b.id);

    Meeting cut = create("cut", "2025-03-14T12:00:00+03:00");
    const std::string full = read_file(folder(cut) / "meeting.json");
    // Half of the JSON no longer parses. One damaged meeting must not make the whole listing fail.
    write_file(folder(cut) / "meeting.json", full.substr(0, full.size() / 2));
    write_file(root / "20250101-000000", "loose file");
    fs::create_directories(root / "20250101-000001");
    fs::create_directories(root / "Archive");  // no id: no operation could open it
    fs::copy_file(folder(a) / "meeting.json", root / "Archive" / "meeting.json");

    auto listed = store.list();
    ASSERT_TRUE(listed) << error_text(listed);
    std::vector<std::string> ids;
    for (const Meeting& m : *listed) ids.push_back(m.id);
    EXPECT_EQ(ids, (std::vector<std::string>{c.id, b.id, a.id}));
}

TEST_F(StoreTest, ACopiedFolderIsKnownByItsFolderName) {
    Meeting a = create();
    // The copied meeting.json still contains the id of the original. The store has to go by the
    // folder name, or both entries would have one id and a change to the copy would land in the
    // original.
    fs::copy(folder(a), root / "20250314-093005-7", fs::copy_options::recursive);
    auto listed = store.list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    // Both have the same created_at, so the greater id comes first.
    EXPECT_EQ((*listed)[0].id, "20250314-093005-7");
    auto renamed = store.rename("20250314-093005-7", "copy");
    ASSERT_TRUE(renamed);
    EXPECT_EQ(renamed->id, "20250314-093005-7");
    EXPECT_EQ(stored(a).title, "Встреча");
}

TEST_F(StoreTest, ChangesSetUpdatedAtAndReturnWhatWasWritten) {
    Meeting m = create();
    // Taken before the steps; the check below allows equality because the clock may not have
    // advanced between the two readings.
    const auto t0 = datetime::now();
    // Wraps calls with different arguments in one signature, so a single loop can apply the same
    // checks to all of them.
    struct Step {
        const char* name;
        std::function<std::expected<Meeting, Error>()> run;
    };
    const std::vector<AudioTrack> tracks = {{"me.wav", Speaker::me(), 0}, {"others.wav", Speaker::others(), 0}};
    const Step steps[] = {
        {"rename", [&] { return store.rename(m.id, " Новое "); }},
        {"save_note", [&] { return store.save_note(m.id, "text"); }},
        {"add_marker", [&] { return store.add_marker(m.id, Marker{5, " x "}); }},
        {"set_markers", [&] { return store.set_markers(m.id, {Marker{9, "y"}}); }},
        {"set_recording", [&] { return store.set_recording(m.id, true, tracks); }},
        {"mark_transcribed", [&] { return store.mark_transcribed(m.id, at("2025-03-15T00:00:00Z")); }},
    };
    for (const Step& step : steps) {
        // Set back before each step, since otherwise a step that forgot to update the time could
        // pass on the value left by the one before.
        age(m);
        auto r = step.run();
        ASSERT_TRUE(r) << step.name << ": " << error_text(r);
        EXPECT_GE(r->updated_at, t0) << step.name;
        EXPECT_EQ(stored(m), *r) << step.name;
        EXPECT_EQ(read_file(folder(m) / "meeting.json"), strict_json::pretty(meetings::to_json(*r))) << step.name;
    }
    // The steps build on each other: set_markers replaces the marker that add_marker put in, so
    // only the one at 9 remains, while the title from the first step survives the rest.
    Meeting last = stored(m);
    EXPECT_EQ(last.title, "Новое");
    EXPECT_EQ(last.markers, (std::vector<Marker>{{9, "y"}}));
    EXPECT_TRUE(last.recording);
    EXPECT_EQ(last.audio, tracks);
    // Midnight UTC and 03:00+03:00 are one instant, and the comparison must treat them as equal.
    EXPECT_EQ(last.transcribed_at, at("2025-03-15T03:00:00+03:00"));
    EXPECT_EQ(last.created_at, m.created_at);
    EXPECT_EQ(read_file(folder(m) / "note.md"), "text");
    EXPECT_TRUE(fs::exists(folder(m)));  // the folder keeps its name
}

TEST_F(StoreTest, MarkersAreSortedStablyAndCleanedBySetMarkers) {
    Meeting m = create();
    ASSERT_TRUE(store.add_marker(m.id, Marker{5000, "b"}));
    ASSERT_TRUE(store.add_marker(m.id, Marker{3000, "a"}));
    // add_marker keeps the text as given, including its spaces, and places the marker after an
    // existing one of the same time.
    auto added = store.add_marker(m.id, Marker{5000, "  c  "});
    ASSERT_TRUE(added);
    EXPECT_EQ(added->markers, (std::vector<Marker>{{3000, "a"}, {5000, "b"}, {5000, "  c  "}}));

    // The text alternates one-byte and two-byte letters: 250 characters in 375 bytes. Cutting it
    // to 200 characters gives 300 bytes, so a limit counted in bytes would yield another result
    // and could split a letter.
    std::string long_text;
    for (int i = 0; i < 250; ++i) long_text += i % 2 ? "я" : "z";
    // The times 70, 10, 70, 10 come out as 10, 10, 70, 70, with equal times in the order given.
    // Trimming removes the no-break space too, which leaves the last text empty, but its marker is
    // kept.
    auto set = store.set_markers(m.id, {Marker{70, "  итог  "}, Marker{10, long_text}, Marker{70, "second"},
                                        Marker{10, "\u00A0\t"}});
    ASSERT_TRUE(set) << error_text(set);
    ASSERT_EQ(set->markers.size(), 4u);
    EXPECT_EQ(set->markers[0].ms, 10u);
    EXPECT_EQ(text::count_scalars(set->markers[0].text), 200u);
    EXPECT_EQ(set->markers[0].text, long_text.substr(0, 300));  // 100 × "z" + 100 × "я"
    EXPECT_EQ(set->markers[1], (Marker{10, ""}));
    EXPECT_EQ(set->markers[2], (Marker{70, "итог"}));
    EXPECT_EQ(set->markers[3], (Marker{70, "second"}));
}

TEST_F(StoreTest, NoteWritesGoThroughARename) {
    Meeting m = create();
    const fs::path note = folder(m) / "note.md";
    ASSERT_TRUE(store.save_note(m.id, "first"));
    // A second name of the old file keeps the old text: the note was replaced, not rewritten
    // in place, so a crash or a full disk midway can't leave half a note.
    const fs::path old_link = tmp / "old-note";
    for (int step = 0; step < 3; ++step) {
        // Each write gives the note a new file, so the link is made afresh to hold on to the one
        // that is current before the next step.
        fs::remove(old_link);
        fs::create_hard_link(note, old_link);
        const std::string before = read_file(note);
        bool ok = step == 0   ? store.save_note(m.id, "second").has_value()
                  : step == 1 ? store.upsert_section(m.id, "A", "## A\nx").has_value()
                              : store.remove_section(m.id, "A").has_value();
        ASSERT_TRUE(ok) << step;
        EXPECT_EQ(read_file(old_link), before) << step;
        EXPECT_FALSE(fs::exists(folder(m) / "note.md.tmp")) << step;
    }
    // save_note stored "second" without a newline; the final one comes from the section calls,
    // which put the note in its normal form.
    EXPECT_EQ(read_file(note), "second\n");

    // When the new note can't be written the old one stays whole and meeting.json unchanged.
    fs::create_directory(folder(m) / "note.md.tmp");
    const std::string meeting_json = read_file(folder(m) / "meeting.json");
    EXPECT_TRUE(fails_with<Error::Io>(store.save_note(m.id, "third")));
    EXPECT_TRUE(fails_with<Error::Io>(store.upsert_section(m.id, "B", "## B")));
    EXPECT_EQ(read_file(note), "second\n");
    EXPECT_EQ(read_file(folder(m) / "meeting.json"), meeting_json);
}

TEST_F(StoreTest, SectionsAreUpsertedAndRemovedInNormalForm) {
    Meeting m = create();
    fs::remove(folder(m) / "note.md");
    age(m);
    // The note is missing at this point, so the section becomes the whole note. Its trailing blank
    // lines shrink to one final newline.
    auto first = store.upsert_section(m.id, "Расшифровка", "## Расшифровка\n\nтекст\n\n");
    ASSERT_TRUE(first) << error_text(first);
    EXPECT_EQ(*first, "## Расшифровка\n\nтекст\n");
    EXPECT_EQ(read_file(folder(m) / "note.md"), *first);
    EXPECT_GT(stored(m).updated_at, at("2000-01-01T00:00:00Z"));

    // The saved note has three Windows line ends in a row. The next upsert turns them into plain
    // newlines and a single blank line between the parts, appends the new section at the end, and
    // leaves the user's own text before the first heading in place.
    ASSERT_TRUE(store.save_note(m.id, "мои заметки\r\n\r\n\r\n" + *first));
    auto second = store.upsert_section(m.id, "Конспект", "## Конспект\n- пункт");
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, "мои заметки\n\n## Расшифровка\n\nтекст\n\n## Конспект\n- пункт\n");
    auto removed = store.remove_section(m.id, "Расшифровка");
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, "мои заметки\n\n## Конспект\n- пункт\n");
    EXPECT_EQ(read_file(folder(m) / "note.md"), *removed);
    EXPECT_TRUE(fails_with<Error::NotFound>(store.upsert_section("1", "A", "## A")));
}

TEST_F(StoreTest, DeleteRemovesTheWholeFolder) {
    Meeting m = create();
    // Puts content in a subfolder, so that removing an empty folder would not be enough.
    write_file(folder(m) / "audio" / "me.wav", "RIFF");
    ASSERT_TRUE(store.delete_meeting(m.id));
    EXPECT_FALSE(fs::exists(folder(m)));
    EXPECT_TRUE(fails_with<Error::NotFound>(store.get(m.id)));
}

TEST_F(StoreTest, AudioPathChecksTheNameFirst) {
    Meeting m = create();
    // The path is given although no such file exists yet: only the meeting and the form of the
    // name are checked.
    auto p = store.audio_path(m.id, "me.wav");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, folder(m) / "audio" / "me.wav");
    // The last name has 11 bytes with a NUL after "me.wav"; as a C string it would pass for the
    // plain file name.
    for (std::string name : {std::string(""), std::string("."), std::string(".."), std::string("a/b"),
                             std::string("a\\b"), std::string("me.wav\0.txt", 11)}) {
        auto bad = store.audio_path(m.id, name);
        ASSERT_TRUE(fails_with<Error::NotFound>(bad)) << name;
        EXPECT_EQ(bad.error().text(), "встреча «" + name + "» не найдена");
        // With both the meeting and the name wrong, the error names the file, which shows that the
        // name is checked before the meeting is looked up.
        EXPECT_EQ(store.audio_path("nope", name).error().text(), "встреча «" + name + "» не найдена");
    }
    EXPECT_EQ(store.audio_path("nope", "me.wav").error().text(), "встреча «nope» не найдена");
}

TEST_F(StoreTest, AttachCopiesTheFileUnderASafeName) {
    Meeting m = create();
    const fs::path sources = tmp / "sources";
    fs::create_directories(sources);
    const std::pair<std::string, std::string> cases[] = {
        {"Звонок: итоги?.m4a", "Звонок_ итоги_.m4a"},
        {" .hidden.", "hidden"},
        {"...", "audio"},
    };
    std::vector<AudioTrack> expected;
    std::uint64_t duration = 100;
    for (const auto& [source_name, stored_name] : cases) {
        write_file(sources / source_name, "bytes of " + source_name);
        auto r = store.attach_audio_file(m.id, sources / source_name, duration);
        ASSERT_TRUE(r) << source_name << ": " << error_text(r);
        // The value just passed to the call is recorded first and then raised, so the tracks have
        // the durations 100, 101 and 102 and can't be mixed up unnoticed.
        expected.push_back({stored_name, Speaker::unknown(), duration++});
        EXPECT_EQ(r->audio, expected);
        EXPECT_EQ(read_file(folder(m) / "audio" / stored_name), "bytes of " + source_name);
    }
    EXPECT_EQ(stored(m).audio, expected);

    // A second file of a name already in audio/ neither replaces the first nor is named twice.
    write_file(sources / " .hidden.", "other bytes");
    EXPECT_TRUE(fails_with<Error::Io>(store.attach_audio_file(m.id, sources / " .hidden.", 5)));
    EXPECT_EQ(read_file(folder(m) / "audio" / "hidden"), "bytes of  .hidden.");
    EXPECT_EQ(stored(m).audio, expected);

    EXPECT_TRUE(fails_with<Error::Io>(store.attach_audio_file(m.id, sources / "missing.wav", 1)));
    // A NUL byte would cut the path short: "hidden\0.wav" must not read the file "hidden".
    write_file(sources / "hidden", "not this one");
    auto cut = store.attach_audio_file(m.id, fs::path(sources.string() + std::string("/hidden\0.wav", 12)), 1);
    EXPECT_TRUE(fails_with<Error::Io>(cut));
    EXPECT_THAT(error_text(cut), HasSubstr("нулевой байт"));
    EXPECT_TRUE(fails_with<Error::NotFound>(store.attach_audio_file("1", sources / "Звонок: итоги?.m4a", 1)));
    // The list still equals the one before the refusals: a track may be recorded only after its
    // file has been copied.
    EXPECT_EQ(stored(m).audio, expected);
}

TEST_F(StoreTest, VoicesRoundTripAndFailures) {
    Meeting m = create();
    // Missing voices are an Io error, unlike a missing note, which reads as empty.
    auto missing = store.load_voices(m.id);
    EXPECT_TRUE(fails_with<Error::Io>(missing));
    const speakers::Voices voices{{speakers::Stored{0, 900, Speaker::others(), "да", speakers::encode(std::vector<float>{0.5f})}}};
    const std::string before = read_file(folder(m) / "meeting.json");
    ASSERT_TRUE(store.save_voices(m.id, voices));
    EXPECT_EQ(read_file(folder(m) / "voices.json"), strict_json::pretty(speakers::to_json(voices)));
    // Saving voices leaves meeting.json alone, so updated_at doesn't change either.
    EXPECT_EQ(read_file(folder(m) / "meeting.json"), before);
    EXPECT_FALSE(fs::exists(folder(m) / "voices.json.tmp"));
    auto loaded = store.load_voices(m.id);
    ASSERT_TRUE(loaded) << error_text(loaded);
    EXPECT_EQ(*loaded, voices);

    // This is valid JSON with an incomplete record. It is reported as Json, like damaged text, and
    // the message names the absent key.
    write_file(folder(m) / "voices.json", R"({"segments": [{"start_ms": 0}]})");
    auto broken = store.load_voices(m.id);
    ASSERT_TRUE(fails_with<Error::Json>(broken));
    EXPECT_THAT(broken.error().text(), HasSubstr("missing field `end_ms`"));
    EXPECT_TRUE(fails_with<Error::NotFound>(store.save_voices("1", voices)));
}

TEST_F(StoreTest, RecoverInterruptedClearsOnlyRecordingMeetings) {
    Meeting a = create("a", "2025-03-14T10:00:00+03:00");
    Meeting b = create("b", "2025-03-14T11:00:00+03:00");
    Meeting c = create("c", "2025-03-14T12:00:00+03:00");
    const std::vector<AudioTrack> tracks = {{"me.wav", Speaker::me(), 0}, {"others.wav", Speaker::others(), 0}};
    ASSERT_TRUE(store.set_recording(a.id, true, tracks));
    ASSERT_TRUE(store.set_recording(c.id, true, tracks));
    // This must follow set_recording, which would otherwise set the time to the present again. The
    // snapshot of b comes after it for the same reason: it has to hold the bytes that recovery
    // finds.
    for (const Meeting& m : {a, b, c}) age(m);
    const std::string untouched = read_file(folder(b) / "meeting.json");

    auto repaired = store.recover_interrupted();
    ASSERT_TRUE(repaired) << error_text(repaired);
    // The ids come back newest first, as in the listing, and b is left out because it wasn't
    // recording.
    EXPECT_EQ(*repaired, (std::vector<std::string>{c.id, a.id}));
    for (const Meeting& m : {a, c}) {
        Meeting now = stored(m);
        EXPECT_FALSE(now.recording);
        EXPECT_EQ(now.audio, tracks);
        EXPECT_GT(now.updated_at, at("2000-01-01T00:00:00Z"));
    }
    EXPECT_EQ(read_file(folder(b) / "meeting.json"), untouched);
    // A second run finds nothing to repair, so recovery can be repeated at each start.
    auto again = store.recover_interrupted();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->empty());
}

// The track files an interrupted recording leaves: the recorder's own form with a header that
// lags the samples, a missing file, and files of other forms that must stay as they are.
TEST_F(StoreTest, RecoverInterruptedCountsTheWholeSamplesOfTheRecordersOwnTracks) {
    Meeting m = create();
    const fs::path audio = folder(m) / "audio";
    std::vector<std::int16_t> samples(1601);
    for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 7);
    // Header last rewritten at 0 samples; 1601 samples and half of one more on disk.
    std::vector<std::uint8_t> cut = pcm::encode_wav(samples);
    // A header that claims 0 samples replaces the first bytes of the complete file, so the sample
    // data after it is intact but uncounted.
    const auto stale = pcm::wav_header(0);
    std::copy(stale.begin(), stale.end(), cut.begin());
    // One byte is half of a 16-bit sample. It must neither count as a sample nor be cut off the
    // file.
    cut.push_back(0x55);
    write_file(audio / "me.wav", std::string(cut.begin(), cut.end()));
    // A WAV of another form: a LIST chunk before the data. Readable, but not the recorder's.
    std::vector<std::uint8_t> other = pcm::encode_wav(samples);
    // Four bytes of name, the length 4 in little-endian order and four bytes of content make 12.
    // Inserted at offset 36, after the RIFF header of 12 bytes and the fmt chunk of 24, it moves
    // the data chunk away from its usual place.
    const std::string list_chunk("LIST\x04\0\0\0abcd", 12);
    other.insert(other.begin() + 36, list_chunk.begin(), list_chunk.end());
    write_file(audio / "import.wav", std::string(other.begin(), other.end()));
    write_file(audio / "short.wav", "RIFF");
    fs::create_symlink(audio / "me.wav", audio / "link.wav");
    // The durations 7 to 10 serve as marks: if recovery touched one of those tracks, its number
    // would change. They stand for another WAV form, a file too short for a header, a link, and a
    // name that leads out of the audio folder.
    const std::vector<AudioTrack> tracks = {{"me.wav", Speaker::me(), 0},
                                            {"others.wav", Speaker::others(), 0},
                                            {"import.wav", Speaker::unknown(), 7},
                                            {"short.wav", Speaker::unknown(), 8},
                                            {"link.wav", Speaker::unknown(), 9},
                                            {"../me.wav", Speaker::unknown(), 10}};
    ASSERT_TRUE(store.set_recording(m.id, true, tracks));
    const std::string import_before = read_file(audio / "import.wav");

    auto repaired = store.recover_interrupted();
    ASSERT_TRUE(repaired) << error_text(repaired);
    EXPECT_EQ(*repaired, std::vector<std::string>{m.id});
    Meeting now = stored(m);
    EXPECT_FALSE(now.recording);
    std::vector<AudioTrack> expected = tracks;
    // At 16 samples per millisecond, 1601 samples are a little over 100 ms, and integer division
    // gives 100. Only this track changes.
    expected[0].duration_ms = 1601 / 16;
    EXPECT_EQ(now.audio, expected);

    auto wav = pcm::WavFile::open(audio / "me.wav");
    ASSERT_TRUE(wav) << wav.error().message;
    EXPECT_EQ(wav->samples(), 1601u);
    // More samples are asked for than the file has, and the read gives just the 1601 present.
    EXPECT_EQ(*wav->read(0, 2000), samples);
    const std::string repaired_bytes = read_file(audio / "me.wav");
    EXPECT_EQ(repaired_bytes.size(), cut.size()) << "no sample byte is cut off or added";
    const auto header = pcm::wav_header(1601);
    // The first 44 bytes are the header, now rewritten for 1601 whole samples. The stray byte at
    // the end stays in the file without being counted.
    EXPECT_EQ(repaired_bytes.substr(0, 44), std::string(header.begin(), header.end()));
    EXPECT_EQ(read_file(audio / "import.wav"), import_before);
    EXPECT_EQ(read_file(audio / "short.wav"), "RIFF");
    EXPECT_FALSE(fs::exists(audio / "others.wav"));
}

// A date the reader takes must come back readable after any change, or the meeting drops out
// of the library: in a zone three hours east, the last hours of 9999 in UTC read as 10000.
TEST_F(StoreTest, AMeetingWhoseDatesLoadStillLoadsAfterAChange) {
    Meeting late = create("поздняя");
    Meeting bad = create("вне лет", "2025-03-14T09:30:06+03:00");
    // Changes the text of the file directly, so that the date stands there exactly as spelled here
    // and is not first converted by the writer. The check for the old text makes the helper fail
    // loudly if the layout of the key ever changes.
    auto set_created = [&](const Meeting& m, const std::string& text) {
        std::string json = read_file(folder(m) / "meeting.json");
        const std::string old = "\"created_at\": \"" + datetime::to_rfc3339(m.created_at) + "\"";
        ASSERT_NE(json.find(old), std::string::npos);
        json.replace(json.find(old), old.size(), "\"created_at\": \"" + text + "\"");
        write_file(folder(m) / "meeting.json", json);
    };
    set_created(late, "9999-12-31T22:00:00Z");
    // Midnight at the start of year 0 with an offset of one minute east is 23:59 UTC of the day
    // before, which lies ahead of the first year allowed.
    set_created(bad, "0000-01-01T00:00:00+00:01");

    auto listed = store.list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u) << "an instant before the year 0000 is refused like any other bad value";
    EXPECT_EQ((*listed)[0].id, late.id);
    ASSERT_TRUE(store.rename(late.id, "переименована"));
    // 22:00 UTC plus three hours would be 01:00 on the first day of the year 10000, which has no
    // four-digit form. The writer has to fall back to UTC here, or the next listing would refuse
    // the date.
    EXPECT_THAT(read_file(folder(late) / "meeting.json"), HasSubstr("\"created_at\": \"9999-12-31T22:00:00Z\""));
    listed = store.list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].title, "переименована");
    EXPECT_EQ((*listed)[0].created_at, at("9999-12-31T22:00:00Z"));
}

TEST_F(StoreTest, TheLockSerialisesConcurrentChanges) {
    Meeting m = create();
    constexpr int kThreads = 8;
    constexpr int kEach = 25;
    std::vector<std::jthread> threads;
    std::vector<std::vector<std::string>> ids(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        // The thread number is captured by value because the loop goes on changing it while the
        // threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                // The expression gives each marker its own time from 0 to 199, though it is the
                // total count that shows whether an update was lost.
                auto r = store.add_marker(m.id, Marker{static_cast<std::uint64_t>(t * kEach + i), ""});
                EXPECT_TRUE(r) << error_text(r);
                // All threads ask for the same second, so each id but one needs a counted suffix.
                // Finding a free name and making the folder must be one step under the lock, or
                // two threads could end up with one id.
                auto created = store.create("same second", at("2025-03-14T09:40:00+03:00"));
                EXPECT_TRUE(created) << error_text(created);
                // Each thread writes only to its own list, and the outer vector already has its
                // full size, so the test needs no lock of its own.
                if (created) ids[t].push_back(created->id);
            }
        });
    }
    // Destroying a jthread joins it. This has to come before the results are read, or threads
    // could still be writing to them.
    threads.clear();
    // Each change reads, alters and rewrites meeting.json. If two of them overlapped, one marker
    // would be lost and the count would fall below 200.
    EXPECT_EQ(stored(m).markers.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<std::string> all;
    for (auto& v : ids) all.insert(all.end(), v.begin(), v.end());
    // The search for duplicates compares neighbours only, so the ids of all threads must be sorted
    // first.
    std::sort(all.begin(), all.end());
    EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

}  // namespace
