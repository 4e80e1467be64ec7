#pragma once
// The container tools' registry logins (podman's, buildah's, skopeo's `auth.json`, docker's old
// `~/.dockercfg`): those tools parse the file at every pull, a public image's too, and stop at one
// that is no JSON. So where the walls hide one, what the run reads there is an object with no
// login in it, not an empty file. The engine names them (credential_stores.hpp); the sandbox
// program knows them by name.
#include <string_view>

namespace pellakin::sandbox {

// Below the home's `.config`, the user's runtime folder and /run/containers/<uid>.
inline constexpr std::string_view kContainerLogin = "containers/auth.json";
inline constexpr std::string_view kDockerLogin = ".dockercfg";
// What a hidden one reads as.
inline constexpr std::string_view kNoRegistryLogins = "{}\n";

// Whether `path` is one of those by its name: `auth.json` in a `containers` folder or in a folder
// of one (/run/containers/<uid>), or a `.dockercfg`.
constexpr bool is_registry_login(std::string_view path) {
  auto folder_of = [](std::string_view p) {
    const auto slash = p.rfind('/');
    return slash == std::string_view::npos ? std::string_view() : p.substr(0, slash);
  };
  auto name_of = [](std::string_view p) {
    const auto slash = p.rfind('/');
    return slash == std::string_view::npos ? p : p.substr(slash + 1);
  };
  if (name_of(path) == kDockerLogin) return true;
  if (name_of(path) != "auth.json") return false;
  const std::string_view folder = folder_of(path);
  return name_of(folder) == "containers" || name_of(folder_of(folder)) == "containers";
}

}  // namespace pellakin::sandbox
