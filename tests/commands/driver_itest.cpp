// hudlo_driver end to end, driven as the window would drive the core: import, list, open,
// rename, markers, playback, settings, a key checked by the fake service, the folder opened by
// a fake desktop handler, a library move and a deletion.
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <sys/stat.h>

#include "support/driver_process.hpp"
#include "support/fake_openrouter.hpp"
#include "support/keyring_session.hpp"
#include "support/pulse_server.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::HasSubstr;
using testing_support::DriverProcess;
using testing_support::TempDir;
using testing_support::write_file;

// A private desktop whose default handler for folders writes each address it is given to a log.
struct FakeDesktop {
    TempDir dir;
    fs::path log() const { return dir / "opened.log"; }

    // The three files form a chain: `mimeapps.list` names the desktop entry as the default for
    // folders, the entry runs the script, and the script appends its argument to the log. The
    // script must be executable, and the log path is quoted for the shell.
    FakeDesktop() {
        fs::create_directories(dir / "data" / "applications");
        fs::create_directories(dir / "config");
        write_file(dir / "open.sh", fmt::format("#!/bin/sh\necho \"$1\" >> '{}'\n", log().string()));
        ::chmod((dir / "open.sh").c_str(), 0755);
        write_file(dir / "data" / "applications" / "hudlo-fake-files.desktop",
                   fmt::format("[Desktop Entry]\nType=Application\nName=Files\nExec={} %u\nMimeType=inode/directory;\n",
                               (dir / "open.sh").string()));
        write_file(dir / "config" / "mimeapps.list", "[Default Applications]\ninode/directory=hudlo-fake-files.desktop\n");
    }
    // The system-wide search paths point to a folder that is never created, so handlers installed
    // on the machine cannot be picked instead of the fake one. The session bus is disabled for the
    // same isolation.
    std::vector<std::string> environment() const {
        return {"HOME=" + dir.path().string(), "XDG_DATA_HOME=" + (dir / "data").string(),
                "XDG_CONFIG_HOME=" + (dir / "config").string(), "XDG_DATA_DIRS=" + (dir / "none").string(),
                "XDG_CONFIG_DIRS=" + (dir / "none").string(), "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    }
    // Before the handler has run there is no log. The stream then fails to open and the result is
    // empty, which lets a caller poll this.
    std::vector<std::string> opened() const {
        std::vector<std::string> lines;
        std::ifstream in(log());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
};

// Returns a complete JSON string with its quotes and escapes, so the templates put it in place
// without quotes of their own.
std::string quoted(const fs::path& path) { return json(path.string()).dump(); }

TEST(Driver, AUserSessionFromImportToDeletion) {
    fake_openrouter::Server service;
    // Only this exact header is accepted. Any other key, or a stray space inside the header, gets
    // a 401.
    service.reply_with("/key", [](const fake_openrouter::Request& r) {
        if (r.header("authorization") == "Bearer sk-or-v1-e2e-0123456789") {
            return fake_openrouter::Reply::json(200, fake_openrouter::key_reply("e2e", 1.0, true));
        }
        return fake_openrouter::Reply::json(401, R"({"error":{"message":"bad key","code":401}})");
    });
    FakeDesktop desktop;
    TempDir work;
    const auto config = work / "config";
    const auto data = work / "data";
    const auto library = data / "meetings";
    // Makes a real two-second MP3, so `ffmpeg` must be on the path. The file name without its
    // extension becomes the meeting's title.
    ASSERT_EQ(testing_support::run_program({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                                            "sine=frequency=330:duration=2:sample_rate=48000", (work / "созвон.mp3").string()}),
              0);

    DriverProcess driver(testing_support::driver_program(),
                         {"--config-dir", config.string(), "--data-dir", data.string(), "--resource-dir",
                          testing_support::source_dir().string(), "--service-url", service.base(), "--memory-secrets"},
                         desktop.environment());

    // The driver announces the library folder by itself at the start, so this line has to be read
    // before the first call.
    auto first = driver.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, json({{"event", "driver://allow_playback"}, {"payload", library.string()}}));

    // Import, list, open.
    auto imported = driver.call("add_audio", fmt::format(R"({{"path":{}}})", quoted(work / "созвон.mp3")));
    ASSERT_EQ(imported["ok"], true) << imported.dump();
    const std::string id = imported["result"]["id"];
    EXPECT_EQ(imported["result"]["title"], "созвон");
    auto listed = driver.call("list_meetings");
    ASSERT_EQ(listed["result"].size(), 1u);
    EXPECT_EQ(listed["result"][0], imported["result"]);
    auto opened = driver.call("get_meeting", fmt::format(R"({{"id":"{}"}})", id));
    EXPECT_EQ(opened["result"]["meeting"], imported["result"]);
    EXPECT_EQ(opened["result"]["note"], "");

    // Rename, markers, playback.
    auto renamed = driver.call("rename_meeting", fmt::format(R"({{"id":"{}","title":"Созвон с командой"}})", id));
    EXPECT_EQ(renamed["result"]["title"], "Созвон с командой");
    driver.call("set_markers", fmt::format(R"({{"id":"{}","markers":[{{"ms":1500,"text":"вопрос"}}]}})", id));
    // The earlier marker is added second and with spaces around its text. The result must be
    // sorted by position, 500 before 1500, and trimmed.
    auto marked = driver.call("add_marker", fmt::format(R"({{"id":"{}","ms":500,"text":" начало "}})", id));
    EXPECT_EQ(marked["result"]["markers"], json::parse(R"([{"ms":500,"text":"начало"},{"ms":1500,"text":"вопрос"}])"));
    auto played = driver.call("playback", fmt::format(R"({{"id":"{}"}})", id));
    ASSERT_EQ(played["ok"], true) << played.dump();
    EXPECT_EQ(played["result"]["tracks"],
              json::parse(fmt::format(R"([{{"path":{},"speaker":{{"kind":"unknown"}}}}])",
                                      quoted(library / id / "audio" / "созвон.mp3"))));
    // The number of peaks is fixed by the code under test; this clip lasts only two seconds.
    EXPECT_EQ(played["result"]["peaks"].size(), 1600u);

    // Settings.
    auto shown = driver.call("get_settings");
    // Settings are saved as a whole object, so the current ones are read, one field is changed and
    // everything is sent back.
    auto chosen = shown["result"]["settings"];
    chosen["language"] = "en";
    EXPECT_EQ(driver.call("save_settings", json({{"settings", chosen}}).dump())["result"], nullptr);
    EXPECT_EQ(driver.call("get_settings")["result"]["settings"]["language"], "en");

    // The key, checked by the service; several async calls at once all answer.
    EXPECT_EQ(driver.call("set_openrouter_key", R"({"key":"sk-bad"})")["ok"], false);
    // The spaces around the key must be gone before it is sent, as the fake service compares the
    // header exactly.
    auto keyed = driver.call("set_openrouter_key", R"({"key":" sk-or-v1-e2e-0123456789 "})");
    ASSERT_EQ(keyed["ok"], true) << keyed.dump();
    EXPECT_EQ(keyed["result"], json::parse(R"({"label":"e2e","limit_remaining":null,"usage":1.0,"is_free_tier":true})"));
    std::vector<long> ids;
    // All four requests are written before any answer is read. Answers may come in any order, so
    // each is looked up by its id.
    for (int i = 0; i < 4; ++i) {
        ids.push_back(driver.fresh_id());
        driver.send(fmt::format(R"({{"id":{},"cmd":"check_openrouter_key"}})", ids.back()));
    }
    for (long each : ids) EXPECT_EQ(driver.reply_to(each)["result"]["label"], "e2e");
    // The settings show the key's first eight and last four characters, never the whole key.
    EXPECT_EQ(driver.call("get_settings")["result"]["openrouter_key"], "sk-or-v1…6789");

    // The library folder, opened by the desktop's handler.
    EXPECT_EQ(driver.call("open_folder", fmt::format(R"({{"id":"{}"}})", id))["result"], nullptr);
    // The reply does not wait for the handler, which is a process of its own. The log is polled
    // for up to 200 * 25 ms = 5 seconds and the loop ends as soon as a line appears.
    for (int i = 0; i < 200 && desktop.opened().empty(); ++i) std::this_thread::sleep_for(25ms);
    // GIO hands a local folder to the handler as its path.
    EXPECT_EQ(desktop.opened(), std::vector<std::string>{(library / id).string()});

    // Move the library; it plays from the new folder.
    TempDir other("/dev/shm");
    auto moved = driver.call("set_storage_dir", fmt::format(R"({{"path":{}}})", quoted(other / "lib")));
    ASSERT_EQ(moved["ok"], true) << moved.dump();
    EXPECT_EQ(moved["result"], (other / "lib").string());
    // The new folder must be announced like the first one, or the window could not play from it.
    EXPECT_EQ(driver.events.back(), json({{"event", "driver://allow_playback"}, {"payload", (other / "lib").string()}}));
    auto replayed = driver.call("playback", fmt::format(R"({{"id":"{}"}})", id));
    EXPECT_THAT(replayed["result"]["tracks"][0]["path"].get<std::string>(), testing::StartsWith((other / "lib").string()));

    // Delete it.
    EXPECT_EQ(driver.call("delete_meeting", fmt::format(R"({{"id":"{}"}})", id))["result"], nullptr);
    EXPECT_EQ(driver.call("list_meetings")["result"], json::array());
    EXPECT_FALSE(fs::exists(other / "lib" / id));

    EXPECT_EQ(driver.finish(), 0);
    // No reply may be left over that no call had asked for.
    EXPECT_TRUE(driver.other_replies.empty());
}

TEST(Driver, ProtocolErrorsAndTheEndOfInput) {
    TempDir work;
    DriverProcess driver(testing_support::driver_program(),
                         {"--config-dir", (work / "c").string(), "--data-dir", (work / "d").string(), "--memory-secrets",
                          "--service-url", "http://127.0.0.1:1/api/v1"});
    // Read and dropped so that each `next()` below returns the reply to the line sent just before
    // it.
    driver.next();  // the default library allowed for playback
    driver.send("not json");
    // No id could be read from the line, so the reply carries a null one.
    EXPECT_EQ(*driver.next(), json::parse(R"({"id":null,"ok":false,"error":"запрос не читается как объект JSON"})"));
    // The id may be any JSON value, here an object, and comes back unchanged even though the
    // request is refused.
    driver.send(R"({"id":{"tag":[1,2]},"args":{}})");
    EXPECT_EQ(*driver.next(), json::parse(R"({"id":{"tag":[1,2]},"ok":false,"error":"в запросе нет строки \"cmd\""})"));
    driver.send(R"({"id":"a","cmd":"transcribe_meeting","args":{"id":"1"}})");
    EXPECT_EQ(*driver.next(), json::parse(R"({"id":"a","ok":false,"error":"неизвестная команда «transcribe_meeting»"})"));
    // Async calls still running when the input ends are answered before the driver exits.
    driver.send(R"({"id":7,"cmd":"set_openrouter_key","args":{"key":"sk"}})");
    driver.send(R"({"id":8,"cmd":"recorder_status"})");
    EXPECT_EQ(driver.finish(), 0);
    // A set, because the main command may answer before or after the asynchronous one. Only the
    // presence of both replies matters.
    std::set<json> ids;
    for (const auto& reply : driver.other_replies) ids.insert(reply["id"]);
    EXPECT_EQ(ids, (std::set<json>{7, 8}));
}

TEST(Driver, HelpDocumentsOptionsAndProtocol) {
    // Help must work without any folders given and exit with zero.
    auto help = testing_support::run_process({testing_support::driver_program().string(), "--help"}, {});
    EXPECT_EQ(help.exit_code, 0);
    for (auto word : {"--config-dir", "--data-dir", "--resource-dir", "--service-url", "--memory-secrets", "\"cmd\"",
                      "\"payload\"", "driver://allow_playback"}) {
        EXPECT_THAT(help.output, HasSubstr(word));
    }
}

}  // namespace
