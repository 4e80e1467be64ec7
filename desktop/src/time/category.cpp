#include "desktop/src/time/category.hpp"

#include <array>

#include "base/text/utf8.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/time/text_map.hpp"

namespace pellakin::desktop::time {
namespace {

using AC = ActivityClass;

struct ClassGroup {
  AC cls;
  std::initializer_list<std::string_view> members;
};

const TextMap<AC>& builtin_app_classes() {
  static const TextMap<AC> table = [] {
    const ClassGroup groups[] = {
        {AC::work,
         {"com.microsoft.VSCode", "com.todesktop.230313mzl4w4u92", "dev.zed.Zed", "com.apple.dt.Xcode",
          "com.mitchellh.ghostty", "com.apple.Terminal", "com.googlecode.iterm2", "dev.warp.Warp-Stable",
          "com.anthropic.claudefordesktop", "com.openai.codex", "com.openai.chat", "com.exafunction.windsurf",
          "com.sublimetext.4", "com.github.GitHubClient", "com.axosoft.gitkraken", "com.figma.Desktop", "com.linear",
          "com.postmanlabs.mac", "com.docker.docker", "notion.id", "md.obsidian", "com.apple.Notes",
          "com.microsoft.Excel", "com.microsoft.Word", "com.microsoft.Powerpoint", "com.apple.Numbers",
          "com.apple.Pages", "com.apple.Keynote", "com.apple.iCal", "com.cognition.devin", "ai.devin.app",
          "com.apple.Preview"}},
        {AC::browsing,
         {"ai.perplexity.comet", "com.google.Chrome", "com.brave.Browser", "com.apple.Safari",
          "company.thebrowser.Browser", "org.mozilla.firefox", "com.microsoft.edgemac", "com.operasoftware.Opera",
          "org.chromium.Chromium"}},
        {AC::communication,
         {"com.apple.mail", "com.readdle.smartemail-Mac", "com.superhuman.electron", "com.tinyspeck.slackmacgap",
          "net.whatsapp.WhatsApp", "ru.keepcoder.Telegram", "com.hnc.Discord", "com.apple.MobileSMS",
          "com.facebook.archon"}},
        {AC::meetings, {"us.zoom.xos", "com.microsoft.teams2", "com.apple.FaceTime", "com.google.meet"}},
        {AC::entertainment,
         {"com.spotify.client", "com.apple.Music", "com.apple.TV", "com.apple.Photos", "com.apple.podcasts",
          "com.netflix.Netflix", "tv.twitch.studio"}},
    };
    TextMap<AC> map;
    for (const auto& g : groups)
      for (auto id : g.members) map.insert_or_assign(std::string(id), g.cls);
    return map;
  }();
  return table;
}

// The documentation-hosting service: one whole-domain entry and the suffix of its projects' hosts.
constexpr std::string_view kDocsDomain = "readthedocs.io";
constexpr std::string_view kDocsSuffix = ".readthedocs.io";

const TextMap<AC>& builtin_site_classes() {
  static const TextMap<AC> table = [] {
    const ClassGroup groups[] = {
        {AC::work,
         {"github.com", "gitlab.com", "stripe.com", "vercel.com", "netlify.com", "cloudflare.com", "linear.app",
          "notion.so", "figma.com", "stackoverflow.com", "developer.apple.com", "docs.google.com", "drive.google.com",
          "sheets.google.com", "claude.ai", "console.anthropic.com", "chatgpt.com", "platform.openai.com",
          "perplexity.ai", "supabase.com", "firebase.google.com", "console.firebase.google.com",
          "console.cloud.google.com", "aws.amazon.com", "hetzner.com", "npmjs.com", "pypi.org",
          "developer.mozilla.org", "swift.org", "huggingface.co", "canva.com", "webflow.com", "framer.com",
          "shopify.com", "analytics.google.com", "search.google.com", "ahrefs.com", "semrush.com", "app.crisp.chat",
          "lemonsqueezy.com", "paddle.com", "calendar.google.com", "trello.com", "airtable.com", "grok.com",
          "gemini.google.com", kDocsDomain, "aistudio.google.com", "higgsfield.ai", "v0.dev", "lovable.dev",
          "bolt.new", "replit.com", "cursor.com", "play.google.com", "appstoreconnect.apple.com", "medium.com",
          "dev.to", "producthunt.com", "indiehackers.com", "studio.youtube.com", "business.facebook.com",
          "adsmanager.facebook.com", "localhost", "127.0.0.1"}},
        {AC::communication,
         {"mail.google.com", "outlook.live.com", "outlook.office.com", "web.whatsapp.com", "messenger.com",
          "slack.com", "app.slack.com", "discord.com", "web.telegram.org", "crisp.chat", "intercom.com", "proton.me",
          "mail.proton.me"}},
        {AC::meetings, {"meet.google.com", "zoom.us", "teams.microsoft.com", "whereby.com", "cal.com", "calendly.com"}},
        {AC::social,
         {"x.com", "twitter.com", "reddit.com", "linkedin.com", "instagram.com", "facebook.com", "snapchat.com",
          "threads.net", "bsky.app", "news.ycombinator.com", "pinterest.com", "quora.com"}},
        {AC::entertainment,
         {"tiktok.com", "youtube.com", "netflix.com", "twitch.tv", "primevideo.com", "disneyplus.com", "spotify.com",
          "open.spotify.com", "music.youtube.com", "9gag.com", "imdb.com", "canalplus.com", "deezer.com", "lequipe.fr",
          "espn.com"}},
    };
    TextMap<AC> map;
    for (const auto& g : groups)
      for (auto host : g.members) map.insert_or_assign(std::string(host), g.cls);
    return map;
  }();
  return table;
}

constexpr std::string_view kTikTokMarkers[] = {"foryou", "video", "following", "explore"};
constexpr std::string_view kYouTubeMarkers[] = {"shorts"};
constexpr std::string_view kInstagramMarkers[] = {"reel", "reels"};
constexpr std::string_view kFacebookMarkers[] = {"reel", "reels", "watch", "videos", "video"};
constexpr std::string_view kSnapchatMarkers[] = {"spotlight"};

struct BrandLabel {
  std::string_view host;
  std::string_view label;
};
constexpr BrandLabel kBrandLabels[] = {
    {"x.com", "X"},           {"twitch.tv", "Twitch"},       {"tiktok.com", "TikTok"},
    {"reddit.com", "Reddit"}, {"youtube.com", "YouTube"},    {"netflix.com", "Netflix"},
    {"facebook.com", "Facebook"}, {"linkedin.com", "LinkedIn"}, {"snapchat.com", "Snapchat"},
    {"instagram.com", "Instagram"}};

// The path after its first character, when it has more than one.
std::optional<std::string_view> path_rest(std::optional<std::string_view> path) {
  if (!path || path->empty()) return std::nullopt;
  std::size_t pos = 0;
  text::next_code_point(*path, pos);
  if (pos >= path->size()) return std::nullopt;
  return path->substr(pos);
}

bool is_short_video_page(std::string_view host, std::optional<std::string_view> path) {
  auto rest = path_rest(path);
  if (!rest) return false;
  auto markers = short_video_markers(host);
  if (!markers) return false;
  for (auto m : *markers) {
    if (m == *rest) return true;
  }
  return false;
}

bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

ActivityClass class_of_app_category(std::string_view category) {
  const std::string c = text::to_lower(category);
  if (contains_any(c, {"developer-tools", "productivity", "business", "graphics-design", "finance", "utilities"}))
    return AC::work;
  if (contains_any(c, {"social-networking"})) return AC::communication;
  if (contains_any(c, {"games", "entertainment", "music", "video", "photography", "sports"})) return AC::entertainment;
  return AC::other;
}

// A browser on a site: the built-in site table on the host and its parent domains.
ActivityClass class_of_browsed_host(std::string_view recorded_host) {
  const std::string lowered = text::to_lower(recorded_host);
  const auto& sites = builtin_site_classes();
  for (std::optional<std::string_view> host = lowered; host; host = parent_domain(*host)) {
    if (auto it = sites.find(*host); it != sites.end()) return it->second;
    if (host->ends_with(kDocsSuffix)) return AC::work;
  }
  return AC::browsing;
}

}  // namespace

std::string_view activity_class_text(ActivityClass c) {
  static constexpr std::string_view texts[] = {"work",   "browsing",      "communication", "meetings",
                                               "social", "entertainment", "other"};
  return texts[static_cast<std::size_t>(c)];
}

std::optional<ActivityClass> parse_activity_class(std::string_view text) {
  for (auto c : kActivityClasses) {
    if (activity_class_text(c) == text) return c;
  }
  return std::nullopt;
}

std::optional<ActivityClass> site_rule_class(const UserRules& rules, std::string_view host) {
  for (std::optional<std::string_view> domain = host; domain; domain = parent_domain(*domain)) {
    if (auto it = rules.sites.find(*domain); it != rules.sites.end()) {
      if (auto c = parse_activity_class(it->second)) return c;
    }
  }
  return std::nullopt;
}

ActivityClass classify_activity(const UserRules& rules, std::string_view bundle_id, std::optional<std::string_view> host,
                                std::optional<std::string_view> path, std::optional<std::string_view> category) {
  if (host) {
    if (auto c = site_rule_class(rules, *host)) return *c;
  }
  if (auto it = rules.apps.find(bundle_id); it != rules.apps.end()) {
    if (auto c = parse_activity_class(it->second)) return *c;
  }
  const auto& apps = builtin_app_classes();
  if (auto it = apps.find(bundle_id); it != apps.end()) {
    if (!host || it->second != AC::browsing) return it->second;
    if (is_short_video_page(*host, path)) return AC::entertainment;
    return class_of_browsed_host(*host);
  }
  if (category) return class_of_app_category(*category);
  return AC::other;
}

std::optional<std::span<const std::string_view>> short_video_markers(std::string_view host) {
  if (host == "tiktok.com") return std::span<const std::string_view>(kTikTokMarkers);
  if (host == "youtube.com") return std::span<const std::string_view>(kYouTubeMarkers);
  if (host == "instagram.com") return std::span<const std::string_view>(kInstagramMarkers);
  if (host == "facebook.com") return std::span<const std::string_view>(kFacebookMarkers);
  if (host == "snapchat.com") return std::span<const std::string_view>(kSnapchatMarkers);
  return std::nullopt;
}

std::string site_label(std::string_view host, std::optional<std::string_view> path) {
  std::string base(host);
  for (const auto& b : kBrandLabels) {
    if (b.host == host) base = std::string(b.label);
  }
  auto rest = path_rest(path);
  if (!rest || !short_video_markers(host)) return base;
  if (*rest == "shorts") return base + " Shorts";
  if (*rest == "reels" || *rest == "reel") return base + " Reels";
  if (*rest == "watch" || *rest == "video" || *rest == "videos") return base + " videos";
  return base;
}

}  // namespace pellakin::desktop::time
