// The account, the engine's boxes as the tool lists them, and a box's life: creation (with the
// clean-up of a half-made one), deletion, scripts run inside and the job's commit.
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "base/core/random.hpp"
#include "base/text/iso_timestamp.hpp"
#include "base/text/quoted_value.hpp"
#include "base/text/whole_integer.hpp"
#include "base/text/utf8.hpp"
#include "engine/src/cloud/veskel_backend.hpp"
#include "base/text/split.hpp"

namespace pellakin::cloud {
namespace {

bool upper_secret_name(std::string_view name) {
  if (name.empty() || name == "NONE" || name == "ALL") return false;
  if (!((name[0] >= 'A' && name[0] <= 'Z') || name[0] == '_')) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

bool valid_box_name(std::string_view name) {
  if (name.empty() || name.size() > 63 || name.front() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

bool no_line_or_nul(std::string_view text) {
  return text.find('\n') == std::string_view::npos && text.find('\0') == std::string_view::npos;
}

bool valid_meta_key(std::string_view key) {
  if (key.empty() || key == "pknonce" || key == "pellakin") return false;
  for (char c : key) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
          c == '_')) {
      return false;
    }
  }
  return true;
}

std::optional<int64_t> signed_decimal(std::string_view text) { return text::parse_integer<int64_t>(text); }

template <class T>
Result<std::vector<T>> read_box_list(std::string_view out, std::optional<T> (*reader)(const Json&, std::string_view)) {
  auto parsed = json::parse(text::trim(out));
  if (!parsed) return failf("veskel ls printed no JSON: {}", text_tail(out));
  const Json* list = nullptr;
  if (parsed->is_array()) {
    list = &*parsed;
  } else if (parsed->is_object()) {
    auto it = parsed->find("sandboxes");
    if (it != parsed->end() && it->is_array()) list = &*it;
  }
  if (!list) return fail("veskel ls printed no list");
  std::vector<T> out_list;
  for (const auto& entry : *list) {
    if (auto read = reader(entry, box_workdir)) out_list.push_back(std::move(*read));
  }
  return out_list;
}

std::vector<std::string> list_args(std::optional<std::string_view> nonce) {
  std::vector<std::string> args = {"ls", "--json", "--meta", "pellakin=1"};
  if (nonce) {
    args.emplace_back("--meta");
    args.push_back(fmt::format("pknonce={}", *nonce));
  }
  return args;
}

}  // namespace

std::optional<int64_t> created_at_from_text(std::string_view raw) {
  std::string_view text = text::trim(raw);
  const auto t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  auto date = text::split(text.substr(0, t), '-');
  // A leading sign belongs to the year.
  if (date.size() == 4 && date[0].empty()) {
    date.erase(date.begin());
    date[0] = std::string_view(date[0].data() - 1, date[0].size() + 1);
  }
  if (date.size() != 3) return std::nullopt;
  auto year = signed_decimal(date[0]), month = signed_decimal(date[1]), day = signed_decimal(date[2]);
  if (!year || !month || !day) return std::nullopt;
  std::string_view time = text.substr(t + 1);
  int64_t offset_minutes = 0;
  while (time.ends_with("Z")) time.remove_suffix(1);
  if (auto sign = time.find_first_of("+-"); sign != std::string_view::npos) {
    auto zone = text::split(time.substr(sign + 1), ':');
    if (zone.size() > 2) return std::nullopt;
    auto hours = signed_decimal(zone[0]);
    std::optional<int64_t> minutes = zone.size() == 2 ? signed_decimal(zone[1]) : std::optional<int64_t>(0);
    if (!hours || !minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) return std::nullopt;
    offset_minutes = (*hours * 60 + *minutes) * (time[sign] == '-' ? -1 : 1);
    time = time.substr(0, sign);
  }
  auto clock = text::split(time, ':');
  if (clock.size() < 2 || clock.size() > 3) return std::nullopt;
  auto hour = signed_decimal(clock[0]), minute = signed_decimal(clock[1]);
  if (!hour || !minute) return std::nullopt;
  double seconds = 0;
  if (clock.size() == 3) {
    std::string piece(clock[2]);
    if (piece.empty() || piece.find_first_not_of("0123456789.") != std::string::npos) return std::nullopt;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), seconds);
    if (ec != std::errc() || end != piece.data() + piece.size()) return std::nullopt;
  }
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour < 0 || *hour > 23 || *minute < 0 || *minute > 59) {
    return std::nullopt;
  }
  const int64_t whole = (text::days_from_civil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 - offset_minutes * 60) * 1000;
  const double fraction = std::trunc(seconds * 1000);
  if (fraction >= static_cast<double>(std::numeric_limits<int64_t>::max() - whole)) {
    return std::numeric_limits<int64_t>::max();
  }
  return whole + static_cast<int64_t>(fraction);
}

std::optional<CloudBox> cloud_box_from_json(const Json& value, std::string_view workdir) {
  const std::string id = json_text_member(value, "id");
  if (id.empty()) return std::nullopt;
  return CloudBox{id, json_text_member(value, "name"), std::string(workdir), "veskel"};
}

std::optional<CloudBoxInfo> cloud_box_info_from_json(const Json& value, std::string_view workdir) {
  auto box = cloud_box_from_json(value, workdir);
  if (!box) return std::nullopt;
  CloudBoxInfo info{std::move(*box), {}, std::nullopt};
  if (auto it = value.find("metadata"); it != value.end() && it->is_object()) {
    for (const auto& [key, member] : it->items()) {
      if (member.is_string()) info.metadata.emplace_back(key, member.get<std::string>());
    }
    std::sort(info.metadata.begin(), info.metadata.end());
  }
  if (auto it = value.find("createdAt"); it != value.end() && it->is_string()) {
    info.created_at_ms = created_at_from_text(it->get<std::string>());
  }
  return info;
}

Result<std::vector<CloudBox>> parse_box_list(std::string_view out) { return read_box_list<CloudBox>(out, cloud_box_from_json); }

Result<std::vector<CloudBoxInfo>> parse_box_details(std::string_view out) {
  return read_box_list<CloudBoxInfo>(out, cloud_box_info_from_json);
}

rt::Task<CloudAccount> cloud_account_limits(const VeskelBackend& backend) {
  CloudAccount account;
  std::vector<std::string> whoami = {"whoami", "--json"};
  auto asking = run_veskel_success(backend.command_timeout, backend, std::move(whoami));
  auto who = co_await std::move(asking);
  if (!who) {
    account.error = tool_error_text(who.error(), "whoami");
    co_return account;
  }
  account.signed_in = true;
  if (auto parsed = json::parse(text::trim(*who))) {
    std::string login = json_text_member(*parsed, "login");
    if (!login.empty()) account.login = std::move(login);
  }
  std::vector<std::string> usage = {"usage", "--json"};
  auto reading = run_veskel_success(backend.command_timeout, backend, std::move(usage));
  auto report = co_await std::move(reading);
  if (report) {
    if (auto parsed = json::parse(text::trim(*report))) {
      const Json::json_pointer pointer("/limits/maxMachines");
      if (parsed->contains(pointer)) {
        const Json& value = (*parsed)[pointer];
        if (value.is_number_integer()) account.max_machines = json::as_int64(value);
      }
    }
  }
  co_return account;
}

rt::Task<Result<std::vector<CloudBox>>> list_boxes(const VeskelBackend& backend) {
  auto listing = run_veskel_success(backend.command_timeout, backend, list_args(std::nullopt));
  auto listed = co_await std::move(listing);
  if (!listed) co_return fail(tool_error_text(listed.error(), "ls"));
  co_return parse_box_list(*listed);
}

rt::Task<Result<std::vector<CloudBoxInfo>>> list_box_details(const VeskelBackend& backend) {
  auto listing = run_veskel_success(backend.command_timeout, backend, list_args(std::nullopt));
  auto listed = co_await std::move(listing);
  if (!listed) co_return fail(tool_error_text(listed.error(), "ls"));
  co_return parse_box_details(*listed);
}

Status check_box_spec(const BoxCreateSpec& spec) {
  if (!valid_box_name(spec.name)) return failf("Invalid box name: {}", text::quoted_value(spec.name));
  if (spec.delete_after_minutes < 1 || spec.delete_after_minutes > 1440) {
    return fail("Delete-after must be 1 to 1440 minutes");
  }
  if (spec.workdir.empty() || !spec.workdir.starts_with("/") || !no_line_or_nul(spec.workdir)) {
    return failf("Invalid workdir: {}", text::quoted_value(spec.workdir));
  }
  for (const auto& secret : spec.secrets) {
    if (!upper_secret_name(secret)) return failf("Invalid secret name: {}", text::quoted_value(secret));
  }
  for (const auto& [key, value] : spec.metadata) {
    if (!valid_meta_key(key) || !no_line_or_nul(value)) return failf("Invalid metadata: {}", text::quoted_value(key));
  }
  return {};
}

rt::Task<Result<CloudBox>> create_cloud_box(const VeskelBackend& backend, BoxCreateSpec spec) {
  const std::string nonce = uuid_v4_simple();
  if (auto checked = check_box_spec(spec); !checked) co_return std::unexpected(checked.error());
  std::string secrets;
  for (const auto& s : spec.secrets) secrets += (secrets.empty() ? "" : ",") + s;
  if (secrets.empty()) secrets = "none";
  std::vector<std::string> args = {"create",       "--name", spec.name, "--json", "--no-vault", "--secrets", secrets,
                                   "--delete-after", fmt::format("{}m", spec.delete_after_minutes),
                                   "--meta",       "pellakin=1", "--meta", fmt::format("pknonce={}", nonce),
                                   "--idempotency-key", fmt::format("pk-{}", nonce)};
  for (const auto& [key, value] : spec.metadata) {
    args.emplace_back("--meta");
    args.push_back(fmt::format("{}={}", key, value));
  }
  auto creating = run_veskel_success(backend.create_timeout, backend, std::move(args));
  auto created = co_await std::move(creating);
  std::string failure;
  if (created) {
    auto parsed = json::parse(text::trim(*created));
    if (parsed) {
      const Json* object = &*parsed;
      if (parsed->is_object()) {
        if (auto it = parsed->find("sandbox"); it != parsed->end()) object = &*it;
      }
      if (auto box = cloud_box_from_json(*object, spec.workdir)) co_return std::move(*box);
    }
    failure = fmt::format("veskel create printed no sandbox: {}", text_tail(*created));
  } else {
    failure = tool_error_text(created.error(), "create");
    const auto exit = created.error().exit_code;
    if (exit && (*exit == 2 || *exit == 3)) co_return fail(std::move(failure));
  }

  // The attempt may have made a box nobody knows of: find it by this call's nonce.
  std::optional<std::string> cleanup_error;
  auto listing = run_veskel_success(backend.command_timeout, backend, list_args(nonce));
  auto listed = co_await std::move(listing);
  if (!listed) {
    cleanup_error = tool_error_text(listed.error(), "ls");
  } else if (auto boxes = parse_box_list(*listed); !boxes) {
    cleanup_error = boxes.error();
  } else {
    for (auto& box : *boxes) {
      auto deleting = delete_cloud_box(backend, std::move(box));
      auto deleted = co_await std::move(deleting);
      if (!deleted) {
        cleanup_error = deleted.error();
        break;
      }
    }
  }
  if (!cleanup_error) co_return fail(std::move(failure));
  co_return failf("{} (cleanup failed: {}; the box deletes itself after {} min)", failure, *cleanup_error,
                  spec.delete_after_minutes);
}

rt::Task<Status> delete_cloud_box(const VeskelBackend& backend, CloudBox box) {
  std::vector<std::string> args = {"rm", box_reference(box), "--yes", "--json"};
  auto removing = run_veskel_success(backend.command_timeout, backend, std::move(args));
  auto removed = co_await std::move(removing);
  if (!removed) {
    const auto& f = removed.error();
    const bool gone = (f.exit_code && *f.exit_code == 4) || f.code == std::optional<std::string>("not_found");
    if (!gone) co_return fail(tool_error_text(f, "rm"));
  }
  std::error_code ec;
  std::filesystem::remove_all(backend.state_folder / box_folder_name(box.name), ec);
  co_return Status{};
}

rt::Task<Result<std::string>> cloud_box_exec(const VeskelBackend& backend, CloudBox box, std::string script,
                                             std::string label) {
  constexpr int64_t asked_seconds = 600;
  std::vector<std::string> args = {"exec", box_reference(box), "--json", "--timeout", std::to_string(asked_seconds), "--",
                                   std::move(script)};
  const auto limit = std::min(backend.long_timeout, std::chrono::seconds(asked_seconds)) + std::chrono::seconds(30);
  auto running = run_veskel(limit, backend, std::move(args));
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(ran.error());
  auto parsed = json::parse(text::trim(ran->out));
  if (!parsed || (parsed->is_object() && parsed->contains("error"))) {
    co_return fail(tool_error_text(tool_failure_from_output(*ran), "exec"));
  }
  int64_t exit_code = -1;
  bool timed_out = false;
  if (parsed->is_object()) {
    if (auto it = parsed->find("exitCode"); it != parsed->end() && it->is_number_integer()) {
      exit_code = json::as_int64(*it).value_or(-1);
    }
    if (auto it = parsed->find("timedOut"); it != parsed->end() && it->is_boolean()) timed_out = it->get<bool>();
  }
  if (timed_out) co_return failf("{} timed out in the box", label);
  if (exit_code != 0) {
    co_return failf("{} failed in the box ({}): {}", label, exit_code, text_tail(json_text_member(*parsed, "stderr")));
  }
  co_return json_text_member(*parsed, "stdout");
}

rt::Task<Status> commit_job_changes(const VeskelBackend& backend, CloudBox box, std::string message) {
  std::string script = fmt::format(
      "set -e; cd {}; git add -A; if git diff --cached --quiet; then echo clean; else git commit -q --no-verify -m {}; "
      "echo committed; fi",
      shell_quote(box.workdir), shell_quote(message));
  auto running = cloud_box_exec(backend, std::move(box), std::move(script), "Committing the job's changes");
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(ran.error());
  co_return Status{};
}

}  // namespace pellakin::cloud
