// A small GTK 3 program to paste into: a window with a text entry and a password entry. It prints
// "ready <window id>" once the entry has the keyboard focus, "text:<entry text>" after every
// change of the entry and "password:<text>" after every change of the password entry, one line
// each, so a test sees exactly what arrived. Lines on its standard input move the focus:
// "focus password" or "focus entry", each answered with "ok".
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

bool helper_announced = false;
GtkWidget* helper_entry = nullptr;
GtkWidget* helper_password = nullptr;

void helper_changed(GtkEditable* editable, gpointer) {
    std::printf("text:%s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
    std::fflush(stdout);
}

void helper_password_changed(GtkEditable* editable, gpointer) {
    std::printf("password:%s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
    std::fflush(stdout);
}

gboolean helper_command(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* raw = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
    // Without a reader of commands the window simply stays.
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) return FALSE;
    if (!raw) return TRUE;
    std::string line(raw, length);
    g_free(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line == "focus password" || line == "focus entry") {
        gtk_widget_grab_focus(line == "focus password" ? helper_password : helper_entry);
        std::printf("ok\n");
        std::fflush(stdout);
    }
    return TRUE;
}

gboolean helper_focused(GtkWidget* window, GdkEvent*, gpointer) {
    if (!helper_announced) {
        helper_announced = true;
        std::printf("ready %lu\n", static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
        std::fflush(stdout);
    }
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // The first argument, when given, is the window's title.
    gtk_window_set_title(GTK_WINDOW(window), argc > 1 ? argv[1] : "Paste target");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 120);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* entry = helper_entry = gtk_entry_new();
    GtkWidget* password = helper_password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(entry, "changed", G_CALLBACK(helper_changed), nullptr);
    g_signal_connect(password, "changed", G_CALLBACK(helper_password_changed), nullptr);
    GIOChannel* commands = g_io_channel_unix_new(0);
    g_io_add_watch(commands, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), helper_command, nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(helper_focused), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_window_present(GTK_WINDOW(window));
    gtk_main();
    return 0;
}
