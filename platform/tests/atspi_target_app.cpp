// A small GTK 3 program for the accessibility tests: one window with a text entry and a password
// entry. It prints "ready" once its window is shown, then obeys lines on its standard input:
//   focus entry | focus password     give that entry the keyboard focus
//   select START END                 select characters START..END of the focused entry
//   set TEXT                         replace the text of the focused entry
//   focus view                       give the multi-line text view the focus
//   fill N                           fill the text view with N letters and select them all
// and answers each with "ok".
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

GtkWidget* target_entry = nullptr;
GtkWidget* target_password = nullptr;
GtkWidget* target_view = nullptr;
GtkWidget* target_focused = nullptr;

void target_answer(const char* line) {
    std::fputs(line, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void target_obey(const std::string& line) {
    if (line == "focus entry" || line == "focus password") {
        target_focused = line == "focus entry" ? target_entry : target_password;
        gtk_widget_grab_focus(target_focused);
        gtk_editable_select_region(GTK_EDITABLE(target_focused), 0, 0);
    } else if (line == "focus view") {
        target_focused = nullptr;
        gtk_widget_grab_focus(target_view);
    } else if (line.rfind("fill ", 0) == 0) {
        const long count = std::strtol(line.c_str() + 5, nullptr, 10);
        GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(target_view));
        const std::string letters(static_cast<std::size_t>(count), 'a');
        gtk_text_buffer_set_text(buffer, letters.c_str(), static_cast<gint>(letters.size()));
        GtkTextIter start;
        GtkTextIter end;
        gtk_text_buffer_get_bounds(buffer, &start, &end);
        gtk_text_buffer_select_range(buffer, &start, &end);
    } else if (line.rfind("select ", 0) == 0 && target_focused) {
        int start = 0;
        int end = 0;
        if (std::sscanf(line.c_str() + 7, "%d %d", &start, &end) == 2)
            gtk_editable_select_region(GTK_EDITABLE(target_focused), start, end);
    } else if (line.rfind("set ", 0) == 0 && target_focused) {
        gtk_entry_set_text(GTK_ENTRY(target_focused), line.c_str() + 4);
    } else if (line == "quit") {
        gtk_main_quit();
        return;
    }
    target_answer("ok");
}

gboolean target_read_line(GIOChannel* channel, GIOCondition, gpointer) {
    gchar* raw = nullptr;
    gsize length = 0;
    const GIOStatus status = g_io_channel_read_line(channel, &raw, &length, nullptr, nullptr);
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        gtk_main_quit();
        return FALSE;
    }
    if (raw) {
        std::string line(raw, length);
        g_free(raw);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        target_obey(line);
    }
    return TRUE;
}

gboolean target_mapped(GtkWidget*, GdkEvent*, gpointer) {
    target_answer("ready");
    return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "accessibility target");
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 4);
    target_entry = gtk_entry_new();
    gtk_entry_set_text(GTK_ENTRY(target_entry), "hello world");
    target_password = gtk_entry_new();
    gtk_entry_set_visibility(GTK_ENTRY(target_password), FALSE);
    gtk_entry_set_text(GTK_ENTRY(target_password), "secret words");
    gtk_container_add(GTK_CONTAINER(box), target_entry);
    gtk_container_add(GTK_CONTAINER(box), target_password);
    target_view = gtk_text_view_new();
    // One long line would make a window wider than X allows.
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(target_view), GTK_WRAP_CHAR);
    gtk_container_add(GTK_CONTAINER(box), target_view);
    gtk_container_add(GTK_CONTAINER(window), box);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(window, "map-event", G_CALLBACK(target_mapped), nullptr);
    GIOChannel* input = g_io_channel_unix_new(0);
    g_io_add_watch(input, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), target_read_line, nullptr);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
