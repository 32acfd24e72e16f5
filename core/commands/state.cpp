/*
 * Builds the shared AppState and keeps the rules for who may work when. start_job and start_import
 * hand out guards whose destructors give the slot or the count back, and begin_move succeeds only
 * while no guard is out, then turns new ones away until end_move. Those checks share one mutex, so
 * a move and a new job can't both slip through. Workers gives each async call its own thread and
 * joins the ended ones at the next spawn or at destruction. Guards point back to their AppState
 * and must not outlive it.
 */
#include "core/commands/state.hpp"

#include <system_error>

#include <glib.h>

#include "audio/source.hpp"
#include "base/text.hpp"

namespace commands {

namespace fs = std::filesystem;

// ---- Job ---------------------------------------------------------------------------------------

Job::Job(std::string id_, AppState& state, std::stop_token token_)
    : id(std::move(id_)), token(std::move(token_)), state_(&state) {}

Job::Job(Job&& other) noexcept : id(std::move(other.id)), token(std::move(other.token)), state_(other.state_) {
    // start_job moves a temporary Job into its result while it still holds jobs_lock_. Without
    // this the temporary's destructor would call release_job, which locks that mutex again on the
    // same thread.
    other.state_ = nullptr;
}

Job::~Job() {
    if (state_) state_->release_job(id);
}

// ---- Import ------------------------------------------------------------------------------------

Import::Import(Import&& other) noexcept : state_(other.state_) { other.state_ = nullptr; }

Import::~Import() {
    if (state_) state_->end_import();
}

// ---- Workers -----------------------------------------------------------------------------------

Workers::~Workers() {
    wait_idle();
    std::lock_guard lock(mutex_);
    // No call is active now, but a thread may still be destroying what `work` captured; the join
    // waits for that too.
    reap_locked();
    running_.clear();
}

void Workers::spawn(std::string_view name, std::function<void(std::stop_token)> work) {
    std::lock_guard lock(mutex_);
    reap_locked();
    ++active_;
    // List iterators stay valid while other entries come and go; `self` and finished_ depend on
    // it.
    auto self = running_.emplace(running_.end());
    // The thread looks at `self` only under the lock, which is held until it is assigned.
    try {
        *self = std::jthread([this, self, name = std::string(name), work = std::move(work)](std::stop_token stop) {
            source::name_this_thread(name);
            // `work` must not throw: an exception leaving a thread's function ends the program.
            work(std::move(stop));
            // The last step that needs mutex_, so whoever finds this entry in finished_ can join
            // the thread while holding the mutex.
            std::lock_guard done(mutex_);
            finished_.push_back(self);
            --active_;
            idle_.notify_all();
        });
    } catch (...) {
        // No thread came to be, so its entry and its count are taken back; a count left behind
        // would keep wait_idle waiting for ever.
        running_.erase(self);
        --active_;
        throw;
    }
}

// Returns at once when nothing runs. Called from inside a worker it would never return, as that
// worker counts as active.
void Workers::wait_idle() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return active_ == 0; });
}

void Workers::reap_locked() {
    for (auto it : finished_) {
        if (it->joinable()) it->join();
        running_.erase(it);
    }
    finished_.clear();
}

// ---- AppState ----------------------------------------------------------------------------------

AppState::AppState(Host& host_, fs::path settings_path_, fs::path default_meetings_dir_, fs::path voices_model_,
                   std::shared_ptr<settings::Secrets> secrets_, fs::path library_root, std::string service_url_)
    : host(host_),
      settings_path(std::move(settings_path_)),
      default_meetings_dir(std::move(default_meetings_dir_)),
      voices_model(std::move(voices_model_)),
      secrets(std::move(secrets_)),
      service_url(std::move(service_url_)),
      store_(std::make_shared<meetings::Store>(std::move(library_root))) {}

AppState::~AppState() {
    workers_.wait_idle();
    std::optional<recorder::Session> running;
    {
        std::lock_guard lock(check_lock);
        // Taken out under the lock and stopped after it is released, so the stop does not run with
        // check_lock held.
        running.swap(check);
    }
    if (running) std::move(*running).stop();
}

// The caller must not hold recording_lock, which is locked here and is not recursive.
bool AppState::is_recording(std::string_view meeting_id) {
    std::lock_guard lock(recording_lock);
    return recording && recording->meeting_id == meeting_id;
}

std::expected<std::string, std::string> AppState::key() {
    auto stored = secrets->get(settings::openrouter_key_name);
    if (!stored) return std::unexpected(stored.error().text());
    if (!*stored) return std::unexpected(std::string(kNoKeyText));
    return std::move(**stored);
}

std::expected<settings::Settings, std::string> AppState::settings() {
    auto loaded = settings::Settings::load(settings_path);
    if (!loaded) return std::unexpected(loaded.error().text());
    return std::move(*loaded);
}

std::expected<Job, std::string> AppState::start_job(std::string_view meeting_id) {
    std::lock_guard lock(jobs_lock_);
    if (moving_) return std::unexpected(std::string(kMovingText));
    if (jobs_.contains(meeting_id)) return std::unexpected(std::string(kBusyText));
    std::stop_source source;
    // The map's copy and the token share one stop state, which is how cancel_job reaches the
    // running job.
    jobs_.emplace(std::string(meeting_id), source);
    return Job(std::string(meeting_id), *this, source.get_token());
}

void AppState::cancel_job(std::string_view meeting_id) {
    std::lock_guard lock(jobs_lock_);
    // Stop callbacks registered on the token run inside request_stop, on this thread and under
    // jobs_lock_, so none may start or release a job.
    if (auto it = jobs_.find(meeting_id); it != jobs_.end()) it->second.request_stop();
}

void AppState::release_job(const std::string& id) {
    std::lock_guard lock(jobs_lock_);
    jobs_.erase(id);
}

std::expected<Import, std::string> AppState::start_import() {
    std::lock_guard lock(jobs_lock_);
    if (moving_) return std::unexpected(std::string(kMovingText));
    ++imports_;
    return Import(*this);
}

void AppState::end_import() {
    std::lock_guard lock(jobs_lock_);
    --imports_;
}

std::expected<void, std::string> AppState::begin_move() {
    std::lock_guard lock(jobs_lock_);
    if (!jobs_.empty()) return std::unexpected(std::string(kJobsRunningText));
    if (imports_ > 0) return std::unexpected(std::string(kImportRunningText));
    moving_ = true;
    return {};
}

void AppState::end_move() {
    std::lock_guard lock(jobs_lock_);
    moving_ = false;
}

// Waits while a move holds the write lock. The copied handle keeps its store alive even after a
// replacement.
std::shared_ptr<meetings::Store> AppState::store() {
    std::shared_lock lock(store_lock_);
    return store_;
}

void allow_playback(AppState& state, const fs::path& folder) { state.host.allow_playback(folder); }

// ---- Start-up ----------------------------------------------------------------------------------

namespace {

// The program's own path, when the system tells it.
std::optional<fs::path> own_executable() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe;
}

bool lies_below(const fs::path& path, fs::path folder) {
    folder = folder.lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();
    // Compared by component: below "/b/build", "/b/build/bin/app" gives "bin/app" and passes,
    // while "/b/build2/app" gives "../build2/app" and does not. The result is empty when no
    // relative form exists, as between an absolute and a relative path.
    auto relative = path.lexically_normal().lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

std::optional<fs::path> resource_folder() {
    auto exe = own_executable();
    if (!exe) return std::nullopt;
    std::error_code ec;
    // Two levels up from the program: "/usr/bin/app" leads to "/usr/share/tarvel-hudlo".
    auto installed = exe->parent_path().parent_path() / "share" / "tarvel-hudlo";
    if (fs::is_directory(installed, ec)) return installed;
#if defined(HUDLO_BUILD_DIR) && defined(HUDLO_SOURCE_DIR)
    if (lies_below(*exe, fs::path(HUDLO_BUILD_DIR))) return fs::path(HUDLO_SOURCE_DIR);
#endif
    return std::nullopt;
}

fs::path library_root(const fs::path& settings_path, const fs::path& default_root) {
    auto loaded = settings::Settings::load(settings_path);
    // Settings that fail to load are not reported here; like a blank, unusable or relative folder
    // they lead to the default root.
    if (!loaded || text::is_blank(loaded->storage_dir)) return default_root;
    auto stored = files::path_from_text(loaded->storage_dir);  // exactly as stored, spaces included
    // A relative folder would depend on where the program was started from.
    return stored && stored->is_absolute() ? *stored : default_root;
}

}  // namespace

std::expected<Folders, std::string> default_folders() {
    const char* config = g_get_user_config_dir();
    if (!config || !*config) return std::unexpected(std::string("не найдена папка настроек пользователя"));
    const char* data = g_get_user_data_dir();
    if (!data || !*data) return std::unexpected(std::string("не найдена папка данных пользователя"));
    return Folders{fs::path(config) / app_id, fs::path(data) / app_id, resource_folder()};
}

std::expected<std::unique_ptr<AppState>, std::string> setup(const Folders& folders, Host& host, Options options) {
    // An empty folder would make "settings.json" a path relative to the current directory.
    if (folders.config.empty() || folders.data.empty()) {
        return std::unexpected(std::string("не найдены папки приложения"));
    }
    auto settings_path = folders.config / "settings.json";
    auto default_root = folders.data / "meetings";
    auto voices_model = folders.resources ? *folders.resources / "models" / "voices.onnx" : fs::path();
    auto root = library_root(settings_path, default_root);

    host.allow_playback(root);
    std::shared_ptr<settings::Secrets> secrets = std::move(options.secrets);
    if (!secrets) {
        auto keyring = std::make_shared<settings::Keyring>();
        // The page asks for the settings, and so for the key, as soon as it has loaded: the
        // connection opens meanwhile, while the window waits for its web view.
        keyring->connect_ahead();
        secrets = std::move(keyring);
    }
    auto state = std::make_unique<AppState>(host, std::move(settings_path), std::move(default_root),
                                            std::move(voices_model), std::move(secrets), root,
                                            std::move(options.service_url));
    state->silence_after = options.silence_after;
    (void)state->store()->recover_interrupted();  // a failure leaves the flags for the next start
    return state;
}

}  // namespace commands
