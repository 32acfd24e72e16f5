// The settings screen's commands: settings.json, the OpenRouter key in the key store (only its
// masked form ever leaves the core), moving the library, and opening the desktop's sound
// settings. Only the two key checks run on workers: they talk to the cloud service.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/commands/state.hpp"
#include "core/settings.hpp"

namespace commands {

inline constexpr std::string_view kRelativeFolderText = "Укажи полный путь к папке — он начинается с «/»";
inline constexpr std::string_view kPasteKeyText = "Вставь ключ OpenRouter";
inline constexpr std::string_view kNoSoundSettingsText =
    "Не найдены настройки звука: установи pavucontrol или настройки звука своего рабочего стола";

// The desktop entries of the usual sound-settings programs, the first installed one wins:
// GNOME's sound panel, KDE's audio module, pavucontrol (both of its names).
inline constexpr std::string_view kSoundSettingsEntries[] = {
    "gnome-sound-panel.desktop", "kcm_pulseaudio.desktop", "org.pulseaudio.pavucontrol.desktop", "pavucontrol.desktop"};

struct SettingsView {
    settings::Settings settings;
    std::optional<std::string> openrouter_key;  // masked
    std::string meetings_dir;
    std::string default_meetings_dir;
    bool capture_supported = true;
};

nlohmann::ordered_json to_json(const SettingsView& view);

Result get_settings(AppState& state);
Result save_settings(AppState& state, settings::Settings settings);
// Moves every meeting to the new folder (the default one without a path) and makes it the
// library; the new folder as text.
Result set_storage_dir(AppState& state, std::optional<std::string> path);
// Linux has no privacy panes for sound: every `what` opens the desktop's sound settings.
Result open_privacy(AppState& state, std::string what);
Result check_openrouter_key(AppState& state);
Result set_openrouter_key(AppState& state, std::string key);
Result delete_openrouter_key(AppState& state);

// Launches the first installed of the desktop entries, waiting for the launcher's report.
std::expected<void, std::string> open_sound_settings(std::span<const std::string_view> desktop_ids);

}  // namespace commands
