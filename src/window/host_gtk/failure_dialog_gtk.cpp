// The "Fail" message box of the Linux build: a modal GTK warning dialog.
#include "window/host_gtk/gtk_host.h"

namespace corvane {

bool showFailureDialog(const char* text) {
    if (!gtkhost::startGtk()) return false;
    // The text is shown as given, never read as markup.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s",
                                               text != nullptr ? text : "");
    gtk_window_set_title(GTK_WINDOW(dialog), "Fail");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    gdk_display_flush(gdk_display_get_default());
    return true;
}

}  // namespace corvane
