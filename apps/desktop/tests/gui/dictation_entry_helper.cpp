// The window a user dictates into: a GTK 3 program with one text entry that owns CLIPBOARD with
// the text given as its argument, as if the user had just copied it. It prints "mapped <window id>"
// once its window is on the screen and "ready <window id>" once the entry has the keyboard focus, then "text:<entry text>" after
// every change of the entry. Lines on its standard input: "clipboard" reads CLIPBOARD from whoever
// owns it now and answers "clipboard:<text>" (or "clipboard-empty"); "clear" empties the entry and
// answers "ok"; "focus" raises and focuses the window and answers "ok".
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

bool entry_helper_announced = false;
GtkWidget* entry_helper_window = nullptr;
GtkWidget* entry_helper_entry = nullptr;

void entry_helper_say(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void entry_helper_changed(GtkEditable* editable, gpointer) {
    entry_helper_say(std::string("text:") + gtk_entry_get_text(GTK_ENTRY(editable)));
}

void entry_helper_clipboard_text(GtkClipboard*, const gchar* text, gpointer) {
    entry_helper_say(text ? std::string("clipboard:") + text : std::string("clipboard-empty"));
}

gboolean entry_helper_command(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* raw = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
    // The test that started it has gone: so does the window, rather than outlive it.
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        gtk_main_quit();
        return FALSE;
    }
    if (!raw) return TRUE;
    std::string line(raw, length);
    g_free(raw);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    if (line == "clipboard") {
        gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), entry_helper_clipboard_text, nullptr);
    } else if (line == "clear") {
        gtk_entry_set_text(GTK_ENTRY(entry_helper_entry), "");
        entry_helper_say("ok");
    } else if (line == "focus") {
        gtk_window_present(GTK_WINDOW(entry_helper_window));
        gtk_widget_grab_focus(entry_helper_entry);
        entry_helper_say("ok");
    }
    return TRUE;
}

std::string entry_helper_id(GtkWidget* window) {
    return std::to_string(static_cast<unsigned long>(gdk_x11_window_get_xid(gtk_widget_get_window(window))));
}

gboolean entry_helper_mapped(GtkWidget* window, GdkEvent*, gpointer) {
    entry_helper_say("mapped " + entry_helper_id(window));
    return FALSE;
}

gboolean entry_helper_focused(GtkWidget* window, GdkEvent*, gpointer) {
    if (!entry_helper_announced) {
        entry_helper_announced = true;
        entry_helper_say("ready " + entry_helper_id(window));
    }
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    const char* marker = argc > 1 ? argv[1] : "";
    GtkWidget* window = entry_helper_window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Dictation target");
    gtk_window_set_default_size(GTK_WINDOW(window), 640, 80);
    GtkWidget* entry = entry_helper_entry = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(window), entry);
    g_signal_connect(entry, "changed", G_CALLBACK(entry_helper_changed), nullptr);
    GIOChannel* commands = g_io_channel_unix_new(0);
    g_io_add_watch(commands, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), entry_helper_command, nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(entry_helper_mapped), nullptr);
    g_signal_connect(window, "focus-in-event", G_CALLBACK(entry_helper_focused), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(window);
    // What the user copied last, before dictating: the delivery must leave it in place.
    gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), marker, -1);
    gtk_widget_grab_focus(entry);
    gtk_window_present(GTK_WINDOW(window));
    gtk_main();
    return 0;
}
