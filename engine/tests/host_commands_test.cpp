// `pellakin serve agents|mcp|vault|automation ...`: one management command against a data folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "base/sqlite/sqlite.hpp"
#include "base/testing/temp_dir.hpp"
#include "engine/testing/db_fixture.hpp"
#include "engine/testing/engine_process.hpp"
#include "engine/testing/serve_process.hpp"
#include "engine/src/serve/host_cli.hpp"
#include "engine/src/serve/public_webhook_cli.hpp"

namespace pellakin::e2e {
namespace {

using namespace pellakin::testing;

// The usage the host commands answer a wrong use with (its words are pinned by host_cli_test),
// as a line on standard error.
const std::string kServeUsage = std::string(serve::host_usage_text) + "\n";

class HostCommands : public ::testing::Test {
 protected:
  EngineRun serve(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                  std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), "serve");
    env.try_emplace("HOME", dir.path().string());
    env.try_emplace("PELLAKIN_DATA_DIR", std::nullopt);
    env.try_emplace("PELLAKIN_KEYCHAIN", std::nullopt);
    env.try_emplace("PELLAKIN_MASTER_KEY", std::nullopt);
    return run_engine(args, env, input);
  }
  std::string data() const { return (dir / "data").string(); }
  testing::TempDir dir;
};

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

TEST_F(HostCommands, AFreshFolderHasNoAgentsAndKeepsItsLog) {
  auto r = serve({"agents", "--data-dir", data()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "No agents.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(mode_of(data()), 0700u);
  EXPECT_EQ(mode_of(dir / "data/pellakin.sqlite3"), 0600u);
  EXPECT_TRUE(std::filesystem::exists(dir / "data/pellakin.sqlite3-wal")) << "the write-ahead log stays";
}

TEST_F(HostCommands, UsageAndDataFolderErrors) {
  // The usage, then the line that says what was wrong.
  for (const auto& [args, why] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"mcp", "list", "x", "--data-dir", data()}, "Unexpected word: x"},
           {{"agents", "extra", "--data-dir", data()}, "Unexpected word: extra"},
           {{"automation", "on", "--port", "--data-dir=" + data()}, "--port needs a value"}}) {
    auto r = serve(args);
    EXPECT_EQ(r.code, 2) << args[0];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kServeUsage + why + "\n") << args[0];
  }
  std::filesystem::remove_all(dir / "data");
  auto last = serve({"agents", "--data-dir"});
  EXPECT_EQ(last.code, 2);
  EXPECT_EQ(last.err, "--data-dir needs a value\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));

  // The later option wins; neither reaches the command.
  auto later = serve({"agents", "--data-dir=" + (dir / "first").string(), "--data-dir", data()});
  EXPECT_EQ(later.code, 0) << later.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "data/pellakin.sqlite3"));
  EXPECT_FALSE(std::filesystem::exists(dir / "first"));
  // A longer option name is not the data-folder option: the command sees it and refuses it.
  auto longer = serve({"agents", "--data-dirs", "x", "--data-dir", data()});
  EXPECT_EQ(longer.code, 2);

  dir.write("file", "");
  // `serve` and its actions alike say what to do next.
  for (const std::vector<std::string>& words : {std::vector<std::string>{"agents"}, {"devices"}, {"--port", "0"}}) {
    auto args = words;
    args.insert(args.end(), {"--data-dir", (dir / "file/sub").string()});
    auto blocked = serve(args);
    EXPECT_EQ(blocked.code, 1) << words[0];
    EXPECT_EQ(blocked.err, "error: could not create " + (dir / "file/sub").string() +
                               ": Not a directory\nName a folder you may write with --data-dir PATH or "
                               "PELLAKIN_DATA_DIR.\n");
  }

  // A home that is not there (a service user's /nonexistent) is the cause named, not the folder
  // on the way that is there.
  std::vector<std::pair<std::string, std::string>> homes = {{(dir / "file/home").string(), "does not exist"},
                                                            {(dir / "file").string(), "is not a folder"}};
  if (::geteuid() != 0) homes.emplace_back("/nonexistent", "does not exist");
  for (const auto& [home, why] : homes) {
    for (const std::vector<std::string>& words : {std::vector<std::string>{"agents"}, {"--port", "0"}}) {
      auto missing = serve(words, {{"HOME", home}, {"XDG_DATA_HOME", std::nullopt}});
      EXPECT_EQ(missing.code, 1) << home;
      EXPECT_EQ(missing.err, "error: could not create " + home + "/.local/share/com.pellakin.app: the home folder " +
                                 home + " (HOME) " + why + "\nName a folder you may write with --data-dir PATH or "
                                 "PELLAKIN_DATA_DIR.\n");
    }
  }
}

// A data folder that is there but cannot be written (a read-only disk) is said to be unusable, not
// uncreatable, in the same words by every mode that opens one, before anything starts. Binding a
// folder read-only needs root; elsewhere the test is skipped.
TEST_F(HostCommands, AReadOnlyDataFolderIsSaidToBeUnusableNotUncreatable) {
  const std::filesystem::path ro = dir / "ro";
  std::filesystem::create_directories(ro);
  if (::mount(ro.c_str(), ro.c_str(), nullptr, MS_BIND, nullptr) != 0) GTEST_SKIP() << "cannot bind a folder here";
  struct Unmount {
    std::filesystem::path at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{ro};
  ASSERT_EQ(::mount(nullptr, ro.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);
  const std::string words = "cannot use " + ro.string() + " as the data folder: Read-only file system";
  struct Mode {
    std::vector<std::string> args;
    std::optional<std::string> input;
  };
  const std::string config = R"({"type":"config","protocol":1,"url":"https://127.0.0.1:9/","runner_token":"t"})";
  for (const auto& [args, input] : std::vector<Mode>{
           {{"serve", "agents"}, {}},
           {{"serve", "devices"}, {}},
           {{"serve", "--port", "0"}, {}},
           {{"runner", "--vault-service", "pellakin-test"}, config + "\n"},
           {{"decisions-set-key"}, "sk-test-key\n"},
       }) {
    auto with_folder = args;
    with_folder.insert(with_folder.end(), {"--data-dir", ro.string()});
    auto r = run_engine(with_folder,
                        {{"HOME", dir.path().string()},
                         {"PELLAKIN_DATA_DIR", std::nullopt},
                         {"PELLAKIN_KEYCHAIN", "file"},
                         {"PELLAKIN_MASTER_KEY", std::string(64, 'a')}},
                        input);
    EXPECT_EQ(r.code, 1) << args[0];
    EXPECT_EQ(r.err.rfind("error: " + words + "\n", 0), 0u) << r.err;
    if (args[0] == "runner") {
      EXPECT_NE(r.out.find(R"("code":"error","message":"Cannot use )" + ro.string() +
                           " as the data folder: Read-only file system.\""),
                std::string::npos)
          << r.out;
    }
  }
}

// A database file the engine cannot write (a folder in its place, a file without write
// permission) is named in the refusal: the folder itself is fine, and the user looks at the file.
// The mode bits hold back only a user who is not root.
TEST_F(HostCommands, ADatabaseFileThatCannotBeWrittenIsNamed) {
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string why;
  };
  std::vector<Case> cases = {
      {"folder", [](const std::filesystem::path& db) { std::filesystem::create_directories(db); }, "Is a directory"}};
  if (::geteuid() != 0) {
    cases.push_back({"read-only",
                     [](const std::filesystem::path& db) {
                       std::ofstream(db) << "";
                       std::filesystem::permissions(db, std::filesystem::perms::owner_read);
                     },
                     "Permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path data = dir / c.name;
    std::filesystem::create_directories(data);
    c.make(data / "pellakin.sqlite3");
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"serve", "--port", "0"}, std::vector<std::string>{"serve", "agents"}}) {
      auto with_folder = args;
      with_folder.insert(with_folder.end(), {"--data-dir", data.string()});
      auto r = run_engine(with_folder, {{"HOME", dir.path().string()}, {"PELLAKIN_DATA_DIR", std::nullopt}});
      EXPECT_EQ(r.code, 1) << args[1];
      EXPECT_EQ(r.err.rfind("error: cannot use " + data.string() + " as the data folder: " +
                                (data / "pellakin.sqlite3").string() + ": " + c.why + "\n",
                            0),
                0u)
          << r.err;
      EXPECT_FALSE(std::filesystem::exists(data / "serve.lock")) << args[1];
    }
  }
}

// Help and every usage refusal, for each word of `serve` that works on a data folder, leave a
// fresh home as empty as they found it: the default data folder is not made for them. Help is an
// answer (the usage on standard output, exit 0), a refusal is not (standard error, exit 2).
TEST_F(HostCommands, HelpAndUsageRefusalsWriteNothing) {
  const std::vector<std::vector<std::string>> calls = {
      {"webhooks", "--help"},   {"webhooks", "public"},     {"tunnel", "token", "--help"},
      {"pair", "--help"},       {"devices", "extra"},       {"revoke"},
      {"computer", "--help"},   {"hosts", "-h"},            {"allow-computer", "maybe"},
      {"tailscale", "--help"},  {"tailscale"},              {"tunnel", "--help"},
      {"agents", "--help"},     {"mcp", "--help"},          {"vault", "--help"},
      {"automation", "--help"}, {"devices", "--help"},      {"revoke", "-h"},
  };
  for (const auto& args : calls) {
    auto r = serve(args);
    const bool help = args.back() == "--help" || args.back() == "-h";
    EXPECT_EQ(r.code, help ? 0 : 2) << args[0] << " " << r.err;
    EXPECT_TRUE((help ? r.out : r.err).starts_with("usage: pellakin serve")) << args[0] << " " << r.out << r.err;
    EXPECT_EQ(help ? r.err : r.out, "") << args[0];
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << args[0] << " left " << (dir / ".local").string();
  }
  // The short form of `serve tailscale`, too.
  auto short_form = run_engine({"tailscale", "--help"}, {{"HOME", dir.path().string()}, {"PELLAKIN_DATA_DIR", std::nullopt}});
  EXPECT_EQ(short_form.code, 0) << short_form.err;
  EXPECT_TRUE(short_form.out.starts_with("usage: pellakin serve")) << short_form.out;
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A data folder that was there stays, with what it holds.
  ASSERT_EQ(serve({"agents", "--data-dir", data()}).code, 0);
  EXPECT_EQ(serve({"agents", "--help", "--data-dir", data()}).code, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "data/pellakin.sqlite3"));
}

TEST_F(HostCommands, McpServersFromTheCommandLine) {
  const std::map<std::string, std::optional<std::string>> file_store = {
      {"PELLAKIN_KEYCHAIN", "file"}, {"PELLAKIN_MASTER_KEY", "an end-to-end test master key"}};
  auto with_value = file_store;
  with_value["DOCS_AUTH"] = "Bearer value-from-env";
  auto added = serve({"mcp", "add", "docs", "--url", "https://docs.example/mcp", "--header-env", "Authorization=DOCS_AUTH",
                      "--data-dir", data()},
                     with_value);
  EXPECT_EQ(added.code, 0) << added.err;
  EXPECT_EQ(added.out, "Added docs.\n");
  auto unset = serve({"mcp", "add", "other", "--url", "https://o.example", "--header-env", "X=NOT_SET_HERE",
                      "--data-dir", data()}, file_store);
  EXPECT_EQ(unset.code, 1);
  EXPECT_EQ(unset.err, "error: Environment variable NOT_SET_HERE is not set\n");
  auto listed = serve({"mcp", "list", "--data-dir", data()});
  EXPECT_EQ(listed.code, 0);
  EXPECT_EQ(listed.out, "NAME\tKIND\tTARGET\tTOOLS\tHEADERS\tENV\ndocs\thttp\thttps://docs.example/mcp\tallow\tAuthorization\t\n");
  auto db = sqlite::Database::open(dir / "data/pellakin.sqlite3", sqlite::OpenMode::read_only);
  ASSERT_TRUE(db);
  // The value lives in the secret store (encrypted), the row holds only the header's name.
  EXPECT_EQ(db->query_value<std::string>("SELECT headers_json FROM mcp_servers").value(), R"({"Authorization":""})");
  ASSERT_TRUE(std::filesystem::exists(dir / "data/keychain.bin"));
  EXPECT_EQ(testing::read_file(dir / "data/keychain.bin").find("value-from-env"), std::string::npos);
}

// A value after --arg is the program's argument whatever it reads, "--data-dir" too: the folder
// is the one named by the option outside the values, and no argument is lost.
TEST_F(HostCommands, AnArgumentValueIsNeverTakenForTheDataFolderOption) {
  const std::vector<std::vector<std::string>> lines = {
      {"mcp", "add", "files", "--command", "files-srv", "--arg", "--data-dir", "--data-dir", data()},
      {"mcp", "add", "files", "--command", "files-srv", "--data-dir", data(), "--arg", "--data-dir", "--arg", "DIR"},
  };
  const std::vector<std::string> stored = {R"(["--data-dir"])", R"(["--data-dir","DIR"])"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    auto added = serve(lines[i], {}, std::string());
    EXPECT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.out, i == 0 ? "Added files.\n" : "Updated files.\n");
    auto db = sqlite::Database::open(dir / "data/pellakin.sqlite3", sqlite::OpenMode::read_only);
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(db->query_value<std::string>("SELECT args_json FROM mcp_servers WHERE name = 'files'").value(), stored[i]);
  }
}

TEST_F(HostCommands, VaultEntriesInTheEncryptedFileStore) {
  const std::map<std::string, std::optional<std::string>> file_store = {
      {"PELLAKIN_KEYCHAIN", "file"}, {"PELLAKIN_MASTER_KEY", "an end-to-end test master key"}};
  auto stored = serve({"vault", "set", "GH_TOKEN", "--note", "for git", "--data-dir", data()}, file_store,
                      "ghp_secretvalue\n");
  EXPECT_EQ(stored.code, 0) << stored.err;
  EXPECT_EQ(stored.out, "Stored GH_TOKEN.\n");
  EXPECT_TRUE(std::filesystem::exists(dir / "data/keychain.bin"));
  EXPECT_EQ(testing::read_file(dir / "data/keychain.bin").find("ghp_secretvalue"), std::string::npos);
  auto listed = serve({"vault", "list", "--data-dir", data()});
  EXPECT_EQ(listed.out, "NAME\tNOTE\nGH_TOKEN\tfor git\n");

  auto bad = serve({"vault", "set", "OTHER", "--data-dir", data()}, {{"PELLAKIN_KEYCHAIN", "bogus"}}, "v");
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(bad.err, "error: PELLAKIN_KEYCHAIN must be file or system\n");

  // With a wrong master key the secret cannot be reached: refused as `vault set` is, entry kept.
  const std::string sealed = testing::read_file(dir / "data/keychain.bin");
  auto wrong_key = file_store;
  wrong_key["PELLAKIN_MASTER_KEY"] = "not the master key";
  auto unset = serve({"vault", "set", "OTHER", "--data-dir", data()}, wrong_key, "v");
  EXPECT_EQ(unset.code, 1);
  auto refused = serve({"vault", "remove", "GH_TOKEN", "--data-dir", data()}, wrong_key);
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.err, unset.err);
  EXPECT_EQ(refused.err, "error: No keychain available: keychain.bin cannot be read with this master key\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(serve({"vault", "list", "--data-dir", data()}).out, "NAME\tNOTE\nGH_TOKEN\tfor git\n");
  EXPECT_EQ(testing::read_file(dir / "data/keychain.bin"), sealed);

  auto removed = serve({"vault", "remove", "GH_TOKEN", "--data-dir", data()}, file_store);
  EXPECT_EQ(removed.code, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed GH_TOKEN.\n");
  EXPECT_EQ(serve({"vault", "list", "--data-dir", data()}).out, "No vault entries.\n");
}

// Every command that needs the store and cannot use it says why in one line: the choice's own
// error, or the store's reason, never that and then a vaguer "No keychain available". A command
// that needs no store says nothing of it.
TEST_F(HostCommands, AStoreThatCannotBeUsedIsToldInOneLine) {
  const std::map<std::string, std::optional<std::string>> file_store = {
      {"PELLAKIN_KEYCHAIN", "file"}, {"PELLAKIN_MASTER_KEY", "an end-to-end test master key"}};
  ASSERT_EQ(serve({"vault", "set", "KEPT", "--data-dir", data()}, file_store, "v").code, 0);
  const std::string sealed = testing::read_file(dir / "data/keychain.bin");
  struct {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    std::string line;
  } stores[] = {
      {"a master key too short", {{"PELLAKIN_MASTER_KEY", "short"}}, "PELLAKIN_MASTER_KEY must be at least 16 characters"},
      {"another master key", {{"PELLAKIN_MASTER_KEY", "not the master key of it"}},
       "No keychain available: keychain.bin cannot be read with this master key"},
      {"an unknown keychain", {{"PELLAKIN_KEYCHAIN", "bogus"}}, "PELLAKIN_KEYCHAIN must be file or system"},
  };
  const std::vector<std::vector<std::string>> commands = {
      {"vault", "set", "OTHER"}, {"vault", "remove", "KEPT"}, {"tunnel", "token"}};
  for (const auto& store : stores) {
    auto env = file_store;
    for (const auto& [k, v] : store.env) env[k] = v;
    for (auto args : commands) {
      SCOPED_TRACE(std::string(store.what) + ": " + args[0] + " " + args[1]);
      args.insert(args.end(), {"--data-dir", data()});
      auto r = serve(args, env, "a-value");
      EXPECT_EQ(r.code, 1);
      EXPECT_EQ(r.err, "error: " + store.line + "\n");
      EXPECT_EQ(r.out, "");
    }
    // Servers without values need no store.
    auto added = serve({"mcp", "add", "files", "--command", "files-srv", "--data-dir", data()}, env);
    EXPECT_EQ(added.code, 0) << added.err;
    EXPECT_EQ(added.err, "") << store.what;
  }
  EXPECT_EQ(testing::read_file(dir / "data/keychain.bin"), sealed);
  EXPECT_EQ(serve({"vault", "list", "--data-dir", data()}).out, "NAME\tNOTE\nKEPT\t\n");
}

// secret-tool installed but no session bus, as on a server: the system store says it is not
// available (in the banner too) instead of failing every write.
TEST_F(HostCommands, TheSecretServiceWithoutASessionBusIsUnavailable) {
  if (!std::filesystem::exists("/usr/bin/secret-tool") || std::filesystem::exists("/usr/bin/security"))
    GTEST_SKIP() << "needs secret-tool and no macOS security tool";
  std::filesystem::create_directories(dir / "run");
  const std::map<std::string, std::optional<std::string>> no_bus = {
      {"PELLAKIN_KEYCHAIN", "system"}, {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"DISPLAY", std::nullopt},
      {"XDG_RUNTIME_DIR", (dir / "run").string()}};
  auto set = serve({"vault", "set", "GH_TOKEN", "--data-dir", data()}, no_bus, "v");
  EXPECT_EQ(set.code, 1);
  EXPECT_EQ(set.err.rfind("error: No keychain available: ", 0), 0u) << set.err;
  EXPECT_TRUE(set.err.ends_with(" (without a desktop session, set PELLAKIN_KEYCHAIN=file here and for the engine)\n"))
      << set.err;
  EXPECT_EQ(std::count(set.err.begin(), set.err.end(), '\n'), 1) << set.err;
  auto env = no_bus;
  env["HOME"] = dir.path().string();
  env["CORVESSA_URL"] = std::nullopt;
  env["CORVESSA_RUNNER_TOKEN"] = std::nullopt;
  ServeProcess served({"--port", "0", "--data-dir", data()}, env);
  auto banner = served.wait_for_banner();
  ASSERT_TRUE(banner) << served.err();
  EXPECT_NE(banner->find("; keychain none;"), std::string::npos) << *banner;
  EXPECT_EQ(served.stop(SIGTERM), 0);
  // The line after it says what to do.
  EXPECT_EQ(served.err().rfind("keychain none (", 0), 0u) << served.err();
  EXPECT_NE(served.err().find("): tokens, API keys and vault entries cannot be kept. To keep them in an encrypted file "
                              "in the data folder, stop this engine (Ctrl-C) and start it with PELLAKIN_KEYCHAIN=file.\n"),
            std::string::npos)
      << served.err();
}

// A session bus that answers nothing: each connection is counted and closed at once.
class CountingBus {
 public:
  explicit CountingBus(const std::filesystem::path& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    listening_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd_, 16) == 0;
    if (listening_) thread_ = std::thread([this] { serve(); });
  }
  ~CountingBus() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  bool listening() const { return listening_; }
  std::string address() const { return "unix:path=" + path_.string(); }
  int connections() const { return connections_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      ::close(c);
    }
  }
  std::filesystem::path path_;
  int fd_ = -1;
  bool listening_ = false;
  std::atomic<bool> stop_ = false;
  std::atomic<int> connections_ = 0;
  std::thread thread_;
};

// With the desktop's Secret Service chosen, a management command that needs no store (a server
// without values, a missing token, a name the vault refuses) asks the Secret Service nothing, so
// it waits for no bus nor prompts to unlock a keyring; one that needs the store asks it and says
// why in one line.
TEST_F(HostCommands, ACommandThatNeedsNoStoreAsksNoSecretService) {
  if (!std::filesystem::exists("/usr/bin/secret-tool") || std::filesystem::exists("/usr/bin/security"))
    GTEST_SKIP() << "needs secret-tool and no macOS security tool";
  CountingBus bus(dir / "bus");
  ASSERT_TRUE(bus.listening());
  std::filesystem::create_directories(dir / "run");
  const std::map<std::string, std::optional<std::string>> env = {
      {"PELLAKIN_KEYCHAIN", "system"}, {"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"DISPLAY", std::nullopt},
      {"XDG_RUNTIME_DIR", (dir / "run").string()}};
  struct {
    std::vector<std::string> args;
    std::string input, err;
  } needless[] = {
      {{"mcp", "add", "files", "--command", "files-srv"}, "", ""},
      {{"tunnel", "token"}, "", "error: No token on stdin\n"},
      {{"vault", "set", "bad name"}, "v", "error: Invalid vault name\n"},
  };
  for (auto& c : needless) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    c.args.insert(c.args.end(), {"--data-dir", data()});
    auto r = serve(c.args, env, c.input);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(bus.connections(), 0);
  }
  auto set = serve({"vault", "set", "GH_TOKEN", "--data-dir", data()}, env, "v");
  EXPECT_EQ(set.code, 1);
  EXPECT_EQ(set.err.rfind("error: No keychain available: The Secret Service did not answer", 0), 0u) << set.err;
  EXPECT_EQ(std::count(set.err.begin(), set.err.end(), '\n'), 1) << set.err;
  EXPECT_GT(bus.connections(), 0);
}

TEST_F(HostCommands, AutomationStatusAndSwitch) {
  const std::string files = (dir / "data/automation").string();
  auto status = serve({"automation", "status", "--data-dir", data()});
  EXPECT_EQ(status.out, "Automation API: off\nPort: chosen at start\nAgents: none\nFiles: " + files + "\n");
  auto low = serve({"automation", "on", "--port", "80", "--data-dir", data()});
  EXPECT_EQ(low.code, 1);
  EXPECT_EQ(low.err, "error: Port must be between 1024 and 65535\n");
  auto on = serve({"automation", "on", "--port=4321", "--data-dir", data()});
  EXPECT_EQ(on.code, 0) << on.err;
  EXPECT_EQ(on.out, "Automation API: on (port 4321).\nFiles: " + files + "\nRestart the server to apply.\n");
  EXPECT_EQ(serve({"automation", "status", "--data-dir", data()}).out,
            "Automation API: on\nPort: 4321\nAgents: none\nFiles: " + files + "\n");
}

TEST_F(HostCommands, RemoteSubActionsFollowTheSameConvention) {
  const std::string remote_usage =
      "usage: pellakin serve pair|devices|revoke <id>|computer <id> on|off|hosts [HOST ...|--clear]|allow-computer on|off|"
      "tailscale status|on|off|url|tunnel status|on|off|url [--data-dir PATH]\n";
  auto last = serve({"devices", "--data-dir"});
  EXPECT_EQ(last.code, 2);
  EXPECT_EQ(last.err, "--data-dir needs a value\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
  auto wrong = serve({"revoke", "--data-dir", data()});
  EXPECT_EQ(wrong.code, 2);
  EXPECT_EQ(wrong.err, remote_usage + "revoke needs a device's id (`pellakin serve devices` lists them)\n");
  auto bogus = serve({"pair", "--bogus", "--data-dir", data()});
  EXPECT_EQ(bogus.code, 2);
  EXPECT_EQ(bogus.err, remote_usage + "Unknown option: --bogus\n");
  auto webhooks = serve({"webhooks", "public", "maybe", "--data-dir", data()});
  EXPECT_EQ(webhooks.code, 2);
  EXPECT_EQ(webhooks.err, std::string(serve::public_webhook_usage) + "\nwebhooks public takes on or off, not: maybe\n");
  // A folder that is not there holds no engine: no code, and nothing made (a misspelt folder too).
  for (const auto& missing : {data(), (dir / "typo/data").string()}) {
    auto refused = serve({"pair", "--data-dir", missing});
    EXPECT_EQ(refused.code, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "error: no engine's data in " + missing + ": start `pellakin serve --data-dir " + missing +
                               "` first\n");
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << missing;
  }
  auto no_default = serve({"pair"}, {{"XDG_DATA_HOME", std::nullopt}});
  EXPECT_EQ(no_default.err, "error: no engine's data in " + (dir / ".local/share/com.pellakin.app").string() +
                                ": start `pellakin serve` first\n");
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
  // A code asked for in a folder made for the engine before it first runs there: given, with what
  // to do for it to be taken.
  std::filesystem::create_directories(data());
  auto early = serve({"pair", "--data-dir", data()});
  EXPECT_EQ(early.code, 0) << early.err;
  EXPECT_TRUE(early.out.starts_with("Pairing code: ")) << early.out;
  EXPECT_EQ(early.err, "No engine runs on " + data() + " yet: start `pellakin serve --data-dir " + data() +
                           "`, then enter the code within its 10 minutes.\n");
  auto devices = serve({"devices", "--data-dir", data()});
  EXPECT_EQ(devices.code, 0) << devices.err;
  EXPECT_TRUE(std::filesystem::exists(dir / "data/pellakin.sqlite3-wal"));
  auto via_serve = serve({"tailscale", "status", "--data-dir", data()});
  auto direct = run_engine({"tailscale", "status", "--data-dir", data()}, {{"HOME", dir.path().string()}});
  EXPECT_EQ(direct.code, via_serve.code);
  EXPECT_EQ(direct.out, via_serve.out);
  EXPECT_EQ(direct.err, via_serve.err);
}

TEST_F(HostCommands, TailscaleSubActionsDriveTheProgram) {
  auto missing = serve({"tailscale", "status", "--data-dir", data()}, {{"PELLAKIN_TAILSCALE_BIN", "/nonexistent"}});
  EXPECT_EQ(missing.code, 0) << missing.err;
  EXPECT_EQ(missing.out,
            "Tailscale: not installed\nServing: no\nTailscale URL setting: off\nProblem: Tailscale is not installed. "
            "Install it (free) from https://tailscale.com/download, sign in, then try again\n"
            "Download: https://tailscale.com/download\n");

  // The fake reads its state beside itself: the engine gives tailscale an emptied environment.
  auto fake_dir = dir / "ts";
  std::filesystem::create_directories(fake_dir);
  std::filesystem::copy_file(PELLAKIN_FAKES_DIR "/fake_tailscale", fake_dir / "tailscale");
  std::ofstream(fake_dir / "state.json") << R"({"mode":"running","dns":"Mac.Tail1.ts.net.","serve":{}})";
  const std::map<std::string, std::optional<std::string>> env{{"PELLAKIN_TAILSCALE_BIN", (fake_dir / "tailscale").string()}};
  auto turn_ons = [&] {
    std::ifstream log(fake_dir / "calls.log");
    int n = 0;
    for (std::string line; std::getline(log, line);) n += line == "serve --bg --https=443 http://127.0.0.1:8080";
    return n;
  };

  auto zero = run_engine({"tailscale", "on", "--port", "0", "--data-dir", data()},
                         {{"HOME", dir.path().string()}, {"PELLAKIN_TAILSCALE_BIN", (fake_dir / "tailscale").string()}});
  EXPECT_EQ(zero.code, 1);
  EXPECT_EQ(zero.err, "error: --port must be 1 to 65535\n");
  EXPECT_FALSE(std::filesystem::exists(fake_dir / "calls.log")) << "refused before tailscale runs";

  for (int round = 0; round < 2; ++round) {
    auto on = run_engine({"tailscale", "on", "--port=+8080", "--data-dir", data()},
                         {{"HOME", dir.path().string()}, {"PELLAKIN_TAILSCALE_BIN", (fake_dir / "tailscale").string()}});
    EXPECT_EQ(on.code, 0) << on.err;
    EXPECT_TRUE(on.out.starts_with("Tailscale: running\nName: mac.tail1.ts.net\n")) << on.out;
    EXPECT_TRUE(on.out.ends_with("Serving: https://mac.tail1.ts.net\nTailscale URL setting: on\nServe proxies to "
                                 "http://127.0.0.1:8080. Run `pellakin serve --port 8080` (loopback) if it is not running.\n"))
        << on.out;
    EXPECT_EQ(turn_ons(), 1) << "already forwarding after the first round";
  }
  auto value = [&](const std::string& key) {
    return scalar_at(dir / "data/pellakin.sqlite3", "SELECT value FROM settings WHERE key = '" + key + "'");
  };
  EXPECT_EQ(value("remote.tailscale"), R"({"enabled":true,"port":8080,"url":"https://mac.tail1.ts.net"})");
  EXPECT_EQ(value("remote.allowed_hosts"), R"(["mac.tail1.ts.net"])");

  auto url = serve({"tailscale", "url", "--data-dir", data()}, env);
  EXPECT_EQ(url.out, "https://mac.tail1.ts.net\n") << url.err;
  std::ofstream(fake_dir / "state.json") << R"({"mode":"needs_login"})";
  auto login = serve({"tailscale", "url", "--data-dir", data()}, env);
  EXPECT_EQ(login.code, 1);
  EXPECT_EQ(login.err, "error: Tailscale is installed but not signed in. Open Tailscale and sign in, then try again\n");
}

}  // namespace
}  // namespace pellakin::e2e
