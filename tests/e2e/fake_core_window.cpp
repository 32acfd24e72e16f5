// The real window around a fake core, for the bridge's functional tests: "echo" answers its
// arguments, "fail" fails with args.text, "events" emits args.count progress events from a
// worker and then answers, "drop_answer" never calls back, "allow" lets the page play files
// below args.path. The shell's own loads answer empty data, or what --meetings N (a list of N
// meetings) and --recording ID (a running recording of that meeting) script; --fail-setup TEXT
// makes the core's start fail. Test-only.
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "shell/resources.hpp"
#include "shell/window.hpp"

namespace {

struct Script {
    int meetings = 0;                      // --meetings N: list_meetings answers N meetings
    std::optional<std::string> recording;  // --recording ID: recorder_status answers that recording
    std::optional<std::string> setup_failure;  // --fail-setup TEXT: the core does not start
};

std::string meetings_json(int count, const std::optional<std::string>& recording) {
    nlohmann::json list = nlohmann::json::array();
    for (int i = 1; i <= count; ++i) {
        std::string id = fmt::format("20250314-0930{:02d}", i);
        nlohmann::json audio = nlohmann::json::array();
        if (i % 2 == 0) audio.push_back({{"file", "me.wav"}, {"speaker", {{"kind", "me"}}}, {"duration_ms", 60000 * i}});
        list.push_back({{"id", id},
                        {"title", i == 1 ? "Планёрка команды" : fmt::format("Встреча {}", i)},
                        {"created_at", "2025-03-14T09:30:00+03:00"},
                        {"updated_at", "2025-03-14T09:30:00+03:00"},
                        {"audio", audio},
                        {"recording", recording && *recording == id},
                        {"transcribed_at", i % 4 == 0 ? nlohmann::json("2025-03-14T10:00:00+03:00") : nlohmann::json()},
                        {"markers", nlohmann::json::array()}});
    }
    return list.dump();
}

bridge::Dispatch fake_core(commands::Host& host, Script script) {
    return [&host, script](std::string_view name, std::string_view args_json, bridge::Respond respond) {
        auto args = nlohmann::json::parse(args_json, nullptr, false);
        if (name == "echo") return respond({true, std::string(args_json)});
        if (name == "fail") return respond({false, bridge::json_string(args.value("text", ""))});
        if (name == "list_meetings") return respond({true, meetings_json(script.meetings, script.recording)});
        if (name == "get_settings") return respond({true, R"({"capture_supported":true})"});
        if (name == "recorder_status") {
            if (!script.recording) return respond({true, "null"});
            return respond({true, nlohmann::json{{"meeting_id", *script.recording},
                                                 {"started_at", "2025-03-14T09:30:00+03:00"},
                                                 {"paused", false},
                                                 {"system", true},
                                                 {"system_error", nullptr},
                                                 {"position_ms", 754000}}
                                      .dump()});
        }
        if (name == "drop_answer") return;
        if (name == "allow") {
            host.allow_playback(args.value("path", ""));
            return respond({true, "null"});
        }
        if (name == "events") {
            int count = args.value("count", 3);
            std::string text = args.value("text", "");
            std::thread([&host, count, text, respond = std::move(respond)] {
                for (int i = 0; i < count; ++i)
                    host.emit("hudlo://progress",
                              nlohmann::json{{"meeting_id", "e"}, {"n", i}, {"text", text}}.dump());
                respond({true, nlohmann::json{{"count", count}}.dump()});
            }).detach();
            return;
        }
        respond({false, bridge::json_string("нет такой команды: " + std::string(name))});
    };
}

}  // namespace

int main(int argc, char** argv) {
    Script script;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--meetings" && i + 1 < argc) script.meetings = std::stoi(argv[++i]);
        else if (arg == "--recording" && i + 1 < argc) script.recording = argv[++i];
        else if (arg == "--fail-setup" && i + 1 < argc) script.setup_failure = argv[++i];
        else args.push_back(arg);
    }
    auto options = window::parse_options(args);
    if (!options) {
        std::fprintf(stderr, "%s\n", options.error().c_str());
        return 2;
    }
    if (auto own = resources::folder()) options->front_end = *own / "ui";
    return window::run(*options, [script](commands::Host& host) -> std::expected<bridge::Dispatch, std::string> {
        if (script.setup_failure) return std::unexpected(*script.setup_failure);
        return fake_core(host, script);
    });
}
