#pragma once
// The folder and file names the profiles are built from, relative to the home folder unless a
// comment says otherwise. Their order fixes the order of the rules' filters and parameters.
#include <array>
#include <string_view>

#include "engine/src/sandbox/exec/settings_stand_ins.hpp"

namespace pellakin::sandbox {

// pnpm's and yarn's own folders hold the programs their set-up puts on the user's search path:
// only their stores and caches are caches.
inline constexpr std::array<std::string_view, 16> kCacheFolders = {
    ".claude",        "Library/Caches",     ".cache",      ".local/state",       ".local/share/claude",
    ".npm",           ".cargo/registry",    ".cargo/git",  "Library/pnpm/store", ".local/share/pnpm/store",
    ".pnpm-store",    ".bun/install/cache", ".yarn/berry", "go/pkg/mod",         ".gradle/caches",
    ".m2/repository",
};

// The caches of the home that the user's own tools later run code from (hook repositories, npx
// packages, crates' build scripts, wheels, jars): each run writes them only in a layer of its
// agent's own (cache_layers.hpp). The agent program's own folders are not among them.
inline constexpr std::array<std::string_view, 11> kLayeredCacheFolders = {
    ".cache",      ".npm",       ".cargo/registry", ".cargo/git",     ".local/share/pnpm/store", ".pnpm-store",
    ".bun/install/cache", ".yarn/berry", "go/pkg/mod", ".gradle/caches", ".m2/repository",
};

inline constexpr std::array<std::string_view, 15> kToolCacheFolders = {
    "Library/Caches/claude-cli-nodejs",
    "Library/Caches/pip",
    "Library/Caches/pypoetry",
    "Library/Caches/uv",
    "Library/Caches/pnpm",
    "Library/Caches/Yarn",
    "Library/Caches/node-gyp",
    "Library/Caches/typescript",
    "Library/Caches/deno",
    "Library/Caches/go-build",
    "Library/Caches/Homebrew",
    "Library/Caches/CocoaPods",
    "Library/Caches/org.swift.swiftpm",
    "Library/Caches/ms-playwright",
    "Library/Caches/electron",
};

inline constexpr std::array<std::string_view, 4> kClaudeFolders = {
    ".claude",
    ".local/share/claude",
    ".local/state/claude",
    "Library/Caches/claude-cli-nodejs",
};

// The files git reads at the top of its work tree: with the home as the workspace, the home
// repository's own, written on the host as its other entries are.
inline constexpr std::array<std::string_view, 3> kRepositoryTopFiles = {".gitignore", ".gitattributes", ".gitmodules"};

inline constexpr std::array<std::string_view, 3> kWritableFiles = {
    ".claude.json",
    ".cargo/.package-cache",
    ".cargo/.global-cache",
};

// The one table of what no run writes in the home, in every profile, whether it exists or not
// (a missing name holds the folder it would be made in): what the user's shells, session, git,
// ssh, python, editors and package tools load or start, and the folders the user's shell finds
// programs in. What claude loads is held in each of its configuration folders by
// kClaudeConfigFolders and kClaudeConfigFiles.
inline constexpr std::array<std::string_view, 26> kProtectedFolders = {
    ".ssh",
    ".aws",
    ".gnupg",
    "Library/Keychains",
    ".config/git",
    ".config/fish",
    ".config/autostart",
    ".config/systemd",
    ".config/environment.d",
    "Library/LaunchAgents",
    ".local/bin",
    ".local/share/pnpm",
    "Library/pnpm",
    ".yarn/bin",
    // python's user site (its usercustomize.py and .pth files run at every start of python)
    ".local/lib",
    // the user's systemd units and D-Bus services beside ~/.config's, and the desktop's launchers
    ".local/share/systemd",
    ".local/share/dbus-1",
    ".local/share/applications",
    ".bashrc.d",
    ".vim",
    ".config/nvim",
    ".local/share/nvim",
    ".config/pip",
    ".pip",
    // mise's settings: which install its shims in the user's shell start
    ".config/mise",
    ".mise",
};

// The caches that lie in a protected folder, writable again after it.
inline constexpr std::array<std::string_view, 2> kCachesInProtectedFolders = {
    ".local/share/pnpm/store",
    "Library/pnpm/store",
};

inline constexpr std::array<std::string_view, 32> kProtectedFiles = {
    ".zshrc",
    ".zshenv",
    ".zprofile",
    ".zlogin",
    ".zlogout",
    ".bashrc",
    ".bash_profile",
    ".bash_login",
    ".bash_logout",
    ".profile",
    ".config/fish/config.fish",
    ".gitconfig",
    ".npmrc",
    ".bash_aliases",
    ".bash_completion",
    ".pam_environment",
    ".xsessionrc",
    ".xprofile",
    ".xsession",
    ".xinitrc",
    ".vimrc",
    ".cargo/config.toml",
    ".cargo/config",
    // the versions asdf's and mise's shims start in every folder of the home without its own
    // (mise's also set the environment and hooks its activation runs in the user's shell)
    ".tool-versions",
    ".mise.toml",
    "mise.toml",
    ".mise.local.toml",
    "mise.local.toml",
    ".config/mise.toml",
    ".config/mise.local.toml",
    "mise/config.toml",
    "mise/config.local.toml",
};

// The engine's sockets in the data folder, and whether a run may connect to each: the bridge
// every run may use, and the owner's, which runs any command of the engine.
struct EngineSocket {
  std::string_view name;
  bool run_may_connect;
};
inline constexpr std::array<EngineSocket, 2> kEngineSockets = {{{"ipc.sock", true}, {"owner.sock", false}}};

// Relative to the data folder, used as prefixes; the sockets follow them.
// The automation folder holds the automation token.
inline constexpr std::array<std::string_view, 4> kEngineFiles = {"pellakin.sqlite3", "vault.sqlite3", "keychain.",
                                                                 "automation/"};

// Relative to the data folder: what a local agent's run reads there besides its roots (and its
// own agent's folder of "attachments").
inline constexpr std::array<std::string_view, 1> kLocalReadableDataFolders = {"launch"};

inline constexpr std::array<std::string_view, 17> kReadableToolFolders = {
    ".claude",
    ".local/share/claude",
    ".local/state/claude",
    ".local/bin",
    "Library/Caches/claude-cli-nodejs",
    "Library/Keychains",
    ".config/git",
    ".nvm/versions",
    ".volta",
    ".bun/bin",
    ".npm-global",
    "Library/pnpm",
    ".local/share/pnpm",
    ".local/share/fnm",
    "Library/Application Support/fnm",
    ".local/share/mise",
    ".asdf",
};

inline constexpr std::array<std::string_view, 19> kToolchainFolders = {
    ".cargo",       ".rustup",           ".nvm",   ".volta", ".bun",   ".deno",  ".npm",    ".pnpm-store", ".yarn",
    "Library/pnpm", ".local/share/pnpm", ".pyenv", ".rbenv", "go/bin", "go/pkg", ".gradle", ".m2",         ".cache",
    ".local/state",
};

// Used as prefixes.
inline constexpr std::array<std::string_view, 3> kReadableFiles = {
    ".claude.json",
    "Library/Preferences/com.apple.security",
    "Library/Preferences/.GlobalPreferences",
};

// (The container tools' registry logins: credential_stores.hpp's container_logins.)
inline constexpr std::array<std::string_view, 9> kCredentialFiles = {
    ".cargo/credentials",        ".cargo/credentials.toml",  ".gradle/gradle.properties", ".m2/settings.xml",
    ".m2/settings-security.xml", ".cache/huggingface/token", ".config/git/credentials",   ".yarn/berry/.yarnrc.yml",
    ".config/sops/age/keys.txt",
};

// Relative to each claude configuration folder.
inline constexpr std::array<std::string_view, 6> kHistoryFolders = {
    "projects", "file-history", "todos", "plans", "shell-snapshots", "paste-cache",
};

// The broad profile's lists. Left out with full access: ".config/gh".
inline constexpr std::array<std::string_view, 41> kSecretFolders = {
    ".aws",
    ".gnupg",
    ".config/gh",
    ".kube",
    ".config/gcloud",
    ".azure",
    ".config/op",
    ".password-store",
    ".terraform.d",
    ".wrangler",
    ".vercel",
    ".fly",
    ".config/stripe",
    ".config/configstore",
    ".codex",
    ".config/github-copilot",
    ".config/doctl",
    ".oci",
    ".docker",
    ".supabase",
    ".orbstack",
    ".colima",
    ".lima",
    "Library/Cookies",
    "Library/Safari",
    "Library/Containers/com.apple.Safari",
    "Library/Messages",
    "Library/Application Support/Claude",
    "Library/Application Support/BraveSoftware",
    "Library/Application Support/Microsoft Edge",
    "Library/Application Support/Arc",
    "Library/Application Support/Firefox",
    "Library/Application Support/Chromium",
    "Library/Application Support/Vivaldi",
    "Library/Application Support/com.operasoftware.Opera",
    "Library/Application Support/Opera Software",
    "Library/Application Support/Slack",
    "Library/Application Support/discord",
    "Library/Application Support/Signal",
    "Library/Application Support/Telegram Desktop",
    "Library/Application Support/WhatsApp",
};

// Followed by kCredentialFiles; left out with full access: ".git-credentials" and
// ".config/git/credentials".
inline constexpr std::array<std::string_view, 12> kSecretFilesHead = {
    ".netrc", ".npmrc", ".git-credentials", ".pypirc", ".gem/credentials", ".vault-token",
    ".pgpass", ".my.cnf", ".s3cfg",          ".boto",   ".terraformrc",     ".databrickscfg",
};

// Where Linux keeps what the lists above name by macOS's places: the desktop's keyrings, the
// browsers' and mail programs' logins, the messengers' sessions, and tokens of tools the lists
// lack.
inline constexpr std::array<std::string_view, 17> kLinuxSecretFolders = {
    ".local/share/keyrings",
    ".mozilla",
    ".thunderbird",
    ".config/google-chrome",
    ".config/chromium",
    ".config/BraveSoftware",
    ".config/microsoft-edge",
    ".config/vivaldi",
    ".config/opera",
    ".config/Slack",
    ".config/discord",
    ".config/Signal",
    ".local/share/TelegramDesktop",
    ".config/hub",
    ".config/glab-cli",
    ".config/rclone",
    ".huggingface",
};

// The entries of the home's ssh folder a run reads, besides the public keys ("*.pub"): the rest
// of it is keys.
inline constexpr std::array<std::string_view, 2> kSshReadableFiles = {"config", "known_hosts"};

// The entries of a GnuPG folder a run reads: the public keyrings and the trust database, which a
// signature's check (`gpg --verify`, `git log --show-signature`) needs. The rest of it is the
// private keys, revocation certificates, the agent's sockets and configuration.
inline constexpr std::array<std::string_view, 5> kGnupgReadableFiles = {"pubring.kbx", "pubring.gpg", "trustdb.gpg",
                                                                        "trustedkeys.kbx", "trustedkeys.gpg"};

// The folders whose entries named like a password manager's (kPasswordManagerPattern) are
// hidden: Linux's configuration and data folders.
inline constexpr std::array<std::string_view, 2> kPasswordManagerFolders = {".config", ".local/share"};

// The broad profile's start folders besides the protected ones.
inline constexpr std::array<std::string_view, 3> kStartupFolders = {
    "Library/Application Support/com.apple.backgroundtaskmanagementagent",
    ".local/share/claude",
    "Applications",
};

inline constexpr std::array<std::string_view, 5> kExtraCacheFolders = {
    ".cache", ".Trash", "Library/Caches", "Library/Logs", "Library/Developer",
};

// The roots' settings names (kRootSettingsFolders, kRootSettingsFiles, kNoMcpServers):
// exec/settings_stand_ins.hpp, shared with the sandbox program.

// Relative to each claude configuration folder.
inline constexpr std::array<std::string_view, 7> kClaudeConfigFolders = {
    "hooks", "agents", "commands", "skills", "plugins", "output-styles", "rules",
};

inline constexpr std::array<std::string_view, 4> kClaudeConfigFiles = {
    "settings.json",
    "settings.local.json",
    "CLAUDE.md",
    "keybindings.json",
};

inline constexpr std::string_view kPasswordManagerPattern =
    "(1[Pp]assword|[Aa]gile[Bb]its|[Bb]itwarden|[Kk]ee[Pp]ass|[Ll]ast[Pp]ass|[Dd]ashlane|[Kk]eeper|[Ee]npass|[Nn]ord["
    "Pp]ass|[Pp]roton ?[Pp]ass)";

// The desktop application's own folder: its name, and where macOS keeps it in the home.
inline constexpr std::string_view kDesktopAppName = "app.corvessa.desktop";
inline constexpr std::string_view kDesktopAppFolder = "Library/Application Support/app.corvessa.desktop";

}  // namespace pellakin::sandbox
