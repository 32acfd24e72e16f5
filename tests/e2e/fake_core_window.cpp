// The real window around a fake core, for the bridge's functional tests: "echo" answers its
// arguments, "fail" fails with args.text, "events" emits args.count progress events from a
// worker and then answers, "drop_answer" never calls back,
// "allow" lets the page play files below args.path; the shell's own loads answer
// empty data. Test-only.
#include <thread>

#include <nlohmann/json.hpp>

#include "shell/resources.hpp"
#include "shell/window.hpp"

namespace {

bridge::Dispatch fake_core(commands::Host& host) {
    return [&host](std::string_view name, std::string_view args_json, bridge::Respond respond) {
        auto args = nlohmann::json::parse(args_json, nullptr, false);
        if (name == "echo") return respond({true, std::string(args_json)});
        if (name == "fail") return respond({false, bridge::json_string(args.value("text", ""))});
        if (name == "list_meetings") return respond({true, "[]"});
        if (name == "get_settings") return respond({true, R"({"capture_supported":true})"});
        if (name == "recorder_status") return respond({true, "null"});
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
    auto options = window::parse_options(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        std::fprintf(stderr, "%s\n", options.error().c_str());
        return 2;
    }
    if (auto own = resources::folder()) options->front_end = *own / "ui";
    return window::run(*options, [](commands::Host& host) -> std::expected<bridge::Dispatch, std::string> {
        return fake_core(host);
    });
}
