// The dispatcher of the named commands: one table of the commands (name, argument readers,
// main or async, body), the decoding of their argument objects, and the one convention for
// answers. It is not a host: the window and the test driver call `invoke` and carry the
// answers to the page.
//
// Adding a command is one row in `table()` (dispatch.cpp):
//   row("regroup_speakers", Runs::Async, reads(text_arg("id"), optional_count_arg("count")), regroup_speakers),
// where the body is `Result regroup_speakers(AppState&, std::string id, std::optional<std::uint64_t> count)`
// and gets the arguments in the order of `reads`. Bodies return the result's JSON (null for
// none) or the failure text; the dispatcher turns an escaped exception into a fixed sentence.
// Async bodies that need the worker's stop token (set only when the state goes away) take a
// trailing std::stop_token parameter.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/strict_json.hpp"
#include "core/commands/state.hpp"
#include "core/meetings.hpp"
#include "core/settings.hpp"

namespace commands {

struct Answer {
    bool ok;           // ok: the result's compact JSON; otherwise one JSON string, the failure text
    std::string json;
};
using Respond = std::function<void(Answer)>;

// Called on the host's main thread. Runs a main command at once, or hands an async one to a
// worker and returns. `respond` is called exactly once (also for an unknown name, a bad
// argument, or a body that throws): on the main thread for main commands, on the worker for
// async ones, after every event the command emitted.
void invoke(AppState& state, std::string_view name, std::string_view args_json, Respond respond);

// ---- The table ---------------------------------------------------------------------------------

enum class Runs { Main, Async };

// The argument object of one call, with the command's name for the texts of bad arguments.
struct Args {
    std::string_view command;
    const strict_json::Value& object;

    const strict_json::Value* find(std::string_view key) const;  // null for an absent key or null
    std::string missing(std::string_view key) const;
    std::string bad(std::string_view key, const strict_json::Error& error) const;
};

// A required or optional argument through a decoder of strict_json values, for the readers
// of the arguments below and of the commands' own argument kinds.
template <class T, class Decode>
std::expected<T, std::string> read_required(const Args& args, std::string_view key, Decode decode) {
    const auto* value = args.find(key);
    if (!value) return std::unexpected(args.missing(key));
    auto decoded = decode(*value);
    if (!decoded) return std::unexpected(args.bad(key, decoded.error()));
    return T(std::move(*decoded));
}

template <class T, class Decode>
std::expected<std::optional<T>, std::string> read_optional(const Args& args, std::string_view key, Decode decode) {
    const auto* value = args.find(key);
    if (!value) return std::optional<T>();
    auto decoded = decode(*value);
    if (!decoded) return std::unexpected(args.bad(key, decoded.error()));
    return std::optional<T>(std::move(*decoded));
}

// One argument: its key and its decoder.
template <class T>
struct Arg {
    std::string_view key;
    std::expected<T, std::string> (*read)(const Args&, std::string_view key);
};

Arg<std::string> text_arg(std::string_view key);
Arg<std::optional<std::string>> optional_text_arg(std::string_view key);
Arg<bool> bool_arg(std::string_view key);
Arg<std::optional<std::uint64_t>> optional_u64_arg(std::string_view key);
Arg<std::optional<std::uint64_t>> optional_count_arg(std::string_view key);
Arg<std::vector<meetings::Marker>> markers_arg(std::string_view key);
Arg<settings::Settings> settings_arg(std::string_view key);

template <class... T>
std::tuple<Arg<T>...> reads(Arg<T>... args) {
    return {args...};
}

struct Command {
    std::string_view name;
    Runs runs;
    // Decodes the arguments in order (the first bad one ends it) and runs the body.
    std::function<Result(AppState&, const Args&, std::stop_token)> run;
};

template <class Body, class... T>
Command row(std::string_view name, Runs runs, std::tuple<Arg<T>...> args, Body body) {
    return Command{name, runs, [args, body](AppState& state, const Args& given, std::stop_token stop) -> Result {
                       std::tuple<std::optional<T>...> values;
                       std::string failure;
                       bool ok = true;
                       auto take = [&](const auto& arg, auto& slot) {
                           if (!ok) return;
                           auto value = arg.read(given, arg.key);
                           if (value) slot = std::move(*value);
                           else {
                               ok = false;
                               failure = std::move(value.error());
                           }
                       };
                       [&]<std::size_t... I>(std::index_sequence<I...>) {
                           (take(std::get<I>(args), std::get<I>(values)), ...);
                       }(std::index_sequence_for<T...>{});
                       if (!ok) return std::unexpected(std::move(failure));
                       return std::apply(
                           [&](auto&... slot) -> Result {
                               if constexpr (std::is_invocable_v<Body, AppState&, T..., std::stop_token>) {
                                   return body(state, std::move(*slot)..., std::move(stop));
                               } else {
                                   return body(state, std::move(*slot)...);
                               }
                           },
                           values);
                   }};
}

// Every command of the program, in the order of the table.
const std::vector<Command>& table();

// The dispatcher's own texts.
std::string unknown_command_text(std::string_view name);
std::string crashed_text(std::string_view name);

}  // namespace commands
