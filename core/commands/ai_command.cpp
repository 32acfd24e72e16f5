// `run_command`: one note section written by a chat model from the note itself.
#include "base/strict_json.hpp"
#include "core/commands/long_commands.hpp"
#include "core/notes.hpp"
#include "core/openrouter.hpp"

namespace commands {

std::expected<CommandResult, std::string> run_command(LongState& state, std::string_view id,
                                                      const ai::Command& command) {
    auto key = state.key();
    if (!key) return std::unexpected(key.error());
    auto job = state.start_job(id);
    if (!job) return std::unexpected(job.error());
    auto settings = state.settings();
    if (!settings) return std::unexpected(settings.error());
    auto detail = state.store()->get(id);
    if (!detail) return std::unexpected(detail.error().text());
    auto heading = ai::heading(command);
    if (!heading) return std::unexpected(heading.error().text());
    auto prompts = ai::prepare(command, notes::remove(detail->note, *heading));
    if (!prompts) return std::unexpected(prompts.error().text());

    const openrouter::Client client(*key, state.service_url());
    Host& host = state.host();
    auto answer = client.complete(
        settings->ai_model, prompts->system, prompts->user,
        [&](std::string_view piece) {
            host.emit(answer_event, strict_json::compact(to_json(AnswerPiece{std::string(id), *heading, std::string(piece)})));
        },
        job->token);
    // An answer that finished wins over a cancellation that came after it; a request ended by
    // the cancellation is the cancellation.
    if (!answer && job->token.stop_requested()) return std::unexpected(std::string(cancelled_command_text));
    if (!answer) return std::unexpected(answer.error().text());

    auto note = state.store()->upsert_section(id, *heading, ai::to_block(*heading, answer->text));
    if (!note) return std::unexpected(note.error().text());
    return CommandResult{std::move(*note), std::move(*heading)};
}

}  // namespace commands
