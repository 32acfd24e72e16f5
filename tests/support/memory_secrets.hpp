// A key store in memory for the tests of the commands that use keys; it can be made to fail
// the way the desktop's key store does (locked, not answering).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/settings.hpp"

namespace testing_support {

class MemorySecrets final : public settings::Secrets {
public:
    std::expected<std::optional<std::string>, settings::Error> get(std::string_view name) override;
    std::expected<void, settings::Error> set(std::string_view name, std::string_view value) override;
    std::expected<void, settings::Error> remove(std::string_view name) override;

    // While set, every operation fails with settings::Error::Keyring carrying this text.
    void fail_with(std::optional<std::string> text);
    // What is stored, without going through get (which may be set to fail).
    std::optional<std::string> stored(std::string_view name) const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> values_;
    std::optional<std::string> failure_;
};

}  // namespace testing_support
