// The long commands as rows of the dispatch table: their bodies over the application state, and
// the reader of the AI command argument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/ai/ai.hpp"
#include "core/commands/dispatch.hpp"
#include "core/commands/long_commands.hpp"
#include "core/commands/state.hpp"

namespace commands {

// The application state as the long commands see it.
class AppLongState final : public LongState {
public:
    explicit AppLongState(AppState& app) : app_(app) {}

    bool is_recording(std::string_view id) const override { return app_.is_recording(id); }
    std::expected<std::string, std::string> key() const override { return app_.key(); }
    std::expected<settings::Settings, std::string> settings() const override { return app_.settings(); }
    std::expected<JobSlot, std::string> start_job(std::string_view id) override;
    std::shared_ptr<meetings::Store> store() const override { return app_.store(); }
    std::filesystem::path voices_model() const override { return app_.voices_model; }
    std::string service_url() const override { return app_.service_url; }
    Host& host() override { return app_.host; }

private:
    AppState& app_;
};

// The argument "command": {"kind": …, "text": …} or [kind, text].
Arg<ai::Command> ai_command_arg(std::string_view key);

// The bodies the dispatch table calls (names of their own, so that a row can name them).
namespace rows {
Result transcribe_meeting(AppState& state, std::string id);
Result regroup_speakers(AppState& state, std::string id, std::optional<std::uint64_t> count);
Result run_command(AppState& state, std::string id, ai::Command command);
}  // namespace rows

}  // namespace commands
