#include "desktop/src/app/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "desktop/src/app/command_permissions.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::size_t kContextStackBytes = 8 * 1024 * 1024;

constexpr const char* kUpdatePath = "/api/desktop/update/{{target}}/{{arch}}/{{current_version}}";

// The updater's public key: the Base64 text of a minisign public-key file.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMUUxQTBBMEVGNzUyRkQxMQpSV1FSL1ZMM0Rnb2FIcUtHK2dCM3lQbDlh"
    "SjhaVWt1eE5ZSTQxa2Q0WDM3VFUra0I2TjRoVjBVQwo=";

std::string service_host_of(std::string_view url) {
  auto start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  auto end = url.find('/', start);
  return std::string(url.substr(start, end == std::string_view::npos ? url.npos : end - start));
}

// A filled disc on a transparent ground.
std::vector<uint8_t> make_default_icon() {
  std::vector<uint8_t> rgba(32 * 32 * 4, 0);
  for (int y = 0; y < 32; ++y)
    for (int x = 0; x < 32; ++x) {
      int dx = 2 * x - 31, dy = 2 * y - 31;
      if (dx * dx + dy * dy > 30 * 30) continue;
      uint8_t* p = &rgba[static_cast<std::size_t>((y * 32 + x) * 4)];
      p[0] = 0x1f, p[1] = 0x2a, p[2] = 0x44, p[3] = 0xff;
    }
  return rgba;
}

struct ContextSlot {
  PageTable pages;
  std::optional<AppContext> context;
  std::string error;
};

void* context_thread_main(void* data) {
  auto* slot = static_cast<ContextSlot*>(data);
  try {
    slot->context = build_app_context(std::move(slot->pages));
  } catch (const std::exception& e) {
    slot->error = e.what();
  }
  return nullptr;
}

}  // namespace

AppContext build_app_context(PageTable pages) {
  AppContext c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.bundle_id = kBundleId;
  // The shell's IPC endpoint in its plain-HTTP form is the last connect source.
  c.security_policy =
      "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self' ipc: "
      "http://ipc.localhost";
  c.page_folder = "../dist";
  c.dev_url = "http://127.0.0.1:1420/";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.external_programs = {"binaries/pellakin"};
  c.minimum_system_version = "10.13";
  c.plugins = Json::object();
  c.plugins["deep-link"] = {{"desktop", {{"schemes", Json::array({"corvessa"})}}}};
  c.plugins["updater"] = {
      {"endpoints",
       Json::array({"https://" + service_host_of(kServiceUrlText) +
                    kUpdatePath})},
      {"pubkey", kUpdaterPubkey}};
  c.package = PackageInfo{kProductName, 0, 2, 5, "",
                          "Corvessa desktop: tray, native extras, web app in a native window", "corvessa-desktop"};
  c.default_window_icon = make_default_icon();
  c.pages = std::move(pages);
  auto access = build_command_access(dev_origins_enabled());
  if (!access) throw std::runtime_error(access.error());
  c.access = std::move(*access);
  return c;
}

AppContext build_app_context_on_big_stack(PageTable pages) {
  ContextSlot slot;
  slot.pages = std::move(pages);
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStackBytes);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, &context_thread_main, &slot);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fputs("unable to create thread with 8MiB stack\n", stderr);
    std::abort();
  }
  pthread_setname_np(thread, "app-context");
  pthread_join(thread, nullptr);
  if (!slot.context) {
    std::fprintf(stderr, "creating the application context failed: %s\n", slot.error.c_str());
    std::exit(101);
  }
  return std::move(*slot.context);
}

std::string fill_update_endpoint(std::string url, std::string_view version) {
  auto fill = [&](std::string_view key, std::string_view value) {
    for (auto pos = url.find(key); pos != std::string::npos; pos = url.find(key, pos + value.size()))
      url.replace(pos, key.size(), value);
  };
  fill("{{target}}", "linux");
  fill("{{arch}}", "x86_64");
  fill("{{current_version}}", version);
  return url;
}

std::string service_update_endpoint(std::string_view service_base) {
  while (service_base.ends_with('/')) service_base.remove_suffix(1);
  return fill_update_endpoint(std::string(service_base) + kUpdatePath, kVersion);
}

std::string updater_public_key() { return kUpdaterPubkey; }

}  // namespace pellakin::desktop
