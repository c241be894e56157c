// A small GTK 3 program to paste into: a window with a text entry and a password entry. It prints
// "ready <window id>" once the entry has the keyboard focus, and "text:<entry text>" after every
// change of the entry, one line each, so a test sees exactly what arrived.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace {

bool helper_announced = false;

void helper_changed(GtkEditable* editable, gpointer) {
    std::printf("text:%s\n", gtk_entry_get_text(GTK_ENTRY(editable)));
    std::fflush(stdout);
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
    gtk_window_set_title(GTK_WINDOW(window), "Paste target");
    gtk_window_set_default_size(GTK_WINDOW(window), 400, 120);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    GtkWidget* entry = gtk_entry_new();
    GtkWidget* password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(password), FALSE);
    gtk_entry_set_input_purpose(GTK_ENTRY(password), GTK_INPUT_PURPOSE_PASSWORD);
    gtk_box_pack_start(GTK_BOX(box), entry, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), password, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(entry, "changed", G_CALLBACK(helper_changed), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(helper_focused), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(entry);
    gtk_window_present(GTK_WINDOW(window));
    gtk_main();
    return 0;
}
