// A shell page's alert and confirm. The engine blocks the page until the dialog is
// closed, which gives the page its synchronous answer; the question itself goes through
// the gate as the dialog plugin's `message` command, like any page call, and is shown
// as a native message box over the window. Prompts and leave-page questions keep the
// engine's own dialogs, as do pages outside the shell.
#include <memory>

#include "backend_impl.hpp"
#include "shell/engine.hpp"

namespace shell::gtk {

namespace {

// One question on its way. Answered while the engine's signal is still running (a
// refusal is), it is answered by the signal's own return: the engine then closes the
// dialog itself, and closing it here too would release it twice. Answered later, it is
// closed here.
struct DialogAnswer {
  DialogAnswer(WebKitScriptDialog* d, bool c) : dialog(webkit_script_dialog_ref(d)), confirm(c) {}
  DialogAnswer(const DialogAnswer&) = delete;
  DialogAnswer& operator=(const DialogAnswer&) = delete;
  ~DialogAnswer() { webkit_script_dialog_unref(dialog); }
  WebKitScriptDialog* dialog;
  bool confirm;
  bool in_signal = true;
  bool answered = false;
  void give(bool yes) {
    if (answered) return;
    answered = true;
    if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, yes);
    if (!in_signal) webkit_script_dialog_close(dialog);
  }
};

}  // namespace

gboolean ShellWindow::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto core = self->core_.lock();
  if (!core) return FALSE;
  const char* uri = webkit_web_view_get_uri(view);
  auto answer = std::make_shared<DialogAnswer>(dialog, type == WEBKIT_SCRIPT_DIALOG_CONFIRM);
  handle_script_dialog(AppHandle(core),
                       ScriptDialogCall{self->label(), type == WEBKIT_SCRIPT_DIALOG_CONFIRM,
                                        webkit_script_dialog_get_message(dialog), uri ? uri : "",
                                        self->main_document_origin_},
                       [answer](bool yes) { answer->give(yes); });
  answer->in_signal = false;
  return TRUE;
}

}  // namespace shell::gtk
