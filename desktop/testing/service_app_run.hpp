#pragma once
// Test helper: the scripted program in a home of its own, beside a real Secret Service on a
// private bus and a scripted service on 127.0.0.1 that `route` answers. The program is asked to
// quit when the fixture ends, and an exit that is not clean (a thread still at work on a shell
// gone, say) fails the test. Tests only: it reports through GoogleTest.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/hex.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "desktop/src/auth/keychain_slot.hpp"
#include "desktop/testing/fake_service.hpp"
#include "desktop/testing/scripted_app.hpp"
#include "desktop/testing/secret_service.hpp"

namespace pellakin::desktop::testing {

class ServiceAppRun {
 public:
  explicit ServiceAppRun(FakeService::Route route) : keyring_(home_.path() / "keyring"), service_(std::move(route)) {}
  // A fixture whose route reads its own members quits in its own destructor, before they go.
  virtual ~ServiceAppRun() { quit(); }
  ServiceAppRun(const ServiceAppRun&) = delete;
  ServiceAppRun& operator=(const ServiceAppRun&) = delete;

  // Why the Secret Service is not up; empty when it is.
  const std::string& unavailable() const { return keyring_.error(); }
  std::string url() const { return service_.url(); }
  std::filesystem::path data_dir() const { return home_.path() / "home/.local/share/app.corvessa.desktop"; }
  std::vector<FakeRequest> service_requests() { return service_.requests(); }
  // The keyring, to lock or unlock between the program's runs.
  SecretServiceSession& keyring() { return keyring_; }

  // The program with `args`, on the scripted service and the keyring's bus.
  void start_app(const std::vector<std::string>& args) {
    app = std::make_unique<ScriptedApp>(home_.path() / "home", args,
                                        std::vector<std::pair<std::string, std::string>>{
                                            {"CORVESSA_SERVICE_URL", url()},
                                            {"DBUS_SESSION_BUS_ADDRESS", keyring_.bus_address()}});
  }
  void quit() {
    if (!app) return;
    EXPECT_TRUE(app->quit().success());
    app.reset();
  }

  // An item of the program's tokens stored as the program stores it: hex, with the marker that
  // its move from the earlier store is done.
  void store_token(const std::string& account, const std::string& value) {
    for (const auto& [name, secret] :
         std::vector<std::pair<std::string, std::string>>{{account, hex_lower(value)}, {"moved-" + account, "31"}})
      ASSERT_TRUE(keyring_.secret_tool({"store", "--label=x", "xdg:schema", "org.freedesktop.Secret.Generic", "service",
                                        kTokensService, "account", name},
                                       secret)
                      .status.success());
  }
  // The item's value; nothing when there is none.
  std::optional<std::string> stored_token(const std::string& account) {
    auto out = keyring_.secret_tool({"lookup", "service", kTokensService, "account", account});
    if (!out.status.success()) return std::nullopt;
    return hex_decode_text(out.out);
  }

  std::string log() { return pellakin::testing::read_file(app->log_dir() / "desktop.log"); }
  bool log_has(const std::string& line) {
    return pellakin::testing::eventually([&] { return log().find(line) != std::string::npos; });
  }

  std::unique_ptr<ScriptedApp> app;

 private:
  pellakin::testing::TempDir home_;
  SecretServiceSession keyring_;
  FakeService service_;
};

}  // namespace pellakin::desktop::testing
