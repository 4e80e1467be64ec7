#include "desktop/src/platform/status_notifier.hpp"

#include <gio/gio.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include "desktop/src/platform/session_bus.hpp"

namespace pellakin::desktop {
namespace {

constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

constexpr const char* kItemXml = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <property name="XAyatanaLabel" type="s" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="XAyatanaNewLabel"><arg name="label" type="s"/><arg name="guide" type="s"/></signal>
  </interface>
</node>)XML";

}  // namespace

struct StatusNotifierItem::Impl {
  StatusNotifierItem* owner = nullptr;
  Callbacks callbacks;
  std::string id, title, tooltip, bus_name;
  ProgramIcon icon;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint object_id = 0, name_id = 0, watch_id = 0;
  DbusmenuServer* menu = nullptr;
  std::optional<std::vector<TrayMenuRow>> shown_rows;  // what the menu holds, once set
  bool watched = false;  // a watcher owns its name on the bus

  ~Impl() {
    if (watch_id) g_bus_unwatch_name(watch_id);
    if (name_id) g_bus_unown_name(name_id);
    if (object_id) g_dbus_connection_unregister_object(bus, object_id);
    if (menu) g_object_unref(menu);
    if (node) g_dbus_node_info_unref(node);
    if (bus) g_object_unref(bus);
  }

  void emit(const char* signal, GVariant* args) {
    g_dbus_connection_emit_signal(bus, nullptr, kItemPath, "org.kde.StatusNotifierItem", signal, args, nullptr);
  }

  static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (g_strcmp0(method, "Activate") == 0) {
      gint32 x = 0, y = 0;
      g_variant_get(params, "(ii)", &x, &y);
      self->owner->last_click_ = std::pair{x, y};
      if (self->callbacks.activate) self->callbacks.activate(x, y);
    }
  }

  static GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                               GError**, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::string_view n = name;
    if (n == "Category") return g_variant_new_string("ApplicationStatus");
    if (n == "Id") return g_variant_new_string(self->id.c_str());
    if (n == "Title") return g_variant_new_string(self->title.c_str());
    if (n == "XAyatanaLabel") return g_variant_new_string(self->title.c_str());
    if (n == "Status") return g_variant_new_string("Active");
    if (n == "IconName") return g_variant_new_string(self->icon.name.c_str());
    if (n == "IconThemePath") return g_variant_new_string(self->icon.theme_path.c_str());
    if (n == "IconPixmap") {
      GVariantBuilder pixmaps;
      g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
      for (const auto& p : self->icon.pixmaps) {
        GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, p.argb.data(), p.argb.size(), 1);
        g_variant_builder_add(&pixmaps, "(ii@ay)", p.width, p.height, bytes);
      }
      return g_variant_builder_end(&pixmaps);
    }
    if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (n == "Menu") return g_variant_new_object_path(kMenuPath);
    if (n == "ToolTip") {
      GVariantBuilder pixmaps;
      g_variant_builder_init(&pixmaps, G_VARIANT_TYPE("a(iiay)"));
      return g_variant_new("(sa(iiay)ss)", "", &pixmaps, self->tooltip.c_str(), "");
    }
    return nullptr;
  }

  // The panel's watcher may come and go: each time it appears it learns of the item.
  static void on_watcher(GDBusConnection* connection, const gchar*, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->watched = true;
    if (self->callbacks.panel) self->callbacks.panel();
    g_dbus_connection_call(connection, kWatcherName, "/StatusNotifierWatcher", kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", self->bus_name.c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
  }

  // No connection: the bus itself went (the session ends), which says nothing of a panel.
  static void on_no_watcher(GDBusConnection* connection, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    const bool went = self->watched;
    self->watched = false;
    if (connection && self->callbacks.no_panel) self->callbacks.no_panel(went);
  }

  static void on_row(DbusmenuMenuitem* item, guint, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "corvessa-id"));
    if (!id || !self->callbacks.menu_row) return;
    // After the event's own handling: the action may replace the menu this row belongs to.
    struct Chosen {
      std::function<void(const std::string&)> call;
      std::string id;
    };
    g_idle_add(
        +[](gpointer p) -> gboolean {
          std::unique_ptr<Chosen> chosen(static_cast<Chosen*>(p));
          chosen->call(chosen->id);
          return G_SOURCE_REMOVE;
        },
        new Chosen{self->callbacks.menu_row, id});
  }
};

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->owner = this; }
StatusNotifierItem::~StatusNotifierItem() = default;

bool StatusNotifierItem::shown() const { return impl_->watched; }

Result<std::unique_ptr<StatusNotifierItem>> StatusNotifierItem::start(const std::string& id, const std::string& title,
                                                                      ProgramIcon icon, Callbacks callbacks) {
  auto impl = std::make_unique<Impl>();
  impl->callbacks = std::move(callbacks);
  impl->id = id;
  impl->title = title;
  impl->icon = std::move(icon);
  GError* error = nullptr;
  impl->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!impl->bus) {
    // GLib's text names only its last try at finding one (dbus-launch).
    if (error) g_error_free(error);
    return std::unexpected(std::string(kNoSessionBus));
  }
  impl->node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&Impl::on_method, &Impl::on_property, nullptr, {}};
  std::unique_ptr<StatusNotifierItem> item(new StatusNotifierItem(std::move(impl)));
  Impl* self = item->impl_.get();
  self->object_id = g_dbus_connection_register_object(self->bus, kItemPath, self->node->interfaces[0], &vtable, self,
                                                      nullptr, &error);
  if (!self->object_id) {
    std::string text = error ? error->message : "cannot register the item";
    if (error) g_error_free(error);
    return std::unexpected("tray icon: " + text);
  }
  self->menu = dbusmenu_server_new(kMenuPath);
  self->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-1", ::getpid());
  self->name_id = g_bus_own_name_on_connection(self->bus, self->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                               nullptr, nullptr, nullptr, nullptr);
  self->watch_id = g_bus_watch_name_on_connection(self->bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                  &Impl::on_watcher, &Impl::on_no_watcher, self, nullptr);
  return item;
}

void StatusNotifierItem::set_menu(const std::vector<TrayMenuRow>& rows) {
  // A new root gives every row a new number: a panel's open menu would then choose nothing.
  if (impl_->shown_rows == rows) return;
  impl_->shown_rows = rows;
  DbusmenuMenuitem* root = dbusmenu_menuitem_new();
  for (const auto& row : rows) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (row.kind == TrayMenuRow::Kind::separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, "separator");
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, row.text.c_str());
      if (row.kind == TrayMenuRow::Kind::disabled)
        dbusmenu_menuitem_property_set_bool(item, DBUSMENU_MENUITEM_PROP_ENABLED, FALSE);
      if (row.kind == TrayMenuRow::Kind::check) {
        dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE, DBUSMENU_MENUITEM_TOGGLE_CHECK);
        dbusmenu_menuitem_property_set_int(item, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                           row.checked ? DBUSMENU_MENUITEM_TOGGLE_STATE_CHECKED
                                                       : DBUSMENU_MENUITEM_TOGGLE_STATE_UNCHECKED);
      }
      g_object_set_data_full(G_OBJECT(item), "corvessa-id", g_strdup(row.id.c_str()), g_free);
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Impl::on_row), impl_.get());
    }
    dbusmenu_menuitem_child_append(root, item);
    g_object_unref(item);
  }
  dbusmenu_server_set_root(impl_->menu, root);
  g_object_unref(root);
}

void StatusNotifierItem::set_title(const std::string& text) {
  impl_->title = text;
  impl_->emit("NewTitle", nullptr);
  impl_->emit("XAyatanaNewLabel", g_variant_new("(ss)", text.c_str(), ""));
}

void StatusNotifierItem::set_tooltip(const std::string& text) {
  impl_->tooltip = text;
  impl_->emit("NewToolTip", nullptr);
}

IconRect panel_click_icon(int x, int y, bool x11_screen) {
  return IconRect{double(x), double(y), 0, 0, !x11_screen};
}

}  // namespace pellakin::desktop
