// A GTK module for the client under test (GTK3_MODULES): every web view gets the engine's
// mock microphone and camera, so that capture requests can be made on a machine with no
// such devices. Nothing else is changed: whether pages may capture at all, and who is
// asked, stay the shipped client's own.
#include <webkit2/webkit2.h>

namespace {

gboolean on_realize(GSignalInvocationHint*, guint n, const GValue* params, gpointer) {
  if (n == 0 || !G_VALUE_HOLDS_OBJECT(&params[0])) return TRUE;
  GObject* widget = G_OBJECT(g_value_get_object(&params[0]));
  if (WEBKIT_IS_WEB_VIEW(widget))
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(widget)), TRUE);
  return TRUE;  // stays for every later web view
}

}  // namespace

// A web view is realized when its window is shown, before its page can ask for a device.
extern "C" G_MODULE_EXPORT void gtk_module_init(gint*, gchar***) {
  // The class makes its signals when first used, which may be after this.
  g_type_class_ref(GTK_TYPE_WIDGET);
  g_signal_add_emission_hook(g_signal_lookup("realize", GTK_TYPE_WIDGET), 0, on_realize, nullptr, nullptr);
}
