/*
 * Holds the state a long command runs against and makes the meetings and sound it works on.
 * start_job enters a meeting id in a map, cancel and job_running look it up there, and the
 * returned slot takes it out again. Jobs and recorded events have separate mutexes, and the test
 * hooks are called with neither held.
 */
#include "support/long_state.hpp"

#include <cstring>
#include <fstream>
#include <stdexcept>

#include "base/datetime.hpp"
#include "support/temp_dir.hpp"

namespace testing_support {

void RecordingHost::emit(std::string_view event, std::string payload_json) {
    Emitted emitted{std::string(event), std::move(payload_json)};
    {
        std::lock_guard lock(mutex_);
        events_.push_back(emitted);
    }
    // Called after the lock is released, so the hook may call events() or emit again without
    // deadlocking on mutex_. It still needs the event, which is why the vector got a copy.
    if (on_emit) on_emit(emitted);
}

std::vector<Emitted> RecordingHost::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

LongState::LongState(std::filesystem::path library, std::string service_url, std::filesystem::path voices_model)
    : store_(std::make_shared<meetings::Store>(std::move(library))),
      service_url_(std::move(service_url)),
      voices_model_(std::move(voices_model)) {
    settings_value.ai_model = "openai/gpt-4o-mini";
    settings_value.stt_model = "openai/whisper-1";
    settings_value.language = " ru ";
}

bool LongState::is_recording(std::string_view id) const { return !recording_id.empty() && recording_id == id; }

std::expected<std::string, std::string> LongState::key() const { return std::string("sk-or-v1-test"); }

std::expected<settings::Settings, std::string> LongState::settings() const { return settings_value; }

std::expected<commands::JobSlot, std::string> LongState::start_job(std::string_view id) {
    std::lock_guard lock(jobs_mutex_);
    if (jobs_.contains(id)) return std::unexpected(std::string("Над этой записью уже идёт работа — дождись её или отмени"));
    std::stop_source source;
    jobs_.emplace(std::string(id), source);
    // A shared_ptr runs its custom deleter even for a null pointer, so the id is freed when the
    // last copy of the guard goes. The deleter captures this, so the slot must not outlive this
    // object.
    auto guard = std::shared_ptr<void>(nullptr, [this, key = std::string(id)](void*) {
        std::lock_guard lock(jobs_mutex_);
        jobs_.erase(key);
    });
    return commands::JobSlot{source.get_token(), std::move(guard)};
}

bool LongState::cancel(std::string_view id) {
    std::lock_guard lock(jobs_mutex_);
    auto job = jobs_.find(id);
    if (job == jobs_.end()) return false;
    // Copies of a stop_source share one state, so this reaches the token start_job returned. The
    // entry stays until the guard goes: until then job_running is true and a new start is refused.
    job->second.request_stop();
    return true;
}

bool LongState::job_running(std::string_view id) const {
    std::lock_guard lock(jobs_mutex_);
    return jobs_.find(id) != jobs_.end();
}

std::shared_ptr<meetings::Store> LongState::store() const {
    const std::size_t call = ++store_calls_;
    if (on_store) on_store(call);
    return store_;
}

std::string add_meeting(meetings::Store& store, const std::vector<meetings::AudioTrack>& tracks) {
    auto meeting = store.create("Встреча", datetime::now());
    if (!meeting) throw std::runtime_error(meeting.error().text());
    auto stopped = store.set_recording(meeting->id, false, tracks);
    if (!stopped) throw std::runtime_error(stopped.error().text());
    return meeting->id;
}

std::vector<std::int16_t> speak(const std::filesystem::path& work, const std::string& voice, const std::string& text) {
    const auto txt = work / "speak.txt";
    const auto wav = work / "speak.wav";
    const auto raw = work / "speak.raw";
    // Passing the text through a file keeps its quotes away from the shell.
    write_file(txt, text);
    const std::string command = "espeak-ng -v '" + voice + "' -f '" + txt.string() + "' -w '" + wav.string() +
                                "' && sox -q -v 0.8 '" + wav.string() +
                                "' -r 16000 -c 1 -b 16 -e signed-integer -t raw '" + raw.string() + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("espeak-ng or sox failed");
    const std::string bytes = read_file(raw);
    // Two bytes make one sample, so 32000 bytes give 16000 samples, one second.
    std::vector<std::int16_t> samples(bytes.size() / 2);
    std::memcpy(samples.data(), bytes.data(), samples.size() * 2);
    return samples;
}

void write_wav(const std::filesystem::path& path, const std::vector<std::int16_t>& samples) {
    auto writer = pcm::WavWriter::create(path);
    if (!writer || !writer->write(samples) || !writer->flush()) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace testing_support
