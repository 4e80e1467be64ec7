// The browsers' launchers through the real program: the grant and the ask, a stand-in flatpak
// that refuses unknown options as the real one does, plain and env-prefixed entries run from
// the copies written, and the copies following their system entries at the next start.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/fs/files.hpp"
#include "base/json/json.hpp"
#include "base/process/process.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/temp_dir.hpp"
#include "base/testing/virtual_display.hpp"
#include "desktop/src/platform/browser_launcher.hpp"
#include "desktop/testing/scripted_app.hpp"

namespace pellakin::desktop {
namespace {

namespace stdfs = std::filesystem;
using pellakin::testing::eventually;
using pellakin::testing::TempDir;
using testing::ScriptedApp;

TEST(BrowserLauncher, TheFlagGoesWhereTheBrowserReceivesIt) {
  const std::string flag(kForcedAccessibility);
  const struct {
    std::string exec;
    std::string forced;  // "" when it stays as it is; "error" when it cannot be read
  } cases[] = {
      {"/usr/bin/google-chrome-stable %U", "/usr/bin/google-chrome-stable " + flag + " %U"},
      {"brave-browser", "brave-browser " + flag},
      {"\"/opt/My Browser/chrome\" --incognito", "\"/opt/My Browser/chrome\" " + flag + " --incognito"},
      {"/snap/bin/chromium %U", "/snap/bin/chromium " + flag + " %U"},
      {"env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/chromium_chromium.desktop /snap/bin/chromium %U",
       "env BAMF_DESKTOP_FILE_HINT=/var/lib/snapd/desktop/applications/chromium_chromium.desktop /snap/bin/chromium " +
           flag + " %U"},
      {"/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=/app/bin/chrome --file-forwarding com.google.Chrome "
       "@@u %U @@",
       "/usr/bin/flatpak run --branch=stable --arch=x86_64 --command=/app/bin/chrome --file-forwarding com.google.Chrome " +
           flag + " @@u %U @@"},
      {"flatpak run com.brave.Browser", "flatpak run com.brave.Browser " + flag},
      {"env GDK_BACKEND=x11 flatpak run com.brave.Browser --incognito",
       "env GDK_BACKEND=x11 flatpak run com.brave.Browser " + flag + " --incognito"},
      {"/usr/bin/chromium " + flag + " %U", ""},
      // A word that may be an option's value, a wrapper, a quote left open: not for certain.
      {"flatpak run --branch stable com.google.Chrome", "error"},
      {"flatpak --user run com.google.Chrome", "error"},
      {"flatpak run --branch=stable", "error"},
      {"flatpak info com.google.Chrome", "error"},
      {"sh -c \"exec chrome\"", "error"},
      {"env -i chrome", "error"},
      {"env A=1", "error"},
      {"\"/opt/chrome", "error"},
      {"chrome\\ beta", "error"},
      {"", "error"},
  };
  for (const auto& c : cases) {
    const std::string entry = "[Desktop Entry]\nName=B\nExec=" + c.exec + "\n";
    const auto forced = entry_with_forced_accessibility(entry);
    if (c.forced == "error") {
      EXPECT_FALSE(forced) << c.exec;
      continue;
    }
    ASSERT_TRUE(forced) << c.exec << ": " << forced.error();
    EXPECT_EQ(forced->value_or(""), c.forced.empty() ? "" : "[Desktop Entry]\nName=B\nExec=" + c.forced + "\n") << c.exec;
  }
  // Actions are the browser's commands too; other groups, other keys and the layout stay.
  const std::string entry =
      "[Desktop Entry]\nName=B\nTryExec=chrome\nExec = chrome %U\n\n[Desktop Action new-private-window]\n"
      "Exec=chrome --incognito\n[X-Other]\nExec=other";
  EXPECT_EQ(entry_with_forced_accessibility(entry).value_or(std::nullopt),
            "[Desktop Entry]\nName=B\nTryExec=chrome\nExec = chrome " + flag + " %U\n\n[Desktop Action new-private-window]\n"
            "Exec=chrome " + flag + " --incognito\n[X-Other]\nExec=other");
  // An entry with no command of its own (started over D-Bus) has nowhere to take the flag.
  EXPECT_FALSE(entry_with_forced_accessibility("[Desktop Entry]\nName=B\nDBusActivatable=true\n[X-Other]\nExec=b\n"));
  // One command that cannot be read leaves the whole entry alone.
  EXPECT_FALSE(entry_with_forced_accessibility("[Desktop Entry]\nExec=chrome\n[Desktop Action a]\nExec=sh -c chrome\n"));
}

// The system's data folder, the user's home, stand-ins for flatpak and two browsers that write
// down how they were started, and the program started on a bare X display (no browser window).
struct LauncherWorld {
  TempDir home;
  stdfs::path system = home / "system-data/applications";
  stdfs::path apps = home / ".local/share/applications";
  stdfs::path bin = home / "bin";
  stdfs::path starts = home / "starts.log";
  pellakin::testing::VirtualDisplay screen;

  LauncherWorld() {
    stdfs::create_directories(system);
    stdfs::create_directories(bin);
    stdfs::create_directories(home / "run");
    ::chmod((home / "run").c_str(), 0700);
    // As flatpak 1.16: an option it does not know, before "run" or before the application id,
    // is refused; what follows the application id is the application's.
    script("flatpak",
           "for a in \"$@\"; do case \"$a\" in run) break;; *) echo \"error: Unknown option $a\" >&2;"
           " echo \"flatpak refused $a\" >> '" + starts.string() + "'; exit 1;; esac; done\n"
           "shift\n"
           "while [ $# -gt 0 ]; do case \"$1\" in --branch=*|--arch=*|--command=*|--file-forwarding) shift;;"
           " -*) echo \"error: Unknown option $1\" >&2; echo \"flatpak refused $1\" >> '" + starts.string() + "'; exit 1;;"
           " *) break;; esac; done\n"
           "echo \"flatpak $*\" >> '" + starts.string() + "'\n");
    script("brave-browser", "echo \"brave $*\" >> '" + starts.string() + "'\n");
    script("comet", "echo \"comet $COMET_HINT $*\" >> '" + starts.string() + "'\n");
  }

  void script(const std::string& name, const std::string& body) const {
    std::ofstream(bin / name) << "#!/bin/sh\n" << body;
    stdfs::permissions(bin / name, stdfs::perms::owner_all);
  }

  void system_entry(const std::string& file, const std::string& body) const {
    std::ofstream(system / file) << "[Desktop Entry]\nType=Application\nName=" << file << "\n" << body;
  }

  std::vector<std::pair<std::string, std::string>> env() const {
    return {{"CORVESSA_SERVICE_URL", "http://127.0.0.1:9/base/"},
            {"DISPLAY", screen.display()},
            {"XDG_RUNTIME_DIR", (home / "run").string()},
            {"XDG_DATA_DIRS", (home / "system-data").string()}};
  }

  std::string started() const { return fs::read_file(starts).value_or(""); }
  std::string copy(const std::string& file) const { return fs::read_file(apps / file).value_or("none"); }
  std::string copy_exec(const std::string& file) const {
    const auto text = copy(file);
    const auto at = text.find("\nExec=");
    return at == std::string::npos ? "none" : text.substr(at + 6, text.find('\n', at + 1) - at - 6);
  }
};

Json ask(ScriptedApp& app, const std::string& bundle) {
  return app.request(testing::tray_call("time_ask_browser", {{"bundle", bundle}}));
}

// Every command of an entry run as the menu would, without files: the stand-ins say how.
void run_commands(const std::string& entry) {
  std::istringstream in(entry);
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("Exec=")) continue;
    std::istringstream words(line.substr(5));
    std::vector<std::string> argv;
    for (std::string word; words >> word;)
      if (!word.starts_with('%')) argv.push_back(word);
    // "env NAME=value program …" as env runs it.
    std::size_t program = argv[0] == "env" ? 1 : 0;
    while (program > 0 && argv[program].find('=') != std::string::npos) ++program;
    process::Command cmd(argv[program]);
    for (std::size_t i = 1; i < program; ++i)
      cmd.env(argv[i].substr(0, argv[i].find('=')), argv[i].substr(argv[i].find('=') + 1));
    cmd.args(std::vector<std::string>(argv.begin() + static_cast<long>(program) + 1, argv.end()));
    auto ran = process::run(std::move(cmd));
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(ran->status.code, 0) << line << ": " << ran->err;
  }
}

TEST(BrowserLauncher, OnlyTheAskedBrowsersLauncherGetsTheFlagWhereItIsReceived) {
  LauncherWorld world;
  const auto flatpak = (world.bin / "flatpak").string();
  world.system_entry("com.google.Chrome.desktop",
                     "Exec=" + flatpak + " run --branch=stable --arch=x86_64 --command=/app/bin/chrome --file-forwarding "
                     "com.google.Chrome @@u %U @@\nActions=new-window;\n\n[Desktop Action new-window]\nName=New\nExec=" +
                         flatpak + " run --branch=stable --arch=x86_64 --command=/app/bin/chrome com.google.Chrome --new-window\n");
  world.system_entry("brave-browser.desktop", "Exec=" + (world.bin / "brave-browser").string() + " %U\n");
  world.system_entry("comet.desktop", "Exec=env COMET_HINT=snap " + (world.bin / "comet").string() + " %U\n");
  world.system_entry("com.apple.Safari.desktop", "Exec=sh -c \"exec " + (world.bin / "brave-browser").string() + "\"\n");
  const auto chrome_system = fs::read_file(world.system / "com.google.Chrome.desktop").value_or("");

  {
    ScriptedApp app(world.home.path(), {}, world.env());
    // The grant asks about no browser: no launcher changes.
    const auto granted = app.request(testing::tray_call("time_grant_accessibility"));
    ASSERT_EQ(granted["ok"], true) << granted << " " << app.started_error();
    EXPECT_FALSE(stdfs::exists(world.apps / "com.google.Chrome.desktop"));
    EXPECT_FALSE(stdfs::exists(world.apps / "brave-browser.desktop"));

    // Asking about the closed Flatpak browser: its copy, started hidden through it, and flatpak
    // takes the flag as the application's.
    EXPECT_EQ(json::write(ask(app, "com.google.Chrome")), R"({"ok":true,"value":"not_running"})");
    EXPECT_EQ(world.copy_exec("com.google.Chrome.desktop"),
              flatpak + " run --branch=stable --arch=x86_64 --command=/app/bin/chrome --file-forwarding com.google.Chrome "
              "--force-renderer-accessibility @@u %U @@");
    EXPECT_TRUE(eventually([&] { return world.started() == "flatpak com.google.Chrome --force-renderer-accessibility @@u @@\n"; }))
        << world.started();
    EXPECT_FALSE(stdfs::exists(world.apps / "brave-browser.desktop"));
    EXPECT_FALSE(stdfs::exists(world.apps / "comet.desktop"));
    EXPECT_EQ(fs::read_file(world.system / "com.google.Chrome.desktop").value_or(""), chrome_system);
    run_commands(world.copy("com.google.Chrome.desktop"));
    EXPECT_EQ(world.started(),
              "flatpak com.google.Chrome --force-renderer-accessibility @@u @@\n"
              "flatpak com.google.Chrome --force-renderer-accessibility @@u @@\n"
              "flatpak com.google.Chrome --force-renderer-accessibility --new-window\n");
    stdfs::remove(world.starts);

    // A plain launcher and one behind env: after the program.
    EXPECT_EQ(json::write(ask(app, "com.brave.Browser")), R"({"ok":true,"value":"not_running"})");
    EXPECT_EQ(world.copy_exec("brave-browser.desktop"), (world.bin / "brave-browser").string() + " --force-renderer-accessibility %U");
    EXPECT_EQ(json::write(ask(app, "ai.perplexity.comet")), R"({"ok":true,"value":"not_running"})");
    EXPECT_EQ(world.copy_exec("comet.desktop"), "env COMET_HINT=snap " + (world.bin / "comet").string() + " --force-renderer-accessibility %U");
    EXPECT_TRUE(eventually([&] {
      return world.started() == "brave --force-renderer-accessibility\ncomet snap --force-renderer-accessibility\n";
    })) << world.started();

    // One that cannot be read for certain is left alone, and the log says what to do.
    EXPECT_EQ(json::write(ask(app, "com.apple.Safari")), R"({"ok":true,"value":"not_running"})");
    EXPECT_FALSE(stdfs::exists(world.apps / "com.apple.Safari.desktop"));
    EXPECT_TRUE(eventually([&] {
      return pellakin::testing::read_file(app.log_dir() / "desktop.log").find("Safari's launcher " + (world.system / "com.apple.Safari.desktop").string() +
                                " stays as it is") != std::string::npos;
    })) << pellakin::testing::read_file(app.log_dir() / "desktop.log");
    EXPECT_NE(pellakin::testing::read_file(app.log_dir() / "desktop.log").find("start Safari with --force-renderer-accessibility"), std::string::npos);
    // The Tracking tab says it too, on Safari's row alone.
    const auto remedies = [&] {
      std::map<std::string, std::string> out;
      const auto reply = app.request(testing::tray_call("time_permissions"));
      for (const auto& row : reply["value"]["browsers"])
        if (row.contains("remedy")) out[row["bundle"].get<std::string>()] = row["remedy"].get<std::string>();
      return out;
    };
    const std::string safari_entry = (world.system / "com.apple.Safari.desktop").string();
    EXPECT_EQ(remedies(), (std::map<std::string, std::string>{
                              {"com.apple.Safari", "Safari's launcher " + safari_entry + " stays as it is (sh -c \"exec " +
                                                       (world.bin / "brave-browser").string() +
                                                       "\": sh starts the browser): start Safari with "
                                                       "--force-renderer-accessibility so that its address can be "
                                                       "read"}}));

    // Asked again: the copy stays as it was.
    const auto brave_copy = world.copy("brave-browser.desktop");
    ask(app, "com.brave.Browser");
    EXPECT_EQ(world.copy("brave-browser.desktop"), brave_copy);
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  }

  // The system entries change while the program is away: Brave's gets a new command, Comet's goes,
  // and Chrome's copy is the one the previous version wrote (the flag before "run").
  world.system_entry("brave-browser.desktop", "Exec=" + (world.bin / "brave-browser").string() + " --enable-features=X %U\n");
  stdfs::remove(world.system / "comet.desktop");
  std::string previous = chrome_system;
  for (std::size_t at = 0; (at = previous.find("Exec=" + flatpak, at)) != std::string::npos; ++at)
    previous.insert(at + 5 + flatpak.size(), " --force-renderer-accessibility");
  std::ofstream(world.apps / "com.google.Chrome.desktop") << previous;
  // An entry of the user's own is never touched.
  const std::string own = "[Desktop Entry]\nType=Application\nName=Mine\nExec=" + flatpak + " run com.apple.Safari\n";
  std::ofstream(world.apps / "com.apple.Safari.desktop") << own;
  {
    ScriptedApp app(world.home.path(), {}, world.env());
    const auto reply = app.request(testing::tray_call("time_permissions"));
    ASSERT_EQ(reply["ok"], true) << reply << " " << app.started_error();
    EXPECT_EQ(world.copy_exec("brave-browser.desktop"),
              (world.bin / "brave-browser").string() + " --force-renderer-accessibility --enable-features=X %U");
    EXPECT_FALSE(stdfs::exists(world.apps / "comet.desktop"));
    EXPECT_EQ(world.copy_exec("com.google.Chrome.desktop"),
              flatpak + " run --branch=stable --arch=x86_64 --command=/app/bin/chrome --file-forwarding com.google.Chrome "
              "--force-renderer-accessibility @@u %U @@");
    EXPECT_EQ(world.copy("com.apple.Safari.desktop"), own);
    EXPECT_EQ(json::write(ask(app, "com.apple.Safari")), R"({"ok":true,"value":"not_running"})");
    EXPECT_EQ(world.copy("com.apple.Safari.desktop"), own);
    EXPECT_TRUE(eventually([&] {
      return pellakin::testing::read_file(app.log_dir() / "desktop.log").find("Safari's launcher " + (world.apps / "com.apple.Safari.desktop").string() +
                                " is your own") != std::string::npos;
    })) << pellakin::testing::read_file(app.log_dir() / "desktop.log");
    const auto asked = app.request(testing::tray_call("time_permissions"));
    std::string safari_remedy;
    for (const auto& row : asked["value"]["browsers"])
      if (row["bundle"] == "com.apple.Safari") safari_remedy = row.value("remedy", "");
    EXPECT_EQ(safari_remedy, "Safari's launcher " + (world.apps / "com.apple.Safari.desktop").string() +
                                 " is your own and stays as it is: add --force-renderer-accessibility to its commands "
                                 "(for a Flatpak, after the application id of \"flatpak run\") so that its address "
                                 "can be read");
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  }
}

// Debian's Chromium alone: Chrome's row stands for it, and asking from that row gives Chromium's
// launcher the flag; with Chrome installed too and neither running, Chrome's.
TEST(BrowserLauncher, ChromesRowAsksChromiumWhenOnlyChromiumIsInstalled) {
  LauncherWorld world;
  world.script("chromium", "echo \"chromium $*\" >> '" + world.starts.string() + "'\n");
  world.script("chrome", "echo \"chrome $*\" >> '" + world.starts.string() + "'\n");
  world.system_entry("chromium.desktop", "Exec=" + (world.bin / "chromium").string() + " %U\n");
  {
    ScriptedApp app(world.home.path(), {}, world.env());
    const auto reply = app.request(testing::tray_call("time_permissions"));
    ASSERT_EQ(reply["ok"], true) << reply << " " << app.started_error();
    EXPECT_EQ(json::write(reply["value"]["browsers"][0]),
              R"({"bundle":"com.google.Chrome","name":"Google Chrome","installed":true,"enabled":false,"grant":"not_running"})");
    EXPECT_EQ(json::write(ask(app, "com.google.Chrome")), R"({"ok":true,"value":"not_running"})");
    EXPECT_EQ(world.copy_exec("chromium.desktop"), (world.bin / "chromium").string() + " --force-renderer-accessibility %U");
    EXPECT_TRUE(eventually([&] { return world.started() == "chromium --force-renderer-accessibility\n"; })) << world.started();
    EXPECT_FALSE(stdfs::exists(world.apps / "google-chrome.desktop"));
    EXPECT_FALSE(stdfs::exists(world.apps / "com.google.Chrome.desktop"));
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  }
  stdfs::remove(world.starts);

  // Chromium's entry changes and Chrome's arrives while the program is away: Chromium's copy
  // follows its entry at the next start, and the ask goes to Chrome.
  world.system_entry("chromium.desktop", "Exec=" + (world.bin / "chromium").string() + " --enable-features=X %U\n");
  world.system_entry("google-chrome.desktop", "Exec=" + (world.bin / "chrome").string() + " %U\n");
  {
    ScriptedApp app(world.home.path(), {}, world.env());
    const auto reply = app.request(testing::tray_call("time_permissions"));
    ASSERT_EQ(reply["ok"], true) << reply << " " << app.started_error();
    EXPECT_EQ(world.copy_exec("chromium.desktop"),
              (world.bin / "chromium").string() + " --force-renderer-accessibility --enable-features=X %U");
    EXPECT_EQ(json::write(ask(app, "com.google.Chrome")), R"({"ok":true,"value":"not_running"})");
    EXPECT_EQ(world.copy_exec("google-chrome.desktop"), (world.bin / "chrome").string() + " --force-renderer-accessibility %U");
    EXPECT_TRUE(eventually([&] { return world.started() == "chrome --force-renderer-accessibility\n"; })) << world.started();
    app.request({{"op", "quit"}});
    EXPECT_EQ(app.wait().code, 0);
  }
}

// The menu's index is watched: a browser installed or removed while the program runs is seen.
TEST(BrowserLauncher, ABrowserInstalledWhileTheProgramRunsIsSeen) {
  LauncherWorld world;
  ScriptedApp app(world.home.path(), {}, world.env());
  const auto brave_installed = [&] {
    const auto reply = app.request(testing::tray_call("time_permissions"));
    return reply["value"]["browsers"][1].value("installed", false);
  };
  ASSERT_FALSE(brave_installed()) << app.started_error();
  world.system_entry("brave-browser.desktop", "Exec=" + (world.bin / "brave-browser").string() + " %U\n");
  EXPECT_TRUE(eventually(brave_installed));
  stdfs::remove(world.system / "brave-browser.desktop");
  EXPECT_TRUE(eventually([&] { return !brave_installed(); }));
  app.request({{"op", "quit"}});
  EXPECT_EQ(app.wait().code, 0);
}

}  // namespace
}  // namespace pellakin::desktop
