/*
 * Keeps named secrets in a map, with one mutex guarding both the values and the failure switch.
 * get, set and remove check the switch before touching the map, so a failed call changes nothing
 * and the earlier values are back once fail_with receives nullopt.
 */
#include "support/memory_secrets.hpp"

namespace testing_support {

std::expected<std::optional<std::string>, settings::Error> MemorySecrets::get(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(settings::Error{settings::Error::Keyring{*failure_}});
    auto it = values_.find(name);
    // An unknown name is a successful, empty result, not an error.
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

std::expected<void, settings::Error> MemorySecrets::set(std::string_view name, std::string_view value) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(settings::Error{settings::Error::Keyring{*failure_}});
    values_.insert_or_assign(std::string(name), std::string(value));
    return {};
}

std::expected<void, settings::Error> MemorySecrets::remove(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (failure_) return std::unexpected(settings::Error{settings::Error::Keyring{*failure_}});
    // Removing a name that is not stored succeeds too.
    if (auto it = values_.find(name); it != values_.end()) values_.erase(it);
    return {};
}

void MemorySecrets::fail_with(std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(text);
}

std::optional<std::string> MemorySecrets::stored(std::string_view name) const {
    std::lock_guard lock(mutex_);
    auto it = values_.find(name);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

}  // namespace testing_support
