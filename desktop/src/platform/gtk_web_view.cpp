#include "desktop/src/platform/gtk_web_view.hpp"

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/json/json.hpp"
#include "desktop/src/links/url_parts.hpp"
#include "desktop/src/log/log.hpp"
#include "desktop/src/platform/app_folders.hpp"
#include "desktop/src/platform/page_bridge_script.hpp"
#include "desktop/src/platform/page_calls.hpp"

namespace pellakin::desktop {

// What the context's schemes and the views' calls answer through.
struct WebViewParty {
  Shell* shell = nullptr;
  const ShellIdentity* identity = nullptr;
  const ShellHandlers* handlers = nullptr;
};

// A window's end of the page bridge: the token of its current top-level document.
struct GtkWebView::Bridge {
  const WebViewParty* party = nullptr;
  std::string label;
  WebKitUserContentManager* manager = nullptr;
  WebKitWebView* view = nullptr;
  std::string token;
  WebViewHooks hooks;
  std::string page_script;
  bool load_failed = false;
  bool loading_web_address = false;  // the current load asked for an http or https address
  std::string loading_uri;           // the address the current load asked for
  bool failure_told = false;         // its failure went to the hooks (a view may report it twice)
  // The notice over the page, for a window made with notices: hidden until asked for.
  GtkWidget* notice = nullptr;
  GtkWidget* notice_text = nullptr;
  GtkWidget* notice_button = nullptr;
  std::function<void()> notice_pressed;
};

namespace {

using Bridge = GtkWebView::Bridge;

constexpr const char* kBridgeHandler = "corvessa";
constexpr const char* kBridgeKey = "corvessa-bridge";  // a view's bridge, for its downloads

void finish_media_request(WebKitURISchemeRequest* request, SchemeResponse r);
void tell_load_failed(Bridge* bridge, const std::string& uri);
gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data);
void on_download_failed(WebKitDownload* download, GError*, gpointer);
void on_download_finished(WebKitDownload* download, gpointer data);

void on_page_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* party = static_cast<const WebViewParty*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  PageResponse page;
  if (party->identity->pages) {
    page = serve_page(*party->identity->pages, party->identity->security_policy, path ? path : "/");
  } else {
    page.status = 404;
    page.mime = "text/plain";
  }
  GBytes* bytes = g_bytes_new(page.body.data(), page.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(page.body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(page.status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, page.mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : page.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void on_media_request(WebKitURISchemeRequest* request, gpointer data) {
  const auto* party = static_cast<const WebViewParty*>(data);
  SchemeRequest media;
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
    if (auto* label = static_cast<std::string*>(g_object_get_data(G_OBJECT(top), "corvessa-label")))
      media.webview_label = *label;
  }
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  media.uri = uri ? uri : "";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request))
    soup_message_headers_foreach(
        headers,
        +[](const char* name, const char* value, gpointer out) {
          static_cast<std::vector<std::pair<std::string, std::string>>*>(out)->emplace_back(name, value);
        },
        &media.headers);
  if (!party->handlers->media_request) {
    finish_media_request(request, SchemeResponse{503, {{"Content-Type", "text/plain"}}, {}});
    return;
  }
  g_object_ref(request);
  auto link = party->shell->main_thread_link();
  party->handlers->media_request(*party->shell, std::move(media), [request, link](SchemeResponse r) {
    // Finished on the main context, where WebKit expects it.
    auto answer = std::make_shared<SchemeResponse>(std::move(r));
    if (!link->post([request, answer] {
          finish_media_request(request, std::move(*answer));
          g_object_unref(request);
        }))
      return;  // the loop has ended: nothing is left to answer
  });
}

void finish_media_request(WebKitURISchemeRequest* request, SchemeResponse r) {
  auto* body = new std::string(std::move(r.body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             +[](gpointer p) { delete static_cast<std::string*>(p); }, body);
  const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, r.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& [name, value] : r.headers) {
    if (name == "Content-Type") webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

// A new top-level navigation drops the old token: calls from the leaving document, or held
// over from it, are refused; only the new document gets the new one.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  // A page starts when its first bytes are committed; a load that failed brought no page, so
  // neither its finish nor an error page of the view's own counts. An address the view will not
  // load (a port it refuses) fails without a signal: a blank document is committed in its place.
  if (event == WEBKIT_LOAD_STARTED) {
    log::debug(log::kApp, "window {}: load started", bridge->label);
    bridge->load_failed = false;
    bridge->loading_web_address = uri && (g_str_has_prefix(uri, "http://") || g_str_has_prefix(uri, "https://"));
    bridge->loading_uri = uri ? uri : "";
    bridge->failure_told = false;
  }
  if (event == WEBKIT_LOAD_COMMITTED && bridge->loading_web_address && uri && g_str_equal(uri, "about:blank")) {
    bridge->load_failed = true;
    tell_load_failed(bridge, bridge->loading_uri);
  }
  bool page_event = (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) && !bridge->load_failed;
  if (page_event && bridge->hooks.page_load) {
    // A copy: the hook may navigate, which can end this view's current page.
    auto hook = bridge->hooks.page_load;
    hook(uri ? uri : "", event == WEBKIT_LOAD_COMMITTED ? PageLoad::Started : PageLoad::Finished);
  }
  if (event != WEBKIT_LOAD_STARTED) return;
  bridge->token = fresh_token();
  webkit_user_content_manager_remove_all_scripts(bridge->manager);
  if (!bridge->page_script.empty()) {
    WebKitUserScript* page = webkit_user_script_new(bridge->page_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(bridge->manager, page);
    webkit_user_script_unref(page);
  }
  if (bridge->token.empty()) return;  // no bridge at all rather than a guessable one
  WebKitUserScript* script =
      webkit_user_script_new(bridge_script(bridge->token).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(bridge->manager, script);
  webkit_user_script_unref(script);
}


// The notice covers the blank page in the load-failure page's colours: words and a button in
// the middle of the window.
GtkWidget* make_notice(Bridge& bridge) {
  static GtkCssProvider* style = [] {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css,
                                    ".corvessa-notice { background-color: #0b0d0c; }"
                                    ".corvessa-notice label { color: #eceeed; font-size: 15px; }"
                                    ".corvessa-notice button { color: #06231a; background: #34b88a; border: none;"
                                    " border-radius: 12px; box-shadow: none; padding: 8px 22px; font-weight: 600; }",
                                    -1, nullptr);
    gtk_style_context_add_provider_for_screen(gdk_screen_get_default(), GTK_STYLE_PROVIDER(css),
                                              GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    return css;
  }();
  (void)style;
  GtkWidget* cover = gtk_event_box_new();
  gtk_style_context_add_class(gtk_widget_get_style_context(cover), "corvessa-notice");
  gtk_widget_set_halign(cover, GTK_ALIGN_FILL);
  gtk_widget_set_valign(cover, GTK_ALIGN_FILL);
  GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 16);
  gtk_widget_set_halign(column, GTK_ALIGN_CENTER);
  gtk_widget_set_valign(column, GTK_ALIGN_CENTER);
  bridge.notice_text = gtk_label_new("");
  bridge.notice_button = gtk_button_new_with_label("");
  gtk_widget_set_halign(bridge.notice_button, GTK_ALIGN_CENTER);
  g_signal_connect(bridge.notice_button, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) {
                     auto* b = static_cast<Bridge*>(data);
                     // A copy: pressing may set another notice, or take this one away.
                     if (auto pressed = b->notice_pressed) pressed();
                   }),
                   &bridge);
  gtk_box_pack_start(GTK_BOX(column), bridge.notice_text, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(column), bridge.notice_button, FALSE, FALSE, 0);
  gtk_container_add(GTK_CONTAINER(cover), column);
  gtk_widget_show_all(column);
  // Shown only when asked for, not with the window.
  gtk_widget_set_no_show_all(cover, TRUE);
  bridge.notice = cover;
  return cover;
}

void tell_load_failed(Bridge* bridge, const std::string& uri) {
  if (!bridge->hooks.page_load || std::exchange(bridge->failure_told, true)) return;
  auto hook = bridge->hooks.page_load;  // a copy: the hook may navigate
  hook(uri, PageLoad::Failed);
}

// A window with hooks shows no error page of the view's own: the application answers for it.
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError* error, gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  bridge->load_failed = true;
  // A load given up for a newer one, a download or a refused navigation brought no page, and
  // none was asked for.
  const bool gave_up = error && (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
                                 error->domain == WEBKIT_POLICY_ERROR || error->domain == WEBKIT_PLUGIN_ERROR);
  if (!gave_up) tell_load_failed(bridge, failing_uri ? failing_uri : bridge->loading_uri);
  return bridge->hooks.page_load ? TRUE : FALSE;
}

// Top-level navigations go past the window's hook; the source is the page shown now.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // A response the view cannot show is a download.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response) && bridge->hooks.download) {
      webkit_policy_decision_download(decision);
      return TRUE;
    }
    return FALSE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !bridge->hooks.navigation) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* target = webkit_uri_request_get_uri(request);
  const char* current = webkit_web_view_get_uri(view);
  auto hook = bridge->hooks.navigation;
  if (hook(target ? target : "", current ? current : "")) {
    webkit_policy_decision_use(decision);
  } else {
    webkit_policy_decision_ignore(decision);
  }
  return TRUE;
}

// The page asked for a new window: the hook gets the address, no view is made.
GtkWidget* on_create_view(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* target = webkit_uri_request_get_uri(request);
  if (bridge->hooks.new_window && target) bridge->hooks.new_window(target);
  return nullptr;
}

// Downloads of any view: the view's window decides where the file goes.
void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer) {
  WebKitWebView* view = webkit_download_get_web_view(download);
  auto* bridge = view ? static_cast<Bridge*>(g_object_get_data(G_OBJECT(view), kBridgeKey)) : nullptr;
  if (!bridge || !bridge->hooks.download) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(&on_decide_destination), bridge);
  g_signal_connect(download, "finished", G_CALLBACK(&on_download_finished), bridge);
  g_signal_connect(download, "failed", G_CALLBACK(&on_download_failed), bridge);
}

gboolean on_decide_destination(WebKitDownload* download, const gchar* suggested, gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  auto path = bridge->hooks.download(uri ? uri : "", suggested ? suggested : "");
  if (!path) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The file was made for this download alone: it may be written over.
  webkit_download_set_allow_overwrite(download, TRUE);
  gchar* file_uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  if (file_uri) webkit_download_set_destination(download, file_uri);
  g_free(file_uri);
  return TRUE;
}

void on_download_failed(WebKitDownload* download, GError*, gpointer) {
  g_object_set_data(G_OBJECT(download), "corvessa-failed", GINT_TO_POINTER(1));
}

void on_download_finished(WebKitDownload* download, gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  bool failed = g_object_get_data(G_OBJECT(download), "corvessa-failed") != nullptr;
  const char* uri = webkit_uri_request_get_uri(webkit_download_get_request(download));
  if (bridge->hooks.download_finished) bridge->hooks.download_finished(uri ? uri : "", !failed);
}

// One call from a page. The origin checked is the view's address now; a call without the
// current document's token (a sub-frame, a document that has gone) is refused like any call
// the table does not admit.
gboolean on_page_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
  auto* bridge = static_cast<Bridge*>(data);
  const WebViewParty* party = bridge->party;
  std::string command;
  Json args = Json::object();
  bool token_ok = false;
  std::string unreadable;  // the reader's word on a message that is not one JSON object
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    auto message = json::parse(text ? text : "");
    g_free(text);
    if (!message) unreadable = message.error();
    if (message && message->is_object()) {
      auto get_text = [&](const char* key) {
        auto it = message->find(key);
        return it != message->end() && it->is_string() ? it->get<std::string>() : std::string();
      };
      command = get_text("command");
      token_ok = !bridge->token.empty() && get_text("token") == bridge->token;
      if (auto it = message->find("args"); it != message->end()) args = *it;
    }
  }
  // The reply goes back as JSON text, which the page side reads.
  webkit_script_message_reply_ref(reply);
  auto* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
  ReplyChannel channel([shell = party->shell, reply, context](Result<Json> out) {
    shell->post_main([reply, context, out = std::move(out)] {
      if (out && out->is_binary()) {
        // Raw bytes reach the page as an ArrayBuffer.
        auto* bytes = new Json::binary_t(std::move(out->get_binary()));
        JSCValue* answer = jsc_value_new_array_buffer(
            context, bytes->data(), bytes->size(), +[](void* p) { delete static_cast<Json::binary_t*>(p); }, bytes);
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
      } else if (out) {
        JSCValue* answer = jsc_value_new_string(context, json::write(*out).c_str());
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
      } else {
        webkit_script_message_reply_return_error_message(reply, out.error().c_str());
      }
      webkit_script_message_reply_unref(reply);
      g_object_unref(context);
    });
  });
  if (!unreadable.empty()) {
    channel.send(std::unexpected("invalid arguments: " + unreadable));
    return TRUE;
  }
  if (!token_ok) {
    channel.send(std::unexpected(acl_refusal(command)));
    return TRUE;
  }
  const char* uri = webkit_web_view_get_uri(bridge->view);
  route_page_call(*party->shell, *party->identity, *party->handlers, bridge->label, uri ? uri : "", command,
                  std::move(args), std::move(channel));
  return TRUE;
}

}  // namespace

// The embedded pages, on a scheme of their own that counts as secure.
// Pages keep their local storage (the tray's notepad) in the application's data folder.
WebKitWebContext* make_web_context(Shell& shell, const ShellIdentity& identity, const ShellHandlers& handlers) {
  WebKitWebContext* context = nullptr;
  if (auto data = app_data_folder()) {
    const std::string dir = (*data / "webview").string();
    WebKitWebsiteDataManager* manager =
        webkit_website_data_manager_new("base-data-directory", dir.c_str(), "base-cache-directory",
                                        (dir + "/cache").c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
  } else {
    context = WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
  }
  // The context holds what its schemes answer from.
  auto* party = new WebViewParty{&shell, &identity, &handlers};
  g_object_set_data_full(G_OBJECT(context), "corvessa-party", party,
                         +[](gpointer p) { delete static_cast<WebViewParty*>(p); });
  webkit_web_context_register_uri_scheme(context, kAppScheme, &on_page_request, party, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kAppScheme);
  // Project media for the main window's player; the answer may come from another thread.
  webkit_web_context_register_uri_scheme(context, "cvmedia", &on_media_request, party, nullptr);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "cvmedia");
  g_signal_connect(context, "download-started", G_CALLBACK(&on_download_started), nullptr);
  return context;
}

namespace {

// WebKit's data store comes up with the context's first view: before any window (at a start) a
// view that loads nothing stands in until the answer, else the fetch crashes in WebKit.
struct SiteForgetting {
  std::string host;
  std::function<void(Status)> done;
  GtkWidget* stand_in = nullptr;
  ~SiteForgetting() {
    if (stand_in) g_object_unref(stand_in);
  }
};

// Takes the GError over, so that no failure path leaks it.
std::string taken_error_text(GError* error) {
  std::string text = error && error->message && *error->message ? error->message : "no reason given";
  if (error) g_error_free(error);
  return text;
}

void on_site_data_removed(GObject* manager, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SiteForgetting> job(static_cast<SiteForgetting*>(data));
  GError* error = nullptr;
  if (!webkit_website_data_manager_remove_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error)) {
    job->done(failf("WebKit did not remove them: {}", taken_error_text(error)));
    return;
  }
  job->done({});
}

void on_site_data_fetched(GObject* manager, GAsyncResult* result, gpointer data) {
  std::unique_ptr<SiteForgetting> job(static_cast<SiteForgetting*>(data));
  GError* error = nullptr;
  GList* records = webkit_website_data_manager_fetch_finish(WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error);
  // Unread is not gone: what it holds may still be there.
  if (error) {
    g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    job->done(failf("WebKit did not list them: {}", taken_error_text(error)));
    return;
  }
  GList* matching = nullptr;
  for (GList* r = records; r; r = r->next) {
    // WebKit names a site's record by its host or the domain the host lies under.
    const char* name = webkit_website_data_get_name(static_cast<WebKitWebsiteData*>(r->data));
    if (name && host_within(job->host, name)) matching = g_list_prepend(matching, r->data);
  }
  if (!matching) {
    g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
    job->done({});
    return;
  }
  webkit_website_data_manager_remove(WEBKIT_WEBSITE_DATA_MANAGER(manager), WEBKIT_WEBSITE_DATA_ALL, matching, nullptr,
                                     &on_site_data_removed, job.release());
  g_list_free(matching);
  g_list_free_full(records, reinterpret_cast<GDestroyNotify>(webkit_website_data_unref));
}

}  // namespace

void forget_site_data(WebKitWebContext* context, const std::string& host, std::function<void(Status)> done) {
  WebKitWebsiteDataManager* manager = context ? webkit_web_context_get_website_data_manager(context) : nullptr;
  if (!manager || host.empty()) {
    done({});
    return;
  }
  auto* job = new SiteForgetting{host, std::move(done)};
  job->stand_in = GTK_WIDGET(g_object_ref_sink(webkit_web_view_new_with_context(context)));
  webkit_website_data_manager_fetch(manager, WEBKIT_WEBSITE_DATA_ALL, nullptr, &on_site_data_fetched, job);
}

GtkWebView::GtkWebView(WebKitWebContext* context, const WindowSpec& spec) : bridge_(std::make_unique<Bridge>()) {
  Bridge* bridge = bridge_.get();
  bridge->party = static_cast<const WebViewParty*>(g_object_get_data(G_OBJECT(context), "corvessa-party"));
  bridge->label = spec.label;
  bridge->manager = webkit_user_content_manager_new();
  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                            bridge->manager, nullptr));
  g_object_unref(bridge->manager);  // the view holds it
  bridge->view = WEBKIT_WEB_VIEW(view);
  g_object_set_data(G_OBJECT(view), kBridgeKey, bridge);
  webkit_user_content_manager_register_script_message_handler_with_reply(bridge->manager, kBridgeHandler, nullptr);
  g_signal_connect(bridge->manager, "script-message-with-reply-received::corvessa", G_CALLBACK(&on_page_call), bridge);
  bridge->hooks = spec.hooks;
  bridge->page_script = spec.page_script;
  g_signal_connect(view, "load-changed", G_CALLBACK(&on_load_changed), bridge);
  g_signal_connect(view, "load-failed", G_CALLBACK(&on_load_failed), bridge);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&on_decide_policy), bridge);
  g_signal_connect(view, "create", G_CALLBACK(&on_create_view), bridge);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  if (!spec.user_agent.empty()) webkit_settings_set_user_agent(settings, spec.user_agent.c_str());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (spec.notices) {
    GtkWidget* overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(overlay), view);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), make_notice(*bridge));
    widget_ = overlay;
  } else {
    widget_ = view;
  }
}

// The widgets go with their window, which destroys them.
GtkWebView::~GtkWebView() = default;

WebKitWebView* GtkWebView::view() const { return bridge_->view; }

void GtkWebView::set_notice(std::optional<WindowNotice> notice) {
  Bridge& bridge = *bridge_;
  if (!bridge.notice) return;
  if (!notice) {
    gtk_widget_hide(bridge.notice);
    bridge.notice_pressed = nullptr;
    return;
  }
  gtk_label_set_text(GTK_LABEL(bridge.notice_text), notice->text.c_str());
  gtk_button_set_label(GTK_BUTTON(bridge.notice_button), notice->button.c_str());
  bridge.notice_pressed = std::move(notice->pressed);
  gtk_widget_show(bridge.notice);
  gtk_widget_grab_focus(bridge.notice_button);
}

void GtkWebView::detach() {
  Bridge* bridge = bridge_.get();
  g_signal_handlers_disconnect_by_data(bridge->manager, bridge);
  g_signal_handlers_disconnect_by_data(bridge->view, bridge);
  g_object_set_data(G_OBJECT(bridge->view), kBridgeKey, nullptr);
  if (bridge->notice_button) g_signal_handlers_disconnect_by_data(bridge->notice_button, bridge);
}

}  // namespace pellakin::desktop
