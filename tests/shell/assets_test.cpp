// The page's own files and the content policy on them; the bridge's call form, its answers
// and the order of the main-thread queue.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shell/assets.hpp"
#include "shell/bridge.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// Each case pairs a request path with the file it must resolve to, or with nullopt for a refusal.
// A query or fragment is dropped before the lookup, so /js/main.js?v=1 and /js/main.js give the
// same file.
TEST(AssetsTest, ServesOnlyPlainFilesBelowTheFrontEnd) {
    TempDir dir;
    fs::path root = dir / "ui";
    fs::create_directories(root / "js");
    write_file(root / "index.html", "<!doctype html>");
    write_file(root / "js" / "main.js", "");
    write_file(root / ".hidden", "");
    // Lies beside the root and really exists, so the two climbing cases can't pass merely because
    // their target is missing.
    write_file(dir / "secret.txt", "");
    fs::create_directories(root / "fonts");
    struct Case {
        std::string path;
        std::optional<fs::path> file;
    };
    // The %2E%2E case names a path that would still end inside the root if it were decoded, and it
    // must be refused all the same. The double slash is refused too, though js/main.js exists.
    const std::vector<Case> cases = {
        {"/", root / "index.html"},
        {"/index.html", root / "index.html"},
        {"/js/main.js", root / "js" / "main.js"},
        {"/js/main.js?v=1", root / "js" / "main.js"},
        {"/index.html#/m/1", root / "index.html"},
        {"/../secret.txt", std::nullopt},
        {"/js/../../secret.txt", std::nullopt},
        {"/js/%2E%2E/index.html", std::nullopt},
        {"/.hidden", std::nullopt},
        {"/js//main.js", std::nullopt},
        {"/fonts", std::nullopt},
        {"/missing.js", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(assets::resolve(root, c.path), c.file) << c.path;
}

// Accepted is the exact address, alone or followed by a # and anything after it. A query, a
// trailing slash or one more letter makes it another page.
TEST(AssetsTest, OnlyTheStartPageIsTheStartPage) {
    struct Case {
        std::string_view uri;
        bool start;
    };
    const Case cases[] = {
        {"hudlo://app/index.html", true},
        {"hudlo://app/index.html#/m/20250314-093002/summary", true},
        {"hudlo://app/index.html#", true},
        {"hudlo://app/docs/plan.md", false},
        {"hudlo://app/js/main.js", false},
        {"hudlo://app/", false},
        {"hudlo://app/index.html?x=1", false},
        {"hudlo://app/index.html/", false},
        {"hudlo://app/index.htmlx", false},
        {"hudlo://other/index.html", false},
        {"https://example.com/hudlo://app/index.html", false},
    };
    for (const auto& c : cases) EXPECT_EQ(assets::is_start_page(c.uri), c.start) << c.uri;
}

// The comparison is exact, so a charset parameter after the type would fail. An upper-case
// extension gets the same type as a lower-case one, and an unknown extension falls back to
// application/octet-stream.
TEST(AssetsTest, TypesAreBareMimeTypes) {
    EXPECT_EQ(assets::content_type_for("a/index.html"), "text/html");
    EXPECT_EQ(assets::content_type_for("main.js"), "text/javascript");
    EXPECT_EQ(assets::content_type_for("style.CSS"), "text/css");
    EXPECT_EQ(assets::content_type_for("f.woff2"), "font/woff2");
    EXPECT_EQ(assets::content_type_for("x.bin"), "application/octet-stream");
}

TEST(AssetsTest, ThePolicyKeepsThePageToItsOwnOriginAndTheMediaServer) {
    std::string policy = assets::content_security_policy("http://127.0.0.1:4321");
    // Each part is looked up as a substring, so the order of the directives is free. The media
    // server's origin passed in above must appear under media-src.
    for (std::string_view part : {"default-src 'self'", "script-src 'self'", "style-src 'self' 'unsafe-inline'",
                                  "font-src 'self'", "img-src 'self' data:", "media-src 'self' http://127.0.0.1:4321",
                                  "object-src 'none'", "base-uri 'none'"})
        EXPECT_NE(policy.find(part), std::string::npos) << part;
    // The substring checks would still match a directive with further sources appended, so these
    // two rule out eval and wildcards anywhere in the policy.
    EXPECT_EQ(policy.find("unsafe-eval"), std::string::npos);
    EXPECT_EQ(policy.find("*"), std::string::npos);
}

TEST(BridgeTest, ReadsTheCallsThePageSends) {
    auto command = bridge::parse_call(R"({"kind":"command","name":"get_meeting","args":{"id":"a\"</script>"}})");
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(command->kind, bridge::Call::Kind::Command);
    EXPECT_EQ(command->name, "get_meeting");
    // The arguments stay JSON text, with the escaped quote still escaped; they are not decoded on
    // the way.
    EXPECT_EQ(command->args_json, R"({"id":"a\"</script>"})");
    auto service = bridge::parse_call(R"({"kind":"service","name":"pick_audio"})");
    ASSERT_TRUE(service.has_value());
    EXPECT_EQ(service->kind, bridge::Call::Kind::Service);
    // A call without args gets an empty object, so its receiver can parse args_json without a
    // special case.
    EXPECT_EQ(service->args_json, "{}");
    // Refused in turn are empty text, a non-object, a missing name, a name that is no string, args
    // that are no object and an unknown kind.
    for (std::string_view bad : {"", "[]", R"({"args":{}})", R"({"name":5})", R"({"name":"x","args":[1]})",
                                 R"({"kind":"other","name":"x"})"})
        EXPECT_FALSE(bridge::parse_call(bad).has_value()) << bad;
}

TEST(BridgeTest, AFailedAnswerCarriesTheCoreTextUnchanged) {
    // A JSON string is unquoted to its plain text; the next line shows that text which doesn't
    // parse as JSON passes through as it is.
    EXPECT_EQ(bridge::failure_text({false, bridge::json_string("встреча «x» не найдена")}), "встреча «x» не найдена");
    EXPECT_EQ(bridge::failure_text({false, "not json"}), "not json");
    EXPECT_EQ(bridge::json_string("a\"b</script>\n"), R"("a\"b</script>\n")");
}

TEST(BridgeTest, WorkThatThrowsNeitherEscapesTheDrainNorStallsTheQueue) {
    int wakes = 0;
    bridge::MainQueue queue([&] { ++wakes; });
    std::vector<int> order;
    queue.push([] { throw std::runtime_error("boom"); });
    queue.push([&] { order.push_back(1); });
    EXPECT_NO_THROW(queue.drain());
    queue.push([&] { order.push_back(2); });
    // The first push woke the loop and the second joined its batch. The push after the drain wakes
    // again, which shows that the throwing item did not leave the queue marked as already awake.
    EXPECT_EQ(wakes, 2);
    queue.drain();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(BridgeTest, TheMainQueueRunsWorkInPushOrderAndWakesOncePerBatch) {
    int wakes = 0;
    // The wake callback just counts here; the test calls drain itself, in place of the main loop.
    bridge::MainQueue queue([&] { ++wakes; });
    std::vector<int> order;
    queue.push([&] { order.push_back(1); });
    queue.push([&] {
        order.push_back(2);
        queue.push([&] { order.push_back(4); });  // pushed while draining: runs in this drain
    });
    queue.push([&] { order.push_back(3); });
    EXPECT_EQ(wakes, 1);
    queue.drain();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    queue.push([] {});
    // One wake for the first batch and one for this push, so the item pushed during the drain
    // caused none of its own.
    EXPECT_EQ(wakes, 2);
}

}  // namespace
