// A shell page's alert and confirm. The engine blocks the page until the dialog is
// closed, which gives the page its synchronous answer; the question itself goes through
// the gate as the dialog plugin's `message` command, like any page call, and is shown
// as a native message box over the window. Prompts and leave-page questions keep the
// engine's own dialogs, as do pages outside the shell.
#include "backend_impl.hpp"
#include "shell/bridge.hpp"

namespace shell::gtk {

gboolean ShellWindow::on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer data) {
  auto* self = static_cast<ShellWindow*>(data);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type != WEBKIT_SCRIPT_DIALOG_ALERT && type != WEBKIT_SCRIPT_DIALOG_CONFIRM) return FALSE;
  auto core = self->core_.lock();
  if (!core) return FALSE;
  AppHandle app(core);

  // The engine does not say which frame asked: the call is judged as the view's page.
  const char* uri = webkit_web_view_get_uri(view);
  std::string origin = "this page";
  if (auto url = Url::parse(uri ? uri : "")) origin = is_local_page(*url) ? app.config().product_name.value_or(app.config().identifier) : url->origin();

  PageMessage m;
  m.command = "plugin:dialog|message";
  m.invoke_key = app.invoke_key();
  m.page_url = uri ? uri : "";
  m.webview = WebviewInfo{self->label(), self->label()};
  m.payload = Json{{"message", webkit_script_dialog_get_message(dialog)},
                   {"title", origin},
                   {"kind", "info"},
                   {"buttons", type == WEBKIT_SCRIPT_DIALOG_ALERT ? "Ok" : "OkCancel"}};
  webkit_script_dialog_ref(dialog);
  GtkBackend* backend = &self->backend_;
  bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM;
  m.responder = Responder([dialog, backend, confirm](bool ok, std::string json) {
    auto close = [dialog, confirm, yes = ok && json == "true"] {
      // A refused call answers like a dismissed dialog: alert returns, confirm is false.
      if (confirm) webkit_script_dialog_confirm_set_confirmed(dialog, yes);
      webkit_script_dialog_close(dialog);
      webkit_script_dialog_unref(dialog);
    };
    if (backend->on_loop_thread()) {
      close();
    } else {
      backend->post(close);
    }
  });
  app.handle_page_message(std::move(m));
  return TRUE;
}

}  // namespace shell::gtk
