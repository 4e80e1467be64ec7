#pragma once
// A window's web view on GTK: the page bridge of its current document (its token, the calls it
// routes to the application's commands and their replies), its loads, navigations, new-window
// asks and downloads handed to the window's hooks, and the notice over its page; and the web
// context every view shares, with the application's page and media schemes.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>

#include "desktop/src/platform/shell.hpp"

namespace pellakin::desktop {

// Once, when the loop runs. The shell, its identity and its handlers outlive the context.
WebKitWebContext* make_web_context(Shell& shell, const ShellIdentity& identity, const ShellHandlers& handlers);
// Removes every kind of data the context keeps for `host` (a record named by it or by a domain it
// lies under), then calls `done` on the main thread: an error when WebKit could not read or
// remove them.
void forget_site_data(WebKitWebContext* context, const std::string& host, std::function<void(Status)> done);

class GtkWebView {
 public:
  // The view of `spec` in `context` (make_web_context's), loading nothing yet.
  GtkWebView(WebKitWebContext* context, const WindowSpec& spec);
  GtkWebView(const GtkWebView&) = delete;
  GtkWebView& operator=(const GtkWebView&) = delete;
  ~GtkWebView();

  // What the window holds: the view, with the notice over it for a window made with notices.
  GtkWidget* widget() const { return widget_; }
  WebKitWebView* view() const;
  // Main thread: as Shell::set_window_notice.
  void set_notice(std::optional<WindowNotice> notice);
  // As its window goes: the view's signals reach this no more.
  void detach();

  struct Bridge;

 private:
  std::unique_ptr<Bridge> bridge_;
  GtkWidget* widget_ = nullptr;
};

}  // namespace pellakin::desktop
