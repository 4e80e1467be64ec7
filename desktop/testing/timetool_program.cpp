// cv-timetool: prints what the time data's functions answer, one line, for the end-to-end
// tests. Built with the tests only, never installed. Errors go to standard error, exit 1.
// `cv-timetool batch` answers many commands in one start (each start loads the whole desktop
// library): one JSON array of arguments per input line, one {"code","out","err"} line back.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json/json.hpp"
#include "desktop/src/agents/pricing.hpp"
#include "desktop/src/agents/sync_day_extras.hpp"
#include "desktop/src/agents/usage_report.hpp"
#include "desktop/src/capture/project_mention.hpp"
#include "desktop/src/time/category.hpp"
#include "desktop/src/time/project_key.hpp"
#include "desktop/src/time/redactor.hpp"
#include "desktop/src/time/service.hpp"
#include "desktop/src/time/store/time_db.hpp"
#include "desktop/src/time/timemath.hpp"
#include "desktop/src/time/zone_clock.hpp"
#include "desktop/src/tracker/sync_helpers.hpp"
#include "desktop/src/video/render_assets.hpp"
#include "desktop/src/voice/recordings.hpp"
#include "desktop/src/voice/voice_state.hpp"
#include "desktop/testing/test_programs.hpp"

namespace cv_timetool {
namespace {

using namespace pellakin::desktop;

struct ToolArgs {
  std::vector<std::string> positional;
  std::map<std::string, std::string> options;
  std::vector<std::string> maps;  // every --map KEY=VALUE, in order
};

std::optional<ToolArgs> parse_tool_args(const std::vector<std::string>& argv, std::size_t from) {
  ToolArgs out;
  for (std::size_t i = from; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    if (a.starts_with("--")) {
      if (i + 1 >= argv.size()) return std::nullopt;
      if (a == "--map") out.maps.push_back(argv[++i]);
      else out.options[a.substr(2)] = argv[++i];
    } else {
      out.positional.push_back(a);
    }
  }
  return out;
}

std::optional<std::string> option(const ToolArgs& a, const std::string& name) {
  auto it = a.options.find(name);
  if (it == a.options.end()) return std::nullopt;
  return it->second;
}

int fail_with(const std::string& message) {
  std::cerr << message << "\n";
  return 1;
}

template <class T>
std::optional<T> number(const std::string& text) {
  try {
    std::size_t used = 0;
    long long v = std::stoll(text, &used);
    if (used != text.size()) return std::nullopt;
    return static_cast<T>(v);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// --zone NAME, --fixed MIN, or the system's zone as the clock takes it.
std::optional<time::ZoneSetting> zone_of(const ToolArgs& a) {
  if (auto name = option(a, "zone")) return time::named_zone(*name);
  if (auto minutes = option(a, "fixed")) {
    auto m = number<int32_t>(*minutes);
    if (!m) return std::nullopt;
    return time::ZoneSetting::fixed(*m);
  }
  return time::clock_zone_snapshot(*time::system_clock_new());
}

std::optional<time::TimeDb> open_existing(const std::string& path, time::TimeDbMode mode, std::string& error) {
  auto db = time::open_time_db(path, mode);
  if (!db) {
    error = db.error().display();
    return std::nullopt;
  }
  return std::move(*db);
}

// The small shared helpers: text bounds, payload hashes, names, mentions, assets, voice.
int run_text_tool(const std::string& command, const ToolArgs& a) {
  const auto& pos = a.positional;
  auto want = [&](std::size_t n) { return pos.size() == n; };
  if (command == "redact" && want(2)) {
    auto n = number<std::size_t>(pos[1]);
    if (!n || pos[1].starts_with('-')) return fail_with("not a count: " + pos[1]);
    std::cout << time::redact_text(pos[0], *n) << "\n";
    return 0;
  }
  if (command == "payload-hash" && want(1)) {
    auto value = pellakin::json::parse(pos[0]);
    if (!value) return fail_with(value.error());
    std::cout << tracker::payload_hash(*value) << "\n";
    return 0;
  }
  if (command == "backup-day" && want(1)) {
    auto day = tracker::backup_day_of_file(std::filesystem::directory_entry(std::filesystem::path(pos[0])));
    std::cout << (day ? std::to_string(*day) : "none") << "\n";
    return 0;
  }
  if (command == "fold" && want(1)) {
    std::cout << capture::fold_text(pos[0]) << "\n";
    return 0;
  }
  if (command == "mention" && want(2)) {
    const capture::ProjectPair project{"", pos[1]};
    auto match = capture::match_project_mention(capture::fold_text(pos[0]), project);
    if (match) std::cout << int(match->kind) << " " << match->length << "\n";
    else std::cout << "none\n";
    return 0;
  }
  if (command == "asset-entry" && want(3)) {
    auto port = number<uint32_t>(pos[1]);
    if (!port || *port > 65535 || pos[1].starts_with('-')) return fail_with("not a port: " + pos[1]);
    std::cout << pellakin::json::write(video::render_asset_entry(pos[0], static_cast<uint16_t>(*port), pos[2]))
              << "\n";
    return 0;
  }
  if (command == "voice-settings" && want(1)) {
    auto value = pellakin::json::parse(pos[0]);
    if (!value) return fail_with(value.error());
    auto settings = voice::read_voice_settings(*value);
    if (!settings) return fail_with(settings.error());
    auto clean = voice::normalize_voice_settings(std::move(*settings));
    std::cout << clean.model << " " << clean.language << "\n";
    return 0;
  }
  if (command == "recordings" && want(1)) {
    std::error_code ec;
    std::filesystem::directory_iterator listing(pos[0], ec);
    if (ec) return fail_with(pos[0] + ": " + ec.message());
    while (auto name = voice::recording_folder_names(listing)) std::cout << *name << "\n";
    return 0;
  }
  return fail_with("unknown command or arguments: " + command);
}

// The agents' report, one model price, and the sync's per-day extras.
std::optional<int> run_agent_tool(const std::string& command, const ToolArgs& a) {
  const auto& pos = a.positional;
  if (command == "price") {
    if (pos.size() != 6) return fail_with("MODEL INPUT OUTPUT W5M W1H READ expected");
    agents::UsagePricing usage{option(a, "speed"), option(a, "tier"), option(a, "geo")};
    int64_t* counts[] = {&usage.input, &usage.output, &usage.cache_w5m, &usage.cache_w1h, &usage.cache_read};
    for (std::size_t i = 0; i < 5; ++i) {
      auto n = number<int64_t>(pos[i + 1]);
      if (!n) return fail_with("not a token count: " + pos[i + 1]);
      *counts[i] = *n;
    }
    auto cost = agents::usage_cost_usd(pos[0], usage);
    std::cout << (cost ? pellakin::json::format_double(*cost) : "unpriced") << "\n";
    return 0;
  }
  if (command == "agents") {
    auto file = option(a, "db");
    auto from = option(a, "from");
    auto to = option(a, "to");
    if (!pos.empty() || !file || !from || !to) return fail_with("--db, --from and --to expected");
    auto first = number<int64_t>(*from);
    auto last = number<int64_t>(*to);
    auto sessions = number<uint64_t>(option(a, "sessions").value_or("5"));
    if (!first || !last || !sessions) return fail_with("not a number");
    agents::ProjectMapping mapping;
    for (const auto& m : a.maps) {
      const auto eq = m.find('=');
      if (eq == std::string::npos) return fail_with("--map KEY=ID expected: " + m);
      mapping.project_map[m.substr(0, eq)] = m.substr(eq + 1);
    }
    std::string error;
    auto db = open_existing(*file, time::TimeDbMode::query, error);
    if (!db) return fail_with(error);
    auto index = time::load_project_index(*db);
    if (!index) return fail_with(index.error().display());
    auto report = agents::agent_usage_report(*db, *first, *last, *index, option(a, "home").value_or(""), mapping,
                                             *sessions);
    if (!report) return fail_with(report.error().display());
    std::cout << pellakin::json::write(agents::agent_usage_report_json(*report)) << "\n";
    return 0;
  }
  if (command == "sync-extras") {
    auto file = option(a, "db");
    auto home = option(a, "home");
    if (!pos.empty() || !file || !home) return fail_with("--db, --zone and --home expected");
    auto zone = zone_of(a);
    if (!zone) return fail_with("unknown zone");
    auto extras = agents::sync_day_extras(*file, *zone, time::epoch_ms_now(), *home, {});
    if (!extras) return fail_with(extras.error());
    pellakin::Json doc = pellakin::Json::object();
    for (const auto& [date, day] : *extras) {
      pellakin::Json apps = pellakin::Json::array(), lines = pellakin::Json::array();
      for (const auto& app : day.apps)
        apps.push_back({{"label", app.label}, {"minutes", app.minutes}, {"class", time::activity_class_text(app.activity)}});
      for (const auto& line : day.agents)
        lines.push_back({{"agent", line.agent},
                         {"project_id", line.project_id ? pellakin::Json(*line.project_id) : pellakin::Json()},
                         {"ms", line.ms},
                         {"cost_usd", line.cost_usd},
                         {"sessions", line.sessions}});
      doc[date] = {{"apps", std::move(apps)}, {"agents", std::move(lines)}};
    }
    std::cout << pellakin::json::write(doc) << "\n";
    return 0;
  }
  return std::nullopt;
}

int run_tool(const std::string& command, const ToolArgs& a) {
  if (auto done = run_agent_tool(command, a)) return *done;
  const auto& pos = a.positional;
  if (command == "day-start" || command == "local-day") {
    if (pos.size() != 1) return fail_with("one number expected");
    auto zone = zone_of(a);
    if (!zone) return fail_with("unknown zone");
    if (command == "day-start") {
      auto day = number<uint32_t>(pos[0]);
      if (!day) return fail_with("not a day number: " + pos[0]);
      std::cout << time::day_start_ms(*day, *zone) << "\n";
    } else {
      auto ms = number<int64_t>(pos[0]);
      if (!ms) return fail_with("not an instant: " + pos[0]);
      std::cout << time::local_day_from_ms(*ms, time::zone_offset_minutes(*zone, *ms)) << "\n";
    }
    return 0;
  }
  if (command == "add-days") {
    if (pos.size() != 2) return fail_with("a day and a count expected");
    auto day = number<uint32_t>(pos[0]);
    auto n = number<int64_t>(pos[1]);
    if (!day || !n) return fail_with("not a number");
    std::cout << time::add_days_ymd(*day, *n) << "\n";
    return 0;
  }
  if (command == "open") {
    if (pos.size() != 1) return fail_with("one file expected");
    const std::string mode_text = option(a, "mode").value_or("query");
    time::TimeDbMode mode = time::TimeDbMode::query;
    if (mode_text == "writer") mode = time::TimeDbMode::writer;
    else if (mode_text == "readonly") mode = time::TimeDbMode::read_only;
    else if (mode_text != "query") return fail_with("unknown mode: " + mode_text);
    std::string error;
    auto db = open_existing(pos[0], mode, error);
    if (!db) return fail_with(error);
    auto journal = time::journal_mode(*db);
    if (!journal) return fail_with(journal.error().display());
    std::cout << *journal << "\n";
    return 0;
  }
  if (command == "classify") {
    auto bundle = option(a, "bundle");
    if (!bundle) return fail_with("--bundle expected");
    time::UserRules rules;
    if (auto file = option(a, "db")) {
      std::string error;
      auto db = open_existing(*file, time::TimeDbMode::query, error);
      if (!db) return fail_with(error);
      auto loaded = time::load_user_rules(*db);
      if (!loaded) return fail_with(loaded.error().display());
      rules = std::move(*loaded);
    }
    auto host = option(a, "host");
    auto path = option(a, "path");
    auto category = option(a, "category");
    auto view = [](const std::optional<std::string>& s) {
      return s ? std::optional<std::string_view>(*s) : std::nullopt;
    };
    std::cout << time::activity_class_text(time::classify_activity(rules, *bundle, view(host), view(path), view(category)))
              << "\n";
    return 0;
  }
  if (command == "project-key") {
    auto home = option(a, "home");
    auto file = option(a, "db");
    if (pos.size() != 1 || !home || !file) return fail_with("a folder, --home and --db expected");
    std::string error;
    auto db = open_existing(*file, time::TimeDbMode::query, error);
    if (!db) return fail_with(error);
    auto index = time::load_project_index(*db);
    if (!index) return fail_with(index.error().display());
    std::cout << time::project_key_for_folder(*index, pos[0], *home) << "\n";
    return 0;
  }
  if (command == "report") {
    auto file = option(a, "db");
    auto from = option(a, "from");
    auto to = option(a, "to");
    auto home = option(a, "home");
    if (!pos.empty() || !file || !from || !to || !home) return fail_with("--db, --from, --to and --home expected");
    auto zone = zone_of(a);
    if (!zone) return fail_with("unknown zone");
    auto first = number<uint32_t>(*from);
    auto last = number<uint32_t>(*to);
    if (!first || !last) return fail_with("not a day number");
    if (!time::time_db_present(*file)) {
      std::cout << R"({"days":[]})" << "\n";
      return 0;
    }
    std::string error;
    auto db = open_existing(*file, time::TimeDbMode::query, error);
    if (!db) return fail_with(error);
    auto doc = time::days_report_json(*db, *first, *last, *zone, *home);
    if (!doc) return fail_with(doc.error().display());
    std::cout << pellakin::json::write_sorted(*doc) << "\n";
    return 0;
  }
  if (command == "parse-remote") {
    if (pos.size() != 1) return fail_with("one address expected");
    auto remote = time::parse_git_remote(pos[0], {});
    if (!remote) {
      std::cout << "none\n";
    } else if (auto* gh = std::get_if<time::GitHubRemote>(&*remote)) {
      std::cout << "github " << gh->owner << " " << gh->repo << "\n";
    } else {
      std::cout << "dokku " << std::get<time::DokkuRemote>(*remote).app << "\n";
    }
    return 0;
  }
  return run_text_tool(command, a);
}

// One command line, as the program's arguments after its name.
int run_command(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail_with("usage: cv-timetool COMMAND ...");
  auto args = parse_tool_args(argv, 1);
  if (!args) return fail_with("an option without its value");
  return run_tool(argv[0], *args);
}

// Each command's streams are caught apart, so its answer reads as a start of its own would.
int run_batch() {
  std::ostringstream out, err;
  auto* const real_out = std::cout.rdbuf(out.rdbuf());
  auto* const real_err = std::cerr.rdbuf(err.rdbuf());
  int status = 0;
  for (std::string line; std::getline(std::cin, line);) {
    out.str("");
    err.str("");
    auto argv = nlohmann::json::parse(line, nullptr, false);
    int code = 1;
    if (argv.is_array() && std::all_of(argv.begin(), argv.end(), [](const auto& a) { return a.is_string(); }))
      code = run_command(argv.get<std::vector<std::string>>());
    else
      std::cerr << "not an array of arguments: " << line << "\n";
    const nlohmann::json answer{{"code", code}, {"out", out.str()}, {"err", err.str()}};
    const std::string text = answer.dump() + "\n";
    if (real_out->sputn(text.data(), static_cast<std::streamsize>(text.size())) != static_cast<std::streamsize>(text.size()))
      status = 1;
  }
  std::cout.rdbuf(real_out);
  std::cerr.rdbuf(real_err);
  std::cout.flush();
  return status;
}

}  // namespace

int run(int argc, char** argv) {
  if (argc == 2 && std::string_view(argv[1]) == "batch") return run_batch();
  return run_command(std::vector<std::string>(argv + 1, argv + argc));
}

}  // namespace cv_timetool
