#pragma once
// The runner credential that lets this computer run agents: kept only in the keychain
// ("runner-token") and a cache filled by the first successful read.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "desktop/src/auth/keychain_slot.hpp"
#include "desktop/src/runner/engine_supervisor.hpp"

namespace pellakin::desktop {

// 1 to 512 bytes, each printable ASCII without the space.
bool is_runner_credential(std::string_view value);

class RunnerCredentialStore : public runner::CredentialSource {
 public:
  explicit RunnerCredentialStore(KeychainStores stores)
      : slot_("runner-token", stores), subject_slot_("runner-subject", std::move(stores)) {}

  std::optional<std::string> read() override;
  bool cached_present() override;
  Status save(const std::string& credential) override;
  void remove() override;
  std::optional<std::string> read_subject() override;
  Status save_subject(const std::string& account) override;

 private:
  enum class CacheState { unknown, none, value };
  KeychainSlot slot_;
  KeychainSlot subject_slot_;
  std::mutex cache_mutex_;  // never held across a keychain call
  std::condition_variable read_done_;
  bool reading_ = false;     // one read at a time: concurrent readers wait for its answer
  uint64_t changes_ = 0;     // a read that began before a save or remove does not undo it
  CacheState state_ = CacheState::unknown;
  std::string cached_;
  std::atomic<bool> present_{false};  // the cache holds a credential; read without the lock
};

}  // namespace pellakin::desktop
