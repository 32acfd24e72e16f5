// `regroup_speakers`: the other participants clustered again from voices.json, without the
// service.
#include "core/commands/long_commands.hpp"

namespace commands {

std::expected<RegroupResult, std::string> regroup_speakers(LongState& state, std::string_view id,
                                                           std::optional<std::uint64_t> count) {
    // Whatever the reason for the failed load, the caller gets the same advice to transcribe
    // again.
    auto voices = state.store()->load_voices(id);
    if (!voices) return std::unexpected(std::string(no_voices_text));
    // Presence is tested before the value is read: 3 becomes Count{3}, while 0 and no value both
    // become Threshold{0.0f}.
    const cluster::Stop stop = count && *count > 0
                                   ? cluster::Stop(cluster::Stop::Count{static_cast<std::size_t>(*count)})
                                   : cluster::Stop(cluster::Stop::Threshold{0.0f});
    const std::vector<transcript::Segment> segments = speakers::label(*voices, stop);
    auto note = state.store()->upsert_section(id, "Расшифровка", transcript::to_markdown(segments));
    if (!note) return std::unexpected(note.error().text());
    // The number of voices is counted from the new labels, not copied from the request, so it
    // reports what the clustering really produced.
    return RegroupResult{std::move(*note), speakers::voice_count(segments)};
}

}  // namespace commands
