#include "platform/message_box.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <signal.h>

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace platform::message_box {
namespace {

GtkWidget* error_dialog(std::string_view caption, std::string_view text) {
    const std::string message(text);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                               message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), std::string(caption).c_str());
    gtk_window_set_role(GTK_WINDOW(dialog), "message");
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    return dialog;
}

// Programs under test set it, so that a failure ends them instead of a dialog holding them.
bool message_box_errors_to_stderr_only() {
    const char* value = std::getenv("SORVANE_ERRORS_TO_STDERR");
    return value != nullptr && std::string_view(value) == "1";
}

// An end signal while the box waits closes it, as its button would: the failed start then ends
// with its own exit code. Heard ahead of any other watcher of the signals on the same loop.
gboolean close_on_end_signal(gpointer dialog) {
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CLOSE);
    return G_SOURCE_CONTINUE;
}

}  // namespace

void show_error(std::string_view caption, std::string_view text) {
    std::cerr << caption << ": " << text << std::endl;
    if (message_box_errors_to_stderr_only()) return;
    if (!gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* dialog = error_dialog(caption, text);
    std::vector<guint> watches;
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP})
        watches.push_back(g_unix_signal_add_full(G_PRIORITY_HIGH, signal_number, close_on_end_signal, dialog, nullptr));
    gtk_dialog_run(GTK_DIALOG(dialog));
    for (const guint watch : watches) g_source_remove(watch);
    gtk_widget_destroy(dialog);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void show_error_later(std::string_view caption, std::string_view text) {
    std::cerr << caption << ": " << text << std::endl;
    // Programs under test share one display: a box of one would take the focus of the others.
    if (message_box_errors_to_stderr_only()) return;
    if (!gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* dialog = error_dialog(caption, text);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
}

}  // namespace platform::message_box
