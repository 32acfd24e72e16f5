/*
 * Carries out the settings screen's commands on the shared AppState, giving back JSON on success
 * and a text to show on failure. Settings are read from and written to state.settings_path on each
 * call, while the key goes through state.secrets and is checked with a client built for that one
 * call. Moving the library is the long sequence: it takes the move mark, validates the new
 * setting, then holds the store's write lock while it moves the meetings, saves the setting and
 * swaps the store.
 */
#include "core/commands/settings.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "core/commands/library.hpp"
#include "core/openrouter.hpp"

namespace commands {

namespace fs = std::filesystem;

namespace {

// For showing only: the bytes of a Linux path need not be UTF-8, and what the lossy conversion
// changes can't be turned back into the path.
std::string display_path(const fs::path& path) { return text::lossy_utf8(path.native()); }

// Equal as paths, component by component: a trailing separator makes no difference.
bool same_path(const fs::path& a, const fs::path& b) {
    auto normal = [](const fs::path& p) {
        auto n = p.lexically_normal();
        // lexically_normal keeps a trailing separator as an empty last component, so "/a/b/" goes
        // to its parent "/a/b", while "/" has no file name either and stays as it is. Links are
        // not followed: two names of one folder count as different.
        return n.has_filename() || n == n.root_path() ? n : n.parent_path();
    };
    return normal(a) == normal(b);
}

Result key_info_result(std::expected<openrouter::KeyInfo, openrouter::Error> info) {
    if (!info) return std::unexpected(info.error().text());
    return openrouter::to_json(*info);
}

// Frees the move mark on every way out of set_storage_dir.
struct MoveMark {
    AppState& state;
    ~MoveMark() { state.end_move(); }
};

}  // namespace

nlohmann::ordered_json to_json(const SettingsView& view) {
    nlohmann::ordered_json out;
    out["settings"] = settings::to_json(view.settings);
    out["openrouter_key"] = view.openrouter_key ? nlohmann::ordered_json(*view.openrouter_key) : nullptr;
    out["meetings_dir"] = view.meetings_dir;
    out["default_meetings_dir"] = view.default_meetings_dir;
    out["capture_supported"] = view.capture_supported;
    return out;
}

Result get_settings(AppState& state) {
    auto loaded = state.settings();
    if (!loaded) return std::unexpected(loaded.error());
    // Two layers: an error means the key store failed and fails the command, an empty optional
    // means no key is stored and leaves the view's key null.
    auto key = state.secrets->get(settings::openrouter_key_name);
    if (!key) return std::unexpected(key.error().text());
    std::optional<std::string> masked;
    if (*key) masked = settings::mask_key(**key);
    return to_json(SettingsView{std::move(*loaded), std::move(masked), display_path(state.store()->root()),
                                display_path(state.default_meetings_dir), true});
}

Result save_settings(AppState& state, settings::Settings chosen) {
    auto saved = settings::Settings::save(chosen, state.settings_path);
    if (!saved) return std::unexpected(saved.error().text());
    return nullptr;
}

Result set_storage_dir(AppState& state, std::optional<std::string> path) {
    {
        std::lock_guard lock(state.recording_lock);
        if (state.recording) return std::unexpected(std::string(kStopRecordingFirstText));
    }
    // From here until the new store is in place no job can start, so none can write into a
    // folder that is moving away.
    if (auto refused = state.begin_move(); !refused) return std::unexpected(refused.error());
    // Made only after begin_move has succeeded, since a refused move has no mark to free. It is
    // declared before the write lock, so the lock is released first and end_move takes the jobs
    // lock on its own.
    MoveMark mark{state};

    fs::path new_root = state.default_meetings_dir;
    if (path && !text::is_blank(*path)) {
        auto given = files::path_from_text(text::trim(*path));
        if (!given) return std::unexpected(given.error().message);
        // A relative folder would depend on where the program was started from.
        if (!given->is_absolute()) return std::unexpected(std::string(kRelativeFolderText));
        new_root = *given;
    }
    auto chosen = state.settings();
    if (!chosen) return std::unexpected(chosen.error());
    // The default folder is stored as an empty string, which library_root reads back as the
    // default at start-up.
    chosen->storage_dir = same_path(new_root, state.default_meetings_dir) ? std::string() : new_root.native();
    // Settings that load need not save: refuse before anything moves, or the library would
    // end up in the new folder while the saved setting still names the old one.
    if (auto valid = settings::Settings::validate(*chosen); !valid) return std::unexpected(valid.error().text());

    auto write = state.lock_store_for_move();
    // store() would lock the same mutex again on this thread, so the handle is read directly while
    // the write lock is held.
    auto moved = state.store_locked()->move_all_to(new_root);
    if (!moved) return std::unexpected(moved.error().text());
    if (auto saved = settings::Settings::save(*chosen, state.settings_path); !saved) {
        return std::unexpected(saved.error().text());
    }
    state.replace_store_locked(std::make_shared<meetings::Store>(new_root));
    allow_playback(state, new_root);
    return display_path(new_root);
}

// An entry that isn't installed gives null and the next is tried, but the first one found settles
// the outcome: if it fails to launch, its error is returned and no later entry is tried.
std::expected<void, std::string> open_sound_settings(std::span<const std::string_view> desktop_ids) {
    for (auto id : desktop_ids) {
        GDesktopAppInfo* info = g_desktop_app_info_new(std::string(id).c_str());
        if (!info) continue;
        GError* error = nullptr;
        bool launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
        g_object_unref(info);
        if (launched) return {};
        std::string text = error ? error->message : "не удалось открыть настройки звука";
        if (error) g_error_free(error);
        return std::unexpected(std::move(text));
    }
    return std::unexpected(std::string(kNoSoundSettingsText));
}

Result open_privacy(AppState&, std::string) {
    // Both the microphone and the computer's sound are granted in the desktop's sound settings.
    auto opened = open_sound_settings(kSoundSettingsEntries);
    if (!opened) return std::unexpected(opened.error());
    return nullptr;
}

Result check_openrouter_key(AppState& state) {
    auto key = state.key();
    if (!key) return std::unexpected(key.error());
    return key_info_result(openrouter::Client(std::move(*key), state.service_url).key_info());
}

Result set_openrouter_key(AppState& state, std::string key) {
    std::string trimmed(text::trim(key));
    if (trimmed.empty()) return std::unexpected(std::string(kPasteKeyText));
    // The service is asked before anything is stored, so a key it turns down, or a failed request,
    // leaves the earlier key in place.
    auto info = openrouter::Client(trimmed, state.service_url).key_info();
    if (!info) return std::unexpected(info.error().text());
    if (auto stored = state.secrets->set(settings::openrouter_key_name, trimmed); !stored) {
        return std::unexpected(stored.error().text());
    }
    return openrouter::to_json(*info);
}

Result delete_openrouter_key(AppState& state) {
    auto removed = state.secrets->remove(settings::openrouter_key_name);
    if (!removed) return std::unexpected(removed.error().text());
    return nullptr;
}

}  // namespace commands
