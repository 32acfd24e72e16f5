/*
 * Connects the dispatch table to the long commands. Each row wraps the application state in an
 * adapter on the stack, runs the command to its end and turns the typed outcome into a JSON
 * result, with an error string passing through unchanged. The adapter only refers to the state and
 * lives no longer than the call.
 */
#include "core/commands/long_app.hpp"

namespace commands {
namespace {

std::expected<ai::Command, std::string> read_ai_command(const Args& args, std::string_view key) {
    return read_required<ai::Command>(args, key, ai::command_from_json);
}

template <class T>
Result as_result(std::expected<T, std::string> outcome) {
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    return to_json(*outcome);
}

}  // namespace

std::expected<JobSlot, std::string> AppLongState::start_job(std::string_view id) {
    auto job = app_.start_job(id);
    if (!job) return std::unexpected(std::move(job.error()));
    // Shared ownership lets the job sit behind JobSlot's type-erased guard. The token is copied
    // out before `held` is moved away.
    auto held = std::make_shared<Job>(std::move(*job));
    std::stop_token token = held->token;
    return JobSlot{std::move(token), std::move(held)};
}

Arg<ai::Command> ai_command_arg(std::string_view key) { return {key, read_ai_command}; }

namespace rows {

Result transcribe_meeting(AppState& state, std::string id) {
    AppLongState long_state(state);
    return as_result(commands::transcribe_meeting(long_state, id));
}

Result regroup_speakers(AppState& state, std::string id, std::optional<std::uint64_t> count) {
    AppLongState long_state(state);
    return as_result(commands::regroup_speakers(long_state, id, count));
}

Result run_command(AppState& state, std::string id, ai::Command command) {
    AppLongState long_state(state);
    return as_result(commands::run_command(long_state, id, command));
}

}  // namespace rows

}  // namespace commands
