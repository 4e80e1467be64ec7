// corvessa-ax-window: a GTK window for the accessibility watcher's tests: a label, a "Save" button,
// a text entry and a password entry. Built with the tests only.
//   corvessa-ax-window TITLE PROGRAM-NAME
// Prints "shown" once mapped; each line "where" on standard input is answered with the screen
// centres of the button, the entry and the password entry ("save X Y", "entry X Y", "password X Y").
#include <gtk/gtk.h>

#include <cstdio>

namespace {

GtkWidget* ax_window_save = nullptr;
GtkWidget* ax_window_entry = nullptr;
GtkWidget* ax_window_password = nullptr;

void print_centre(const char* name, GtkWidget* widget) {
  int x = 0;
  int y = 0;
  gdk_window_get_origin(gtk_widget_get_window(gtk_widget_get_toplevel(widget)), &x, &y);
  int wx = 0;
  int wy = 0;
  GtkAllocation a;
  gtk_widget_get_allocation(widget, &a);
  gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), a.width / 2, a.height / 2, &wx, &wy);
  std::printf("%s %d %d\n", name, x + wx, y + wy);
}

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer) {
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
    gtk_main_quit();
    return FALSE;
  }
  if (line && g_str_has_prefix(line, "where")) {
    print_centre("save", ax_window_save);
    print_centre("entry", ax_window_entry);
    print_centre("password", ax_window_password);
    std::fflush(stdout);
  }
  g_free(line);
  return TRUE;
}

gboolean on_mapped(GtkWidget*, GdkEvent*, gpointer) {
  std::printf("shown\n");
  std::fflush(stdout);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: corvessa-ax-window TITLE PROGRAM-NAME\n");
    return 1;
  }
  g_set_prgname(argv[2]);
  gtk_init(nullptr, nullptr);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), argv[1]);
  gtk_window_set_default_size(GTK_WINDOW(window), 500, 300);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
  gtk_container_add(GTK_CONTAINER(window), box);
  gtk_box_pack_start(GTK_BOX(box), gtk_label_new("Quarterly numbers for the board"), FALSE, FALSE, 0);
  ax_window_save = gtk_button_new_with_label("Save");
  gtk_box_pack_start(GTK_BOX(box), ax_window_save, FALSE, FALSE, 0);
  ax_window_entry = gtk_entry_new();
  gtk_entry_set_text(GTK_ENTRY(ax_window_entry), "draft notes");
  gtk_box_pack_start(GTK_BOX(box), ax_window_entry, FALSE, FALSE, 0);
  ax_window_password = gtk_entry_new();
  gtk_entry_set_visibility(GTK_ENTRY(ax_window_password), FALSE);
  gtk_entry_set_text(GTK_ENTRY(ax_window_password), "hunter2secret");
  gtk_box_pack_start(GTK_BOX(box), ax_window_password, FALSE, FALSE, 0);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_stdin, nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
