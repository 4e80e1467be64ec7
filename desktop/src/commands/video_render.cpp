// The local render command: arguments checked, one render at a time, the assets resolved into
// project files the app serves and service addresses the renderer fetches, the export named.
#include "desktop/src/commands/bodies.hpp"

#include <boost/url/parse.hpp>
#include <cmath>
#include <ctime>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs/file_info.hpp"
#include "base/process/process.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/video/frame.hpp"
#include "desktop/src/video/render_assets.hpp"
#include "desktop/src/video/store.hpp"
#include "desktop/src/video/video_state.hpp"
#include "desktop/src/video/render/render_job.hpp"

namespace pellakin::desktop {
namespace {

namespace sfs = std::filesystem;

constexpr std::size_t kMaxComposition = 8 * 1024 * 1024;
constexpr std::size_t kMaxPieces = 6 * 1024 * 1024;
constexpr std::size_t kMaxRenderAssets = 64;
constexpr const char* kNodeCandidates[] = {"/opt/homebrew/bin/node", "/usr/local/bin/node", "/usr/bin/node"};

std::optional<std::string> first_node_program() {
  auto found = pellakin::fs::first_existing_path(std::vector<sfs::path>(std::begin(kNodeCandidates), std::end(kNodeCandidates)));
  if (!found) return std::nullopt;
  return found->string();
}

// Held while a render runs; taken without waiting.
class RenderLockHold {
 public:
  explicit RenderLockHold(std::atomic<bool>& flag) : flag_(&flag) {
    bool expected = false;
    if (!flag.compare_exchange_strong(expected, true)) flag_ = nullptr;
  }
  RenderLockHold(const RenderLockHold&) = delete;
  RenderLockHold& operator=(const RenderLockHold&) = delete;
  ~RenderLockHold() {
    if (flag_) flag_->store(false);
  }
  bool held() const { return flag_ != nullptr; }

 private:
  std::atomic<bool>* flag_;
};

struct RenderAssetArg {
  std::string name;
  std::optional<std::string> media_id;
  std::optional<std::string> url;
};

std::string render_arg_error(std::string_view key, const std::string& inner) {
  return fmt::format("invalid args `{}` for command `video_render_local`: {}", key, inner);
}

Result<std::optional<std::string>> optional_text_member(const Json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string()) return fail(json::invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::vector<RenderAssetArg>> read_render_assets(const Json& v) {
  if (v.is_null()) return fail(render_arg_error("assets", "command video_render_local missing required key assets"));
  if (!v.is_array()) return fail(render_arg_error("assets", json::invalid_type(v, "a sequence")));
  std::vector<RenderAssetArg> out;
  for (const auto& item : v) {
    RenderAssetArg asset;
    const Json* name = nullptr;
    const Json null_value;
    const Json *media = &null_value, *url = &null_value;
    if (item.is_array()) {
      if (item.size() != 3) return fail(render_arg_error("assets", fmt::format("invalid length {}, expected 3", item.size())));
      name = &item[0];
      media = &item[1];
      url = &item[2];
    } else if (item.is_object()) {
      if (!item.contains("name")) return fail(render_arg_error("assets", "missing field `name`"));
      name = &item["name"];
      if (item.contains("mediaId")) media = &item["mediaId"];
      if (item.contains("url")) url = &item["url"];
    } else {
      return fail(render_arg_error("assets", json::invalid_type(item, "struct RenderAsset")));
    }
    if (!name->is_string()) return fail(render_arg_error("assets", json::invalid_type(*name, "a string")));
    asset.name = name->get<std::string>();
    auto m = optional_text_member(*media);
    if (!m) return fail(render_arg_error("assets", m.error()));
    auto u = optional_text_member(*url);
    if (!u) return fail(render_arg_error("assets", u.error()));
    asset.media_id = std::move(*m);
    asset.url = std::move(*u);
    out.push_back(std::move(asset));
  }
  return out;
}

struct RenderOrigin {
  std::string scheme, host;
  uint16_t port = 0;
  bool operator==(const RenderOrigin&) const = default;
};

std::optional<RenderOrigin> render_origin(const boost::urls::url_view& u) {
  if (!u.has_authority()) return std::nullopt;
  RenderOrigin o{std::string(u.scheme()), std::string(u.host()), 0};
  o.port = u.has_port() ? u.port_number() : o.scheme == "https" ? 443 : o.scheme == "http" ? 80 : 0;
  return o;
}

// The address as the renderer gets it, or nothing when it is not one of the service's sounds.
std::optional<std::string> accepted_render_address(const std::string& text, const std::string& service_url) {
  // Refused before parsing: what a server might take for a step up or a separator.
  std::string lower = text;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text.find("..") != std::string::npos || lower.find("%2e") != std::string::npos || text.find('\\') != std::string::npos)
    return std::nullopt;
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const auto& u = *parsed;
  auto origin = render_origin(u);
  if (!origin) return std::nullopt;
  bool allowed = false;
#ifdef CORVESSA_DEV_ORIGINS
  allowed = origin->scheme == "http" && (origin->host == "localhost" || origin->host == "127.0.0.1");
#endif
  if (!allowed) {
    auto service = boost::urls::parse_uri(service_url);
    if (service) {
      auto service_origin = render_origin(*service);
      allowed = service_origin && *service_origin == *origin;
    }
  }
  if (!allowed || !u.encoded_path().starts_with("/sfx/") || u.has_query() || u.has_fragment()) return std::nullopt;
  return std::string(u.buffer());
}

std::string render_timestamp() {
  process::Command date("/bin/date");
  date.arg("+%Y%m%d-%H%M%S");
  auto ran = process::run(date);
  if (ran && text::is_valid_utf8(ran->out)) {
    std::string t = ran->out;
    t.erase(0, t.find_first_not_of(" \t\r\n"));
    t.erase(t.find_last_not_of(" \t\r\n") + 1);
    if (t.size() == 15) return t;
  }
  const auto now = std::time(nullptr);
  return std::to_string(now > 0 ? now : 0);
}

std::string render_file_name(std::string_view title, const std::string& stamp) {
  std::string text;
  for (std::size_t i = 0; i < title.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(title[i]);
    // One "-" per character: continuation bytes of a multi-byte character add none.
    if ((c & 0xC0) == 0x80) continue;
    text.push_back(std::isalnum(c) && c < 0x80 ? static_cast<char>(c) : '-');
  }
  std::string squeezed;
  for (char c : text)
    if (!(c == '-' && !squeezed.empty() && squeezed.back() == '-')) squeezed.push_back(c);
  const auto first = squeezed.find_first_not_of('-');
  squeezed = first == std::string::npos ? "" : squeezed.substr(first, squeezed.find_last_not_of('-') - first + 1);
  if (squeezed.size() > 60) squeezed.resize(60);
  if (squeezed.empty()) squeezed = "video";
  return fmt::format("{}-{}.mp4", squeezed, stamp);
}

// Read from the environment so the scripted tests can shorten the 300 s readiness wait.
std::chrono::milliseconds render_ready_limit() {
  if (const char* v = std::getenv("CORVESSA_RENDER_READY_MS")) {
    try {
      return std::chrono::milliseconds(std::stoll(v));
    } catch (...) {
    }
  }
  return std::chrono::seconds(300);
}

Json video_render_status(const AppState& app) {
  std::error_code ec;
  const bool available = sfs::is_regular_file(renderer_script_path(app.data_dir), ec) && first_node_program();
  return Json{{"available", available}};
}

}  // namespace

rt::Task<Result<Json>> video_render_local_command(CommandInputs in) {
  auto app = in.state<AppState>();
  auto video = in.state<video::VideoState>();
  const auto project_id = in.text("projectId");
  const auto composition = in.text("composition");
  auto assets = read_render_assets(in.value("assets"));
  if (!assets) co_return std::unexpected(assets.error());
  const Json& seconds_value = in.value("seconds");
  if (!seconds_value.is_number())
    co_return fail(render_arg_error("seconds", seconds_value.is_null() ? "command video_render_local missing required key seconds"
                                                                      : json::invalid_type(seconds_value, "f64")));
  const uint32_t width = in.whole("width"), height = in.whole("height");
  const std::string title = in.text("title");
  const Json& pieces_value = in.value("pieces");

  if (auto ok = video::check_project_media_ids(project_id, std::nullopt); !ok) co_return std::unexpected(ok.error());
  if (composition.empty() || composition.size() > kMaxComposition) co_return fail("invalid composition");
  std::optional<Json> pieces;
  if (!pieces_value.is_null()) {
    if (!pieces_value.is_object() || json::write(pieces_value).size() > kMaxPieces) co_return fail("invalid pieces");
    pieces = pieces_value;
  }
  if (assets->size() > kMaxRenderAssets) co_return fail("too many files");
  for (const auto& a : *assets)
    if (!video::valid_file_name(a.name) || a.media_id.has_value() == a.url.has_value()) co_return fail("invalid file");
  auto size_ok = [](uint32_t v) { return v >= 16 && v <= 3840; };
  if (!size_ok(width) || !size_ok(height)) co_return fail("invalid size");

  RenderLockHold hold(video->render_lock);
  if (!hold.held()) co_return fail("a video is already being made on this computer");
  auto node = first_node_program();
  if (!node) co_return fail("render_missing");

  RenderJob job;
  for (const auto& a : *assets) {
    if (a.media_id) {
      if (auto ok = video::check_project_media_ids(project_id, a.media_id); !ok) co_return std::unexpected(ok.error());
      auto path = video::media_source_path(*video->media_store, project_id, *a.media_id);
      if (!path) co_return fail(video::video_path_error_text(path.error()));
      std::error_code ec;
      if (!sfs::exists(*path, ec)) co_return fail("media_not_here");
      job.local_files[a.name] = *path;
    } else {
      auto address = accepted_render_address(*a.url, app->base_url);
      if (!address) co_return fail("invalid file");
      job.remote_assets.emplace_back(a.name, std::move(*address));
    }
  }
  auto stamp_now = [] { return render_timestamp(); };
  auto stamping = rt::run_blocking(std::move(stamp_now));
  auto stamp = co_await std::move(stamping);
  if (!stamp) co_return std::unexpected(stamp.error());
  const std::string name = render_file_name(title, *stamp);
  auto folder = video::project_dir(*video->media_store, project_id);
  if (!folder) co_return fail(video::video_path_error_text({video::VideoPathErrorKind::invalid_id, ""}));

  job.composition = composition;
  job.output = *folder / "exports" / name;
  job.pieces = std::move(pieces);
  job.data_dir = app->data_dir;
  job.node = *node;
  job.seconds = seconds_value.get<double>();
  job.width = width;
  job.height = height;
  job.progress = [channel = in.progress("onProgress")](Json message) { channel.send(std::move(message)); };
  job.ready_limit = render_ready_limit();
  job.in_flight = video->render_in_flight;
  auto rendering = render_job(std::move(job));
  auto outcome = co_await std::move(rendering);
  if (!outcome) co_return std::unexpected(outcome.error());
  Json reply = Json::object();
  reply["bytes"] = outcome->bytes;
  reply["name"] = name;
  reply["pieces"] = outcome->pieces ? Json(outcome->pieces->first) : Json(nullptr);
  reply["piecesFilmed"] = outcome->pieces ? Json(outcome->pieces->second) : Json(nullptr);
  co_return reply;
}

rt::Task<Result<Json>> video_render_status_command(CommandInputs in) {
  co_return video_render_status(*in.state<AppState>());
}

}  // namespace pellakin::desktop
