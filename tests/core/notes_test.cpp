/*
 * Checks, on short notes written inline, how a note is cut into sections at its "## " lines,
 * joined again, and edited by replacing, appending or removing a section by its heading. Splitting
 * and joining come first, since the expected results of the edits rest on the same normal form:
 * one blank line between sections and one line feed at the end. Two tables feed parameterised
 * tests for single calls; the last tests chain calls, because an unclosed code fence does its
 * damage only when the edited note is split again. Each test builds its own note, so they can run
 * in any order.
 */
#include "core/notes.hpp"

#include <gtest/gtest.h>

namespace {

using notes::Section;

// Copies headings and bodies into standard types, which gtest can compare and print when a check
// fails.
std::vector<std::pair<std::optional<std::string>, std::string>> pairs(const std::vector<Section>& sections) {
    std::vector<std::pair<std::optional<std::string>, std::string>> out;
    for (const Section& s : sections) out.emplace_back(s.heading, s.body);
    return out;
}

TEST(NotesSplit, SectionsBodiesAndNormalForm) {
    // A has two surplus blank lines after its text, B has one blank line after its heading. The
    // first are dropped from the body, the second belongs to it and stays.
    const std::string note = "intro\n\n## A\ntext a\n\n\n## B\n\ntext b\n";
    auto sections = notes::split(note);
    using P = std::pair<std::optional<std::string>, std::string>;
    EXPECT_EQ(pairs(sections), (std::vector<P>{{std::nullopt, "intro"}, {"A", "## A\ntext a"}, {"B", "## B\n\ntext b"}}));
    EXPECT_EQ(notes::join(sections), "intro\n\n## A\ntext a\n\n## B\n\ntext b\n");
}

// In the expected list std::nullopt is the text before the first heading, while "" is a real
// heading line with no text after it. An empty list means the note gives no sections at all.
struct HeadingCase {
    const char* note;
    std::vector<std::optional<std::string>> headings;
};

class NotesHeadings : public testing::TestWithParam<HeadingCase> {};

// The whole list is compared, so a heading wrongly recognised fails just as a missed one does.
TEST_P(NotesHeadings, OnlyRealHeadingLinesStartSections) {
    std::vector<std::optional<std::string>> got;
    for (const Section& s : notes::split(GetParam().note)) got.push_back(s.heading);
    EXPECT_EQ(got, GetParam().headings);
}

// A heading needs "## " at the very start of its line. The five lines of the first case each miss
// that in their own way, so they all fall into one section without a heading.
INSTANTIATE_TEST_SUITE_P(
    Lines, NotesHeadings,
    testing::Values(
        HeadingCase{"### Детали\n#Итог\n ## Итог\n##\n##x\n", {std::nullopt}},
        HeadingCase{"##   Итог  \nтекст\n", {"Итог"}},
        HeadingCase{"## \nx\n", {""}},
        HeadingCase{"## A\n```python\n## Итог\n```\n## B\n", {"A", "B"}},
        // A tilde fence closes a backtick fence.
        HeadingCase{"## A\n```\n## Итог\n~~~\n## B\n", {"A", "B"}},
        // A fence that never closes swallows every later heading.
        HeadingCase{"## A\n~~~~\n## B\n## C\n", {"A"}},
        // An indented fence is no fence.
        HeadingCase{"## A\n  ```\n## B\n", {"A", "B"}},
        HeadingCase{"## A\r\nx\r\n## B\r\n", {"A", "B"}},
        HeadingCase{"", {}},
        HeadingCase{" \n\t\n", {}}));

// Trimming the body turns "## " into "##", which no longer has the space a heading needs.
// Splitting a joined note therefore does not always give back the same headings.
TEST(NotesSplit, EmptyHeadingBodyLosesItsSpaceAndIsNoHeadingOnTheNextSplit) {
    auto first = notes::split("## \n");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].body, "##");
    auto again = notes::split(notes::join(first));
    ASSERT_EQ(again.size(), 1u);
    EXPECT_FALSE(again[0].heading);
}

TEST(NotesJoin, EmptyListAndEmptyBodies) {
    EXPECT_EQ(notes::join({}), "");
    // The heading is not written from its field: its line has to be part of the body. A section
    // with an empty body adds neither text nor a separator.
    EXPECT_EQ(notes::join({Section{"A", ""}, Section{std::nullopt, ""}}), "");
    EXPECT_EQ(notes::join({Section{"A", ""}, Section{"B", "## B"}}), "## B\n");
}

TEST(NotesPush, DropsBlankPendingSections) {
    std::vector<Section> sections;
    notes::push(sections, notes::Pending{std::nullopt, {"", "  ", "\t"}});
    EXPECT_TRUE(sections.empty());
    // Only the end of the body is trimmed: the last blank line and the two spaces after x go, the
    // blank line under the heading stays.
    notes::push(sections, notes::Pending{"A", {"## A", "", "x  ", ""}});
    ASSERT_EQ(sections.size(), 1u);
    EXPECT_EQ(sections[0].body, "## A\n\nx");
}

// When upsert is false the case calls remove and body is not used. The name becomes part of the
// test's name, so it must be unique and hold only letters, digits and underscores.
struct EditCase {
    const char* name;
    const char* note;
    bool upsert;
    const char* heading;
    const char* body;
    const char* expected;
};

// gtest finds these overloads through the namespace of the argument; without them a failure would
// show the raw bytes of the struct.
void PrintTo(const EditCase& c, std::ostream* os) { *os << c.name; }
void PrintTo(const HeadingCase& c, std::ostream* os) { *os << testing::PrintToString(std::string(c.note)); }

class NotesEdit : public testing::TestWithParam<EditCase> {};

TEST_P(NotesEdit, RewritesTheNote) {
    const EditCase& c = GetParam();
    std::string got = c.upsert ? notes::upsert(c.note, c.heading, c.body) : notes::remove(c.note, c.heading);
    EXPECT_EQ(got, c.expected);
}

// In OpenTildeFenceKeepsItsLength the shorter "~~~" already closes "~~~~ py", so "~~~~~ sh" opens
// a second fence. That one is still open at the end, and the added line repeats its five tildes
// without the "sh".
INSTANTIATE_TEST_SUITE_P(
    Cases, NotesEdit,
    testing::Values(
        EditCase{"ReplacesTheMatchingSection", "## Расшифровка\n\nтекст\n\n## Конспект\n\nстарое\n", true, "Конспект",
                 "## Конспект\n\nновое", "## Расшифровка\n\nтекст\n\n## Конспект\n\nновое\n"},
        EditCase{"AppendsAMissingSection", "intro\n## A\na\n", true, "B", "\n## B\nb\n\n", "intro\n\n## A\na\n\n## B\nb\n"},
        EditCase{"ReplacesOnlyTheFirstOfTwo", "## A\n1\n## A\n2\n", true, "A", "## A\nnew", "## A\nnew\n\n## A\n2\n"},
        EditCase{"RemovesEveryMatch", "x\n## A\n1\n## B\nb\n## A\n2\n", false, "A", "", "x\n\n## B\nb\n"},
        EditCase{"BlankBodyRemovesTheFirstMatch", "## A\n1\n\n\n## B\nb", true, "A", " \n\t", "## B\nb\n"},
        EditCase{"HeadingMatchIsExact", "##   Итог  \nт\n", true, "итог", "## итог\nx", "##   Итог  \nт\n\n## итог\nx\n"},
        EditCase{"TrimmedHeadingMatches", "##   Итог  \nт\n", false, "Итог", "", ""},
        EditCase{"GivenHeadingIsNotTrimmed", "## Итог\nт\n", false, " Итог", "", "## Итог\nт\n"},
        EditCase{"TextBeforeTheFirstHeadingNeverMatches", "intro\n", false, "", "", "intro\n"},
        EditCase{"RemoveOfAbsentHeadingNormalises", "a\r\nb  \n\n\n", false, "X", "", "a\nb\n"},
        EditCase{"UpsertIntoEmptyNote", "", true, "A", "## A\nx", "## A\nx\n"},
        EditCase{"UpsertIntoBlankNote", " \n \n", true, "A", "## A\nx", "## A\nx\n"},
        EditCase{"FencedHeadingIsContent", "## A\n```md\n## Итог\n```\n", true, "Итог", "## Итог\nx",
                 "## A\n```md\n## Итог\n```\n\n## Итог\nx\n"},
        EditCase{"BlankLinesInsideABodyStay", "## A\n\n\nx   \n\ny\n", false, "B", "", "## A\n\n\nx   \n\ny\n"},
        // A fence left open in the block is closed with a line of its own kind.
        EditCase{"OpenFenceInTheBlockIsClosed", "## Конспект\n\nold\n\n## Задачи\n\n- [ ] t\n", true, "Конспект",
                 "## Конспект\n\nКод:\n```\nx = 1\n", "## Конспект\n\nКод:\n```\nx = 1\n```\n\n## Задачи\n\n- [ ] t\n"},
        EditCase{"OpenTildeFenceKeepsItsLength", "", true, "A", "## A\n~~~~ py\n~~~\n~~~~~ sh\nx",
                 "## A\n~~~~ py\n~~~\n~~~~~ sh\nx\n~~~~~\n"},
        EditCase{"ClosedFencesAreLeftAlone", "", true, "A", "## A\n```\nx\n~~~\n", "## A\n```\nx\n~~~\n"},
        // The last section of the note is closed before a section is appended after it.
        EditCase{"OpenFenceBeforeTheAppendPointIsClosed", "## Ревью\n\n```py\n## Конспект\nx\n", true, "Задачи",
                 "## Задачи\n\nt", "## Ревью\n\n```py\n## Конспект\nx\n```\n\n## Задачи\n\nt\n"},
        EditCase{"ReplacingTheOpenLastSectionNeedsNoClosing", "## A\n\n```\nx\n", true, "A", "## A\n\ny",
                 "## A\n\ny\n"}),
    [](const testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

TEST(NotesFences, SectionsAfterAReRunSectionSurviveItsOpenFence) {
    // A block cut short inside a code block, written twice before "Задачи".
    const std::string block = "## Конспект\n\nКод:\n```\nx = 1\n";
    std::string note = "## Расшифровка\n\nтекст\n\n## Конспект\n\nold\n\n## Задачи\n\n- [ ] t\n";
    note = notes::upsert(note, "Конспект", block);
    // The second run is the one that matters: were the fence left open by the first, "## Задачи"
    // would count as code inside "Конспект" and be replaced along with it.
    note = notes::upsert(note, "Конспект", block);
    std::vector<std::optional<std::string>> headings;
    for (const auto& s : notes::split(note)) headings.push_back(s.heading);
    EXPECT_EQ(headings, (std::vector<std::optional<std::string>>{"Расшифровка", "Конспект", "Задачи"}));

    // Removing a review that ends inside a fence takes nothing else along.
    note = notes::upsert(note, "Ревью", "## Ревью\n\n```\nнедописано");
    note = notes::upsert(note, "Итог", "## Итог\n\nx");
    EXPECT_EQ(notes::remove(note, "Ревью"),
              "## Расшифровка\n\nтекст\n\n## Конспект\n\nКод:\n```\nx = 1\n```\n\n## Задачи\n\n- [ ] t\n\n"
              "## Итог\n\nx\n");
}

TEST(NotesFences, RepeatingACommandAfterAnOpenLastSectionAppendsOnce) {
    // This note is written directly, not through upsert, so its fence is still open when the loop
    // starts.
    std::string note = "## Ревью\n\n```\nоборвано\n";
    // The first pass closes the fence and appends v0; the next two find that heading and replace
    // the text, leaving v2. With the fence open, the heading would stay hidden and each pass would
    // append another copy.
    for (int i = 0; i < 3; ++i) note = notes::upsert(note, "Конспект", "## Конспект\n\nv" + std::to_string(i));
    EXPECT_EQ(note, "## Ревью\n\n```\nоборвано\n```\n\n## Конспект\n\nv2\n");
}

}  // namespace
