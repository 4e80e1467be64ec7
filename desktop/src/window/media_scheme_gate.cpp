#include "desktop/src/window/media_scheme_gate.hpp"

#include <boost/url/parse.hpp>
#include <chrono>
#include <future>
#include <fmt/format.h>

#include "base/rt/runtime.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/app/app_state.hpp"
#include "desktop/src/app/command_permissions.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/video/video_state.hpp"

namespace pellakin::desktop {
namespace {

constexpr std::string_view kMediaVideoPage = "/dashboard/talk/video";

bool on_video_page(std::string_view path) {
  return path == kMediaVideoPage || (path.starts_with(kMediaVideoPage) && path.substr(kMediaVideoPage.size()).starts_with('/'));
}

std::string origin_text(const Origin& origin) {
  const bool default_port = (origin.scheme == "http" && origin.port == 80) || (origin.scheme == "https" && origin.port == 443);
  return default_port ? fmt::format("{}://{}", origin.scheme, origin.host)
                      : fmt::format("{}://{}:{}", origin.scheme, origin.host, origin.port);
}

// The first header of that name (any letter case), when its bytes are visible ASCII or tabs.
std::optional<std::string> printable_header(const SchemeRequest& request, std::string_view name) {
  for (const auto& [key, value] : request.headers) {
    if (text::ascii_lower(key) != text::ascii_lower(name)) continue;
    for (unsigned char c : value)
      if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::nullopt;
    return value;
  }
  return std::nullopt;
}

SchemeResponse to_scheme_response(video::MediaResponse r) {
  return SchemeResponse{r.status, std::move(r.headers), std::move(r.body)};
}

struct MediaTarget {
  std::string host, path;
};

// The page rule, then the address: every answer after the window's own check.
video::MediaResponse gated_media_answer(const video::VideoStore* store, const MediaGateFacts& facts,
                                        const SchemeRequest& request, const std::optional<MediaTarget>& target) {
  using video::plain_status_response;
  if (!store || facts.service_url.empty()) return plain_status_response(503);
  if (!facts.main_url) return plain_status_response(403);
  auto page = boost::urls::parse_uri(*facts.main_url);
  auto origin = http_origin(*facts.main_url);
  if (!page || !origin || !on_video_page(page->path())) return plain_status_response(403);
  const bool loopback = origin->scheme == "http" && (origin->host == "localhost" || origin->host == "127.0.0.1");
  if (origin != http_origin(facts.service_url) && !(facts.dev_origins && loopback)) return plain_status_response(403);
  const auto allow_origin = origin_text(*origin);
  // A page of another site that got hold of a media address is not the main window's page.
  if (auto sent = printable_header(request, "Origin"); sent && *sent != allow_origin) return plain_status_response(403);
  if (!target) return plain_status_response(404);
  auto address = video::parse_media_address(target->host, target->path);
  if (!address) return plain_status_response(404);
  auto file = video::resolve_media_file(*store, *address);
  if (!file) return plain_status_response(404);
  return video::media_protocol(*file, printable_header(request, "Range"), allow_origin);
}

MediaGateFacts shell_gate_facts(Shell& shell) {
  MediaGateFacts facts;
  if (auto app = shell.managed().get<AppState>()) facts.service_url = app->base_url;
  for (const auto& w : shell.windows())
    if (w.label == "main") facts.main_url = w.url;
  facts.dev_origins = dev_origins_enabled();
  return facts;
}

std::shared_ptr<video::VideoStore> shell_media_store(Shell& shell) {
  auto video = shell.managed().get<video::VideoState>();
  return video ? video->media_store : nullptr;
}

}  // namespace

video::MediaResponse media_request_gate(const video::VideoStore* store, const MediaGateFacts& facts,
                                        const SchemeRequest& request) {
  if (request.webview_label != "main") return video::plain_status_response(403);
  std::optional<MediaTarget> target;
  if (auto uri = boost::urls::parse_uri(request.uri)) {
    const std::string path = uri->has_authority() && uri->path().empty() ? "/" : std::string(uri->path());
    target = MediaTarget{uri->has_authority() ? std::string(uri->host()) : "", path};
  }
  return gated_media_answer(store, facts, request, target);
}

video::MediaResponse loopback_media_gate(const video::VideoStore* store, const MediaGateFacts& facts,
                                         const video::LoopbackRequest& request) {
  // The token stood for the main window; the rest is the scheme's own address.
  SchemeRequest as_scheme{"main", "", request.headers};
  // A query is ignored, as the scheme ignores it.
  const std::string_view path = std::string_view(request.path).substr(0, request.path.find('?'));
  const auto slash = path.find('/');
  MediaTarget target{std::string(path.substr(0, slash)),
                     slash == std::string_view::npos ? "/" : std::string(path.substr(slash))};
  return gated_media_answer(store, facts, as_scheme, target);
}

Result<video::FileServerHandle> media_player_server(MediaGateRead read) {
  return video::loopback_file_server([read = std::move(read)](const video::LoopbackRequest& request) {
    auto view = read();
    auto r = view ? loopback_media_gate(view->store.get(), view->facts, request) : video::plain_status_response(503);
    return video::LoopbackAnswer{r.status, std::move(r.headers), std::move(r.body), std::nullopt};
  });
}

MediaGateRead shell_gate_read(Shell& shell) {
  return [&shell, link = shell.main_thread_link()]() -> std::optional<MediaGateView> {
    auto promise = std::make_shared<std::promise<MediaGateView>>();
    auto future = promise->get_future();
    // The job holds the only promise: dropped unrun (the loop ended), it breaks; a stuck loop is waited out.
    if (!link->post([&shell, promise = std::move(promise)] {
          promise->set_value({shell_gate_facts(shell), shell_media_store(shell)});
        }))
      return std::nullopt;
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return std::nullopt;
    try {
      return future.get();
    } catch (const std::future_error&) {
      return std::nullopt;
    }
  };
}

void media_scheme_handler(Shell& shell, SchemeRequest request, std::function<void(SchemeResponse)> respond) {
  auto facts = shell_gate_facts(shell);
  auto store = shell_media_store(shell);
  rt::submit_blocking([store, facts = std::move(facts), request = std::move(request), respond = std::move(respond)] {
    respond(to_scheme_response(media_request_gate(store.get(), facts, request)));
  });
}

}  // namespace pellakin::desktop
