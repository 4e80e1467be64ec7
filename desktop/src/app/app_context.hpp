#pragma once
// The application's fixed configuration: identity, security policy, bundle facts and the
// settings of the deep-link and updater plug-ins. Nothing in it comes from disk, the
// environment or the command line; it is built once, on a thread with an 8 MiB stack.
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/src/platform/shell.hpp"
#include "desktop/src/service/service_url.hpp"
#include "versions.hpp"

namespace pellakin::desktop {

inline constexpr const char* kProductName = "Corvessa";
inline constexpr const char* kVersion = desktop_version;
// The version of the engine built and shipped with this program, as `pellakin --version` says it.
inline constexpr const char* kEngineVersion = engine_version;
inline constexpr const char* kBundleId = "app.corvessa.desktop";

struct PackageInfo {
  std::string name;
  int major = 0, minor = 0, patch = 0;
  std::string authors;
  std::string description;
  std::string program;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string bundle_id;
  std::string security_policy;
  std::string page_folder;
  std::string dev_url;
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_programs;
  std::string minimum_system_version;
  Json plugins;  // "deep-link" and "updater"
  PackageInfo package;
  std::vector<uint8_t> default_window_icon;  // 32 x 32 RGBA
  PageTable pages;                           // the embedded local pages and their script digests
  CommandAccessTable access;                 // which window may call which command

  // What the shell is built from; it points into this context, which outlives the shell.
  ShellIdentity shell_identity() const { return {product_name, bundle_id, version, security_policy, &pages, &access}; }
};

// Throws when a value cannot be parsed (a URL pattern of the access table).
AppContext build_app_context(PageTable pages);

// Builds the context on its own thread with an 8 MiB stack and waits for it. Ends the program
// when the thread cannot be made ("unable to create thread with 8MiB stack") or the build fails
// (exit status 101).
AppContext build_app_context_on_big_stack(PageTable pages);

// An update address with {{target}}, {{arch}} and {{current_version}} filled in.
std::string fill_update_endpoint(std::string url, std::string_view version);
// The same address on the service in use (CORVESSA_SERVICE_URL may point elsewhere).
std::string service_update_endpoint(std::string_view service_base);
// The built-in key every downloaded update must be signed with.
std::string updater_public_key();

}  // namespace pellakin::desktop
