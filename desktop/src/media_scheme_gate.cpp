#include "desktop/src/media_scheme_gate.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/rt/runtime.hpp"
#include "base/text/utf8.hpp"
#include "desktop/src/app_state.hpp"
#include "desktop/src/command_permissions.hpp"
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

}  // namespace

video::MediaResponse media_request_gate(const video::VideoStore* store, const MediaGateFacts& facts,
                                        const SchemeRequest& request) {
  using video::plain_status_response;
  if (request.webview_label != "main") return plain_status_response(403);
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
  auto uri = boost::urls::parse_uri(request.uri);
  if (!uri) return plain_status_response(404);
  const std::string path = uri->has_authority() && uri->path().empty() ? "/" : std::string(uri->path());
  auto address = video::parse_media_address(uri->has_authority() ? std::string(uri->host()) : "", path);
  if (!address) return plain_status_response(404);
  auto file = video::resolve_media_file(*store, *address);
  if (!file) return plain_status_response(404);
  return video::media_protocol(*file, printable_header(request, "Range"), allow_origin);
}

void media_scheme_handler(Shell& shell, SchemeRequest request, std::function<void(SchemeResponse)> respond) {
  MediaGateFacts facts;
  if (auto app = shell.managed().get<AppState>()) facts.service_url = app->base_url;
  for (const auto& w : shell.windows())
    if (w.label == "main") facts.main_url = w.url;
  facts.dev_origins = dev_origins_enabled();
  std::shared_ptr<video::VideoStore> store;
  if (auto video = shell.managed().get<video::VideoState>()) store = video->media_store;
  rt::submit_blocking([store, facts = std::move(facts), request = std::move(request), respond = std::move(respond)] {
    respond(to_scheme_response(media_request_gate(store.get(), facts, request)));
  });
}

}  // namespace pellakin::desktop
