#include "desktop/src/update/update_banner.hpp"

#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <optional>

#include "base/core/hex.hpp"
#include "base/core/random.hpp"
#include "desktop/src/links/url_class.hpp"
#include "desktop/src/service/service_url.hpp"
#include "desktop/src/update/update_host.hpp"

namespace pellakin::desktop::update {
namespace {

constexpr const char* kMainLabel = "main";

std::mutex g_signin_refused_mutex;
std::optional<std::chrono::steady_clock::time_point> g_signin_refused_at;

std::optional<std::chrono::steady_clock::time_point> signin_refused_at() {
  std::lock_guard lock(g_signin_refused_mutex);
  return g_signin_refused_at;
}

// The service's address as the main window uses it.
std::string main_service_url(Shell& shell) {
  auto host = shell.managed().get<UpdateHost>();
  return host ? host->service_url : service_base_url(std::nullopt).value_or(kServiceUrlText);
}

// Runs in the page with the state in `window.__cvUpdate`; redraws every 1.5 s so that a page
// that replaces its body gets the banner back.
constexpr std::string_view kBannerScript = R"js(
w.__cvUpdateDraw = function () {
  var d = document, s = w.__cvUpdate, id = "cv-desktop-update", old = d.getElementById(id);
  if (!s) { if (old) old.remove(); return; }
  if (!d.body) return;
  var lang = ((d.documentElement.getAttribute("lang") || navigator.language || "") + "").toLowerCase();
  var fr = lang.indexOf("fr") === 0;
  var root = d.documentElement.classList;
  var dark = root.contains("dark") ? true : root.contains("light") ? false :
    !!(w.matchMedia && w.matchMedia("(prefers-color-scheme: dark)").matches);
  var sig = [s.v, s.p, s.w || "", fr, dark].join("|");
  if (old && old.getAttribute("data-sig") === sig && old.parentNode === d.body) return;
  if (old) old.remove();
  var texts = {
    ready: fr ? "La version " + s.v + " est prête." : "Version " + s.v + " is ready.",
    downloading: fr ? "Téléchargement de la version " + s.v + ". L'application redémarre toute seule."
                    : "Downloading version " + s.v + ". The app restarts by itself.",
    busy: fr ? "Des assistants travaillent sur cet ordinateur. Mettez à jour quand ils ont terminé."
             : "Assistants are working on this computer. Update when they are done.",
    failed: fr ? "La mise à jour n'a pas été installée. Cette version continue de fonctionner."
               : "The update was not installed. This version keeps running."
  };
  // Downloaded, the restart waiting for what it would cut off.
  var waits = {
    "screen-recording": fr ? "La version " + s.v + " est téléchargée. Corvessa redémarrera avec elle une fois l'enregistrement d'écran terminé."
                           : "Version " + s.v + " is downloaded. Corvessa restarts into it once the screen recording has ended.",
    "voice-note": fr ? "La version " + s.v + " est téléchargée. Corvessa redémarrera avec elle une fois la note vocale terminée."
                     : "Version " + s.v + " is downloaded. Corvessa restarts into it once the voice note has ended.",
    "dictation": fr ? "La version " + s.v + " est téléchargée. Corvessa redémarrera avec elle une fois la dictée terminée."
                    : "Version " + s.v + " is downloaded. Corvessa restarts into it once the dictation has ended."
  };
  var box = d.createElement("div");
  box.id = id;
  box.setAttribute("role", "status");
  box.setAttribute("data-sig", sig);
  var downloading = s.p === "downloading";
  box.style.cssText = "position:fixed;top:10px;left:50%;transform:translateX(-50%);max-width:calc(100vw - 32px);" +
    "width:max-content;z-index:2147483000;display:flex;flex-direction:row;align-items:center;gap:6px;" +
    (downloading ? "padding:10px 14px;" : "padding:6px 6px 6px 14px;") +
    "border-radius:12px;font:13px/1.4 -apple-system,system-ui,sans-serif;" +
    (dark ? "background:#1c1c1e;color:#f5f5f5;border:1px solid rgba(255,255,255,0.14);"
          : "background:#ffffff;color:#171717;border:1px solid rgba(0,0,0,0.12);") +
    "box-shadow:0 6px 24px rgba(0,0,0,0.18);";
  var text = d.createElement("span");
  text.textContent = (downloading && waits[s.w]) || texts[s.p] || texts.ready;
  box.appendChild(text);
  function button(label, href, primary) {
    var b = d.createElement("button");
    b.type = "button";
    b.textContent = label;
    b.style.cssText = "font:inherit;padding:6px 12px;border-radius:8px;white-space:nowrap;cursor:pointer;border:0;" +
      (primary ? "background:#059669;color:#ffffff;font-weight:600;"
               : "background:transparent;font-weight:500;color:" + (dark ? "#a3a3a3;" : "#525252;"));
    b.addEventListener("click", function (e) { e.preventDefault(); e.stopPropagation(); w.location.href = href; });
    box.appendChild(b);
  }
  if (!downloading) {
    var primary = s.p === "failed" ? (fr ? "Réessayer" : "Try again")
                                   : (fr ? "Mettre à jour et redémarrer" : "Update and restart");
    button(primary, "corvessa://update/install?k=" + s.k, true);
    button(fr ? "Plus tard" : "Later", "corvessa://update/later?k=" + s.k, false);
  }
  d.body.appendChild(box);
};
w.__cvUpdateDraw();
if (!w.__cvUpdateTimer) w.__cvUpdateTimer = setInterval(function () { w.__cvUpdateDraw(); }, 1500);
)js";

constexpr std::string_view kSignInNoteScript = R"js((function(){
  var d = document;
  if (d.getElementById("cv-desktop-note") || !d.body) return;
  var lang = ((d.documentElement.getAttribute("lang") || navigator.language || "") + "").toLowerCase();
  var fr = lang.indexOf("fr") === 0;
  var root = d.documentElement.classList;
  var dark = root.contains("dark") ? true : root.contains("light") ? false :
    !!(window.matchMedia && window.matchMedia("(prefers-color-scheme: dark)").matches);
  var box = d.createElement("div");
  box.id = "cv-desktop-note";
  box.setAttribute("role", "status");
  box.style.cssText = "position:fixed;bottom:16px;left:50%;transform:translateX(-50%);max-width:calc(100vw - 32px);" +
    "width:max-content;z-index:2147483000;display:flex;align-items:center;gap:10px;padding:8px 8px 8px 14px;" +
    "border-radius:12px;font:13px/1.4 -apple-system,system-ui,sans-serif;box-shadow:0 6px 24px rgba(0,0,0,0.18);" +
    (dark ? "background:#1c1c1e;color:#f5f5f5;border:1px solid rgba(255,255,255,0.14);"
          : "background:#ffffff;color:#171717;border:1px solid rgba(0,0,0,0.12);");
  var text = d.createElement("span");
  text.textContent = fr
    ? "Google refuse la connexion dans cette fenêtre. Sur la page Cloudflare, utilisez votre e-mail et mot de passe, Apple ou GitHub."
    : "Google does not allow signing in inside this window. On Cloudflare's page, use your email and password, Apple or GitHub.";
  var ok = d.createElement("button");
  ok.type = "button";
  ok.textContent = "OK";
  ok.style.cssText = "font:inherit;padding:6px 12px;border-radius:8px;border:0;cursor:pointer;font-weight:600;" +
    "background:#059669;color:#ffffff;white-space:nowrap;";
  ok.addEventListener("click", function (e) { e.preventDefault(); box.remove(); });
  box.appendChild(text);
  box.appendChild(ok);
  d.body.appendChild(box);
})();)js";

bool is_banner_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

std::string sanitize_banner_field(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (out.size() == 40) break;
    if (is_banner_char(c)) out += c;
  }
  return out;
}

const std::string& update_banner_key() {
  static const std::string key = [] {
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    return hex_lower(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
  }();
  return key;
}

std::string banner_state_literal(const std::optional<std::string>& version, InstallPhase phase, std::string_view key,
                                 const std::optional<std::string>& waiting) {
  if (!version) return "null";
  const std::string w = waiting ? fmt::format(",w:\"{}\"", sanitize_banner_field(*waiting)) : "";
  return fmt::format("{{v:\"{}\",p:\"{}\",k:\"{}\"{}}}", sanitize_banner_field(*version), phase_name(phase),
                     sanitize_banner_field(key), w);
}

void note_signin_refused() {
  std::lock_guard lock(g_signin_refused_mutex);
  g_signin_refused_at = std::chrono::steady_clock::now();
}

void refresh_update_banner(Shell& shell) {
  if (!shell.has_window(kMainLabel)) return;
  std::optional<std::string> address;
  for (const auto& w : shell.windows())
    if (w.label == kMainLabel) address = w.url;
  if (!address || is_load_fail_page(*address)) return;
  if (classify_url(main_service_url(shell), *address) != UrlClass::InApp) return;
  auto& record = update_record();
  const auto version = record.banner_dismissed ? std::nullopt : available_update();
  const auto wait = update_waiting();
  const std::string state = banner_state_literal(version, install_phase(), update_banner_key(),
                                                 wait ? std::optional(wait->what) : std::nullopt);
  (void)shell.run_script(kMainLabel, fmt::format("(function(){{var w=window;w.__cvUpdate={};{}}})();", state,
                                                 kBannerScript));
  if (auto refused = signin_refused_at(); refused && std::chrono::steady_clock::now() - *refused < std::chrono::seconds(120))
    (void)shell.run_script(kMainLabel, std::string(kSignInNoteScript));
}


}  // namespace pellakin::desktop::update
