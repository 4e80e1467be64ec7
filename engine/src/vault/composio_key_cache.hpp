#pragma once
// The Composio API key read from the secret store, cached per engine data folder so that
// Composio calls need not ask the store each time. Storing a new key clears the cache.
#include <filesystem>
#include <optional>
#include <string>

namespace pellakin::vault {

std::optional<std::string> composio_cached_key(const std::filesystem::path& data_dir);
void remember_composio_key(const std::filesystem::path& data_dir, std::string key);
// The next Composio call reads the key from the store again.
void forget_composio_key_cache(const std::filesystem::path& data_dir);

}  // namespace pellakin::vault
