// A shell page's alert and confirm. The engine blocks the page until the dialog is
// closed, which gives the page its synchronous answer; the question itself goes through
// the gate as the dialog plugin's `message` command, like any page call, and is shown
// as a native message box over the window. Prompts and leave-page questions keep the
// engine's own dialogs, as do pages outside the shell.
#include <memory>

#include "backend_impl.hpp"
#include "shell/bridge.hpp"
#include "shell/gate.hpp"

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
    // A refused call answers like a dismissed dialog: alert returns, confirm is false.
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
  AppHandle app(core);

  // The engine does not say which frame asked: the call is judged as the main frame's
  // document, by its own origin, and the view's URI as its URL. While a navigation is
  // pending the URI already names the next page: the two then differ, and the old
  // document's question matches no grant.
  const char* uri = webkit_web_view_get_uri(view);
  std::string title = "this page";
  if (auto url = Url::parse(uri ? uri : ""); url && url_has_origin(*url, self->main_document_origin_))
    title = is_local_page(*url) ? app.config().product_name.value_or(app.config().identifier) : url->origin();

  PageMessage m;
  m.command = "plugin:dialog|message";
  m.invoke_key = app.invoke_key();
  m.page_url = uri ? uri : "";
  m.document_origin = self->main_document_origin_;
  m.webview = WebviewInfo{self->label(), self->label()};
  m.payload = Json{{"message", webkit_script_dialog_get_message(dialog)},
                   {"title", title},
                   {"kind", "info"},
                   {"buttons", type == WEBKIT_SCRIPT_DIALOG_ALERT ? "Ok" : "OkCancel"}};
  auto answer = std::make_shared<DialogAnswer>(dialog, type == WEBKIT_SCRIPT_DIALOG_CONFIRM);
  GtkBackend* backend = &self->backend_;
  m.responder = Responder([answer, backend](bool ok, const std::string& json) {
    bool yes = ok && json == "true";
    if (backend->on_loop_thread()) {
      answer->give(yes);
    } else {
      backend->post([answer, yes] { answer->give(yes); });
    }
  });
  app.handle_page_message(std::move(m));
  answer->in_signal = false;
  return TRUE;
}

}  // namespace shell::gtk
