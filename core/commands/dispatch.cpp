/*
 * Takes a command name and its arguments as JSON text and gives one answer through the host's
 * callback. invoke looks the name up in the table and either runs the row on the calling thread or
 * hands it to a worker. Both ways go through run, which parses the text, lets the row decode its
 * arguments from Args and call the body, and encodes the result. Failures become a JSON string on
 * the way, so the host sees the same Answer form for each outcome.
 */
#include "core/commands/dispatch.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/commands/library.hpp"
#include "core/commands/long_app.hpp"
#include "core/commands/media.hpp"
#include "core/commands/recording.hpp"
#include "core/commands/settings.hpp"

namespace commands {

// ---- Arguments ---------------------------------------------------------------------------------

const strict_json::Value* Args::find(std::string_view key) const {
    // The first member with the key decides, and a null there counts as absent. The pointer leads
    // into the parsed object and is valid only as long as that lives.
    if (object.kind != strict_json::Kind::Object) return nullptr;
    for (const auto& member : object.members) {
        if (member.key == key) return member.value.kind == strict_json::Kind::Null ? nullptr : &member.value;
    }
    return nullptr;
}

std::string Args::missing(std::string_view key) const {
    // For get_meeting called with {} this gives: команда «get_meeting»: нет аргумента «id».
    return fmt::format("команда «{}»: нет аргумента «{}»", command, key);
}

std::string Args::bad(std::string_view key, const strict_json::Error& error) const {
    return fmt::format("команда «{}»: аргумент «{}»: {}", command, key, error.message);
}

// The lambda captures nothing, which lets it convert to the plain function pointer in Arg; that is
// why the key is handed in again at the call. Arg keeps only a view of the key, so the key's
// characters must outlive the table, as string literals do.
Arg<std::string> text_arg(std::string_view key) {
    return {key,
            [](const Args& a, std::string_view k) { return read_required<std::string>(a, k, strict_json::to_string); }};
}

// An absent key or null gives an empty optional, but a value that does not decode is still a
// failure.
Arg<std::optional<std::string>> optional_text_arg(std::string_view key) {
    return {key,
            [](const Args& a, std::string_view k) { return read_optional<std::string>(a, k, strict_json::to_string); }};
}

Arg<bool> bool_arg(std::string_view key) {
    return {key, [](const Args& a, std::string_view k) { return read_required<bool>(a, k, strict_json::to_bool); }};
}

Arg<std::optional<std::uint64_t>> optional_u64_arg(std::string_view key) {
    return {key,
            [](const Args& a, std::string_view k) { return read_optional<std::uint64_t>(a, k, strict_json::to_u64); }};
}

// Shares the decoder of optional_u64_arg, so it sets no limit of its own on the count.
Arg<std::optional<std::uint64_t>> optional_count_arg(std::string_view key) { return optional_u64_arg(key); }

// The decoder belongs to the meetings module; read_required puts the command and key in front of
// its error message.
Arg<std::vector<meetings::Marker>> markers_arg(std::string_view key) {
    return {key, [](const Args& a, std::string_view k) {
                return read_required<std::vector<meetings::Marker>>(a, k, meetings::markers_from_json);
            }};
}

Arg<settings::Settings> settings_arg(std::string_view key) {
    return {key, [](const Args& a, std::string_view k) {
                return read_required<settings::Settings>(a, k, settings::settings_from_json);
            }};
}

// ---- The table ---------------------------------------------------------------------------------

const std::vector<Command>& table() {
    // Built on the first call, which C++ makes thread-safe, and const afterwards. The addresses
    // that find_command returns therefore stay valid for workers. The order inside reads must
    // match the body's parameters: two text arguments swapped, such as id and title, would still
    // compile.
    static const std::vector<Command> commands = {
        row("recorder_start", Runs::Main, reads(), recorder_start),
        row("recorder_stop", Runs::Async, reads(), recorder_stop),
        row("recorder_pause", Runs::Main, reads(bool_arg("paused")), recorder_pause),
        row("recorder_status", Runs::Main, reads(), recorder_status),
        row("audio_check_start", Runs::Main, reads(), audio_check_start),
        row("audio_check_stop", Runs::Main, reads(), audio_check_stop),
        row("add_marker", Runs::Main, reads(text_arg("id"), optional_u64_arg("ms"), optional_text_arg("text")), add_marker),
        row("list_meetings", Runs::Main, reads(), list_meetings),
        row("get_meeting", Runs::Main, reads(text_arg("id")), get_meeting),
        row("rename_meeting", Runs::Main, reads(text_arg("id"), text_arg("title")), rename_meeting),
        row("delete_meeting", Runs::Main, reads(text_arg("id")), delete_meeting),
        row("open_folder", Runs::Main, reads(optional_text_arg("id")), open_folder),
        row("set_markers", Runs::Main, reads(text_arg("id"), markers_arg("markers")), set_markers),
        row("save_note", Runs::Main, reads(text_arg("id"), text_arg("text")), save_note),
        row("remove_section", Runs::Main, reads(text_arg("id"), text_arg("heading")), remove_section),
        row("cancel_job", Runs::Main, reads(text_arg("id")), cancel_job),
        row("run_command", Runs::Async, reads(text_arg("id"), ai_command_arg("command")), rows::run_command),
        row("transcribe_meeting", Runs::Async, reads(text_arg("id")), rows::transcribe_meeting),
        row("regroup_speakers", Runs::Async, reads(text_arg("id"), optional_count_arg("count")), rows::regroup_speakers),
        row("add_audio", Runs::Async, reads(text_arg("path")), add_audio),
        row("playback", Runs::Async, reads(text_arg("id")), playback),
        row("get_settings", Runs::Main, reads(), get_settings),
        row("save_settings", Runs::Main, reads(settings_arg("settings")), save_settings),
        row("set_storage_dir", Runs::Main, reads(optional_text_arg("path")), set_storage_dir),
        row("open_privacy", Runs::Main, reads(text_arg("what")), open_privacy),
        row("check_openrouter_key", Runs::Async, reads(), check_openrouter_key),
        row("set_openrouter_key", Runs::Async, reads(text_arg("key")), set_openrouter_key),
        row("delete_openrouter_key", Runs::Main, reads(), delete_openrouter_key),
    };
    return commands;
}

// ---- Dispatch ----------------------------------------------------------------------------------

std::string unknown_command_text(std::string_view name) {
    // This name matched no row and may hold arbitrary bytes, so it is converted before it goes
    // into a JSON string.
    return fmt::format("неизвестная команда «{}»", text::lossy_utf8(name));
}

std::string crashed_text(std::string_view name) {
    // The name comes from a table row here, so it needs no conversion.
    return fmt::format("команда «{}» прервалась из-за внутренней ошибки", name);
}

namespace {

Answer failure(std::string_view text) { return Answer{false, strict_json::compact(nlohmann::ordered_json(text))}; }

const Command* find_command(std::string_view name) {
    for (const auto& command : table()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

// Decodes, runs and encodes one call; nothing escapes it.
Answer run(const Command& command, AppState& state, std::string_view args_json, std::stop_token stop) {
    try {
        // Empty argument text counts as {}, so a command without arguments can be called with
        // nothing.
        auto parsed = strict_json::parse(args_json.empty() ? std::string_view("{}") : args_json);
        if (!parsed) return failure(fmt::format("команда «{}»: аргументы не читаются: {}", command.name, parsed.error().message));
        if (parsed->kind != strict_json::Kind::Object) {
            return failure(fmt::format("команда «{}»: аргументы должны быть объектом JSON", command.name));
        }
        // Args refers to the parsed value without copying it; parsed stays alive until the body
        // has returned.
        auto result = command.run(state, Args{command.name, *parsed}, std::move(stop));
        if (!result) return failure(result.error());
        return Answer{true, strict_json::compact(*result)};
    } catch (...) {
        // Also catches what the JSON encoding of the result throws, not just the body. The
        // exception's own text is not passed on.
        return failure(crashed_text(command.name));
    }
}

// Answers exactly once, even when the host's own respond throws for the first try.
void answer(const Respond& respond, Answer a) {
    // An exception from respond is swallowed and the call is not repeated, since the host may
    // already have taken the answer.
    try {
        respond(std::move(a));
    } catch (...) {
    }
}

}  // namespace

void invoke(AppState& state, std::string_view name, std::string_view args_json, Respond respond) {
    const Command* command = find_command(name);
    if (!command) return answer(respond, failure(unknown_command_text(name)));
    // The empty stop token can never report a stop, so a main command runs to its end.
    if (command->runs == Runs::Main) return answer(respond, run(*command, state, args_json, {}));

    try {
        // The worker can outlast this call, so it gets its own copy of the argument text; the
        // command pointer leads into the static table. The state is held by reference and must
        // outlive the worker. respond is copied, not moved, because the handler below still needs
        // it if spawn throws.
        state.spawn(fmt::format("hudlo-{}", command->name),
                    [command, &state, args = std::string(args_json), respond](std::stop_token stop) {
                        answer(respond, run(*command, state, args, std::move(stop)));
                    });
    } catch (...) {
        // No thread could be started: the call is answered here.
        answer(respond, failure(crashed_text(command->name)));
    }
}

}  // namespace commands
