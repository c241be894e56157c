#include "platform/password_prompt.h"

#include <gtk/gtk.h>

#include <cstring>
#include <utility>

namespace platform::password_prompt {
namespace {

// What one open dialog needs until it answers.
struct OpenDialog {
    std::function<void(Answer)> done;
    GtkWidget* entry = nullptr;
    bool answered = false;
};

// Takes the typed text straight from the entry's own buffer into guarded memory, then empties the
// entry; GTK's entry buffer overwrites the characters it lets go.
SecretBytes take_typed_text(GtkWidget* entry) {
    GtkEntryBuffer* buffer = gtk_entry_get_buffer(GTK_ENTRY(entry));
    const char* text = gtk_entry_buffer_get_text(buffer);
    const gsize bytes = gtk_entry_buffer_get_bytes(buffer);
    SecretBytes secret(std::string_view(text != nullptr ? text : "", text != nullptr ? bytes : 0));
    gtk_entry_buffer_delete_text(buffer, 0, -1);
    return secret;
}

void on_response(GtkDialog* dialog, gint response, gpointer data) {
    auto* open = static_cast<OpenDialog*>(data);
    if (open->answered) return;
    open->answered = true;
    Answer answer;
    if (response == GTK_RESPONSE_OK) {
        answer.outcome = Outcome::entered;
        answer.secret = take_typed_text(open->entry);
        // A secret that could not be kept is not handed on as an empty one.
        if (answer.secret.lost()) answer.outcome = Outcome::failed;
    } else {
        // Whatever was typed goes with the entry.
        gtk_entry_buffer_delete_text(gtk_entry_get_buffer(GTK_ENTRY(open->entry)), 0, -1);
        answer.outcome = Outcome::canceled;
    }
    auto done = std::move(open->done);
    gtk_widget_destroy(GTK_WIDGET(dialog));
    if (done) done(std::move(answer));
}

void forget_dialog(gpointer data, GClosure*) { delete static_cast<OpenDialog*>(data); }

class GtkPasswordPrompt final : public PasswordPrompt {
public:
    void ask(Request request, std::function<void(Answer)> done) override {
        if (gdk_display_get_default() == nullptr) {
            done(Answer{Outcome::failed, {}});
            return;
        }
        GtkWidget* dialog = gtk_dialog_new_with_buttons(request.caption.c_str(), nullptr, static_cast<GtkDialogFlags>(0),
                                                        "_Cancel", GTK_RESPONSE_CANCEL, "_OK", GTK_RESPONSE_OK,
                                                        nullptr);
        gtk_window_set_role(GTK_WINDOW(dialog), request.target.c_str());
        gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
        gtk_window_set_resizable(GTK_WINDOW(dialog), FALSE);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);

        GtkWidget* content = gtk_dialog_get_content_area(GTK_DIALOG(dialog));
        gtk_container_set_border_width(GTK_CONTAINER(content), 12);
        gtk_box_set_spacing(GTK_BOX(content), 8);
        GtkWidget* label = gtk_label_new(request.message.c_str());
        gtk_label_set_line_wrap(GTK_LABEL(label), TRUE);
        gtk_label_set_max_width_chars(GTK_LABEL(label), 48);
        gtk_label_set_xalign(GTK_LABEL(label), 0.0f);
        gtk_box_pack_start(GTK_BOX(content), label, FALSE, FALSE, 0);

        GtkWidget* entry = gtk_entry_new();
        gtk_entry_set_visibility(GTK_ENTRY(entry), FALSE);
        gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_PASSWORD);
        gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
        gtk_box_pack_start(GTK_BOX(content), entry, FALSE, FALSE, 0);

        auto* open = new OpenDialog{std::move(done), entry, false};
        g_signal_connect_data(dialog, "response", G_CALLBACK(on_response), open, forget_dialog,
                              static_cast<GConnectFlags>(0));
        gtk_widget_show_all(dialog);
        gtk_widget_grab_focus(entry);
        gtk_window_present(GTK_WINDOW(dialog));
    }
};

}  // namespace

std::shared_ptr<PasswordPrompt> gtk_password_prompt() { return std::make_shared<GtkPasswordPrompt>(); }

}  // namespace platform::password_prompt
