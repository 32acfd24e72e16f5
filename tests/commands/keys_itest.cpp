// The key commands against the fake cloud service on 127.0.0.1.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/strict_json.hpp"
#include "core/commands/settings.hpp"
#include "core/openrouter.hpp"
#include "support/fake_host.hpp"
#include "support/fake_openrouter.hpp"

namespace {

using fake_openrouter::Reply;
using testing_support::App;

// Expected texts are turned into compact JSON strings, so a comparison covers the quoting and
// escaping of the whole reply, not just its words.
std::string json_string(std::string_view text) { return strict_json::compact(nlohmann::ordered_json(text)); }

struct Service {
    fake_openrouter::Server server;
    Service() {
        // The whole header is compared, so a key sent with a leftover space or newline would get
        // the 401 reply. That makes trimming visible to the tests.
        server.reply_with("/key", [](const fake_openrouter::Request& r) {
            if (r.header("authorization") == "Bearer sk-good") {
                return Reply::json(200, fake_openrouter::key_reply("мой ключ", 0.25, false));
            }
            return Reply::json(401, R"({"error":{"message":"No auth credentials found","code":401}})");
        });
    }
};

// Compared as text, so the order of the fields counts as well as their values.
constexpr std::string_view kGoodInfo = R"({"label":"мой ключ","limit_remaining":null,"usage":0.25,"is_free_tier":false})";

TEST(KeyCommands, ACheckedKeyIsStoredTrimmedAndCheckedAgainLater) {
    Service service;
    // The app is built from the server's address, so the service comes first; being declared
    // first, it is also destroyed last.
    App app(std::filesystem::temp_directory_path(), service.server.base());
    EXPECT_EQ(app("check_openrouter_key").json, json_string(commands::kNoKeyText));

    // In the raw string \n is a JSON escape, so the command receives two leading spaces and a
    // trailing newline around the key.
    auto set = app("set_openrouter_key", R"({"key":"  sk-good\n"})");
    ASSERT_TRUE(set.ok) << set.json;
    EXPECT_EQ(set.json, kGoodInfo);
    EXPECT_EQ(app.secrets->stored("openrouter"), "sk-good");

    auto checked = app("check_openrouter_key");
    ASSERT_TRUE(checked.ok) << checked.json;
    EXPECT_EQ(checked.json, kGoodInfo);
    // One request comes from setting the key and one from checking the stored key. The first
    // check, made with no key, sent none.
    EXPECT_EQ(service.server.requests("/key").size(), 2u);

    EXPECT_EQ(app("delete_openrouter_key").json, "null");
    EXPECT_EQ(app.secrets->stored("openrouter"), std::nullopt);
    EXPECT_EQ(app("delete_openrouter_key").json, "null") << "no key is no failure";
}

TEST(KeyCommands, ARejectedOrBlankKeyIsNotStoredAndTheOldOneStays) {
    Service service;
    App app(std::filesystem::temp_directory_path(), service.server.base());
    ASSERT_TRUE(app.secrets->set("openrouter", "sk-good"));

    EXPECT_EQ(app("set_openrouter_key", R"({"key":" \t "})").json, json_string(commands::kPasteKeyText));
    EXPECT_TRUE(service.server.requests("/key").empty()) << "a blank key is not sent";
    // The user sees the program's own rejection text, not the message in the service's 401 body.
    EXPECT_EQ(app("set_openrouter_key", R"({"key":"sk-bad"})").json,
              json_string(openrouter::Error::key_rejected().text()));
    EXPECT_EQ(app.secrets->stored("openrouter"), "sk-good");

    // A key store that fails after a good check: its text, nothing stored.
    app.secrets->fail_with("коллекция заблокирована");
    EXPECT_EQ(app("set_openrouter_key", R"({"key":"sk-good"})").json, json_string("хранилище ключей ОС: коллекция заблокирована"));
    // The store's failure also reaches a command that just reads the key, with the same prefix.
    EXPECT_EQ(app("check_openrouter_key").json, json_string("хранилище ключей ОС: коллекция заблокирована"));
}

TEST(KeyCommands, TheServiceAddressComesFromTheState) {
    // The test expects the connection to port 1 on loopback to fail, and the host in the error
    // shows which address was tried.
    App app(std::filesystem::temp_directory_path(), "http://127.0.0.1:1/api/v1");
    ASSERT_TRUE(app.secrets->set("openrouter", "sk-good"));
    auto checked = app("check_openrouter_key");
    EXPECT_FALSE(checked.ok);
    EXPECT_THAT(checked.json, testing::HasSubstr("127.0.0.1")) << "no request to the real service";
}

}  // namespace
