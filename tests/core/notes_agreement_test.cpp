// The page splits a note into sections, and rewrites the section it saves, by its own code
// (ui/js/notes.js). Both sides read the notes and edits in tests/fixtures/notes with the results
// expected there, so that a change to either side that makes them disagree fails on the side
// that changed.
#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/notes.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::read_file;

struct Expected {
    std::optional<std::string> heading;
    std::string body;
    bool operator==(const Expected&) const = default;
};

void PrintTo(const Expected& e, std::ostream* os) {
    *os << (e.heading ? testing::PrintToString(*e.heading) : "(none)") << ": " << testing::PrintToString(e.body);
}

std::vector<Expected> expected_sections(const fs::path& json_path) {
    std::vector<Expected> out;
    for (const auto& item : nlohmann::json::parse(read_file(json_path))) {
        std::optional<std::string> heading;
        if (!item.at("heading").is_null()) heading = item.at("heading").get<std::string>();
        out.push_back({heading, item.at("body").get<std::string>()});
    }
    return out;
}

std::vector<fs::path> fixture_notes() {
    std::vector<fs::path> notes;
    for (const auto& entry : fs::directory_iterator(testing_support::source_dir() / "tests/fixtures/notes")) {
        if (entry.path().extension() == ".md") notes.push_back(entry.path());
    }
    std::sort(notes.begin(), notes.end());
    return notes;
}

TEST(NotesAgreement, EveryFixtureSplitsIntoItsExpectedSections) {
    const auto notes = fixture_notes();
    ASSERT_GE(notes.size(), 5u);
    for (const fs::path& path : notes) {
        SCOPED_TRACE(path.filename().string());
        const auto expected = expected_sections(fs::path(path).replace_extension(".json"));
        const auto sections = notes::split(read_file(path));
        std::vector<Expected> got;
        for (const notes::Section& s : sections) got.push_back({s.heading, s.body});
        EXPECT_EQ(got, expected);

        std::string joined;
        for (const Expected& e : expected) joined += (joined.empty() ? "" : "\n\n") + e.body;
        EXPECT_EQ(notes::join(sections), joined + "\n");
    }
}

// The page rewrites a section it saves by its own code too; these edits must give the same note
// on both sides.
TEST(NotesAgreement, EveryEditGivesTheExpectedNote) {
    const auto edits = nlohmann::json::parse(read_file(testing_support::source_dir() / "tests/fixtures/notes/edits.json"));
    ASSERT_GE(edits.size(), 5u);
    for (const auto& edit : edits) {
        SCOPED_TRACE(edit.at("name").get<std::string>());
        EXPECT_EQ(notes::upsert(edit.at("note").get<std::string>(), edit.at("heading").get<std::string>(),
                                edit.at("body").get<std::string>()),
                  edit.at("expected").get<std::string>());
    }
}

}  // namespace
