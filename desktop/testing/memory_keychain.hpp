#pragma once
// Test helper: a keychain held in memory, for session stores that need no Secret Service.
#include <map>
#include <string>

#include "desktop/src/platform/keychain.hpp"

namespace pellakin::desktop::testing {

class InMemoryKeychain final : public Keychain {
 public:
  std::map<std::string, std::string> items;  // by service and account
  Result<std::optional<std::string>> find(const std::string& s, const std::string& a) override {
    auto it = items.find(s + "\n" + a);
    return it == items.end() ? std::optional<std::string>() : std::optional<std::string>(it->second);
  }
  Status add_or_replace(const std::string& s, const std::string& a, const std::string& v) override {
    items[s + "\n" + a] = v;
    return {};
  }
  Status remove(const std::string& s, const std::string& a) override {
    items.erase(s + "\n" + a);
    return {};
  }
};

}  // namespace pellakin::desktop::testing
