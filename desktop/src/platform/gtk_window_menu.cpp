#include "desktop/src/platform/gtk_window_menu.hpp"

#include <memory>

namespace pellakin::desktop {
namespace {

struct Chosen {
  std::function<void(const std::string&)> call;
  std::string id;
};

void on_row(GtkMenuItem*, gpointer data) {
  const auto* row = static_cast<const Chosen*>(data);
  g_idle_add(
      +[](gpointer p) -> gboolean {
        std::unique_ptr<Chosen> chosen(static_cast<Chosen*>(p));
        chosen->call(chosen->id);
        return G_SOURCE_REMOVE;
      },
      new Chosen(*row));
}

GtkWidget* make_row(const TrayMenuRow& row, const std::function<void(const std::string&)>& chosen) {
  using Kind = TrayMenuRow::Kind;
  if (row.kind == Kind::separator) return gtk_separator_menu_item_new();
  GtkWidget* item = nullptr;
  if (row.kind == Kind::check) {
    item = gtk_check_menu_item_new_with_label(row.text.c_str());
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), row.checked);  // before the handler
  } else {
    item = gtk_menu_item_new_with_label(row.text.c_str());
  }
  if (row.kind == Kind::disabled) {
    gtk_widget_set_sensitive(item, FALSE);
    return item;
  }
  g_signal_connect_data(item, "activate", G_CALLBACK(on_row), new Chosen{chosen, row.id},
                        +[](gpointer p, GClosure*) { delete static_cast<Chosen*>(p); }, GConnectFlags(0));
  return item;
}

}  // namespace

void fill_window_menu(GtkWidget* bar, const std::string& title, const std::vector<TrayMenuRow>& rows,
                      const std::function<void(const std::string&)>& chosen) {
  gtk_container_foreach(GTK_CONTAINER(bar), +[](GtkWidget* child, gpointer) { gtk_widget_destroy(child); }, nullptr);
  if (rows.empty()) return;
  GtkWidget* top = gtk_menu_item_new_with_label(title.c_str());
  GtkWidget* menu = gtk_menu_new();
  for (const auto& row : rows) gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_row(row, chosen));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
  gtk_widget_show_all(top);
}

}  // namespace pellakin::desktop
