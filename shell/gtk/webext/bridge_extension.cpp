// Web-process side of the page bridge. It puts a native call function on every new
// window of the default script world; the shell's bridge script takes it from there.
// At call time the calling document itself, read where the page cannot reach, says who
// called: its URL and security origin, and whether its frame is the main frame, travel
// with the call to the UI process, which answers through the message's reply.
#include <webkit2/webkit-web-extension.h>

#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "bytes_reply.hpp"
#include "protocol.hpp"
#include "shell/call_bounds.hpp"

namespace {

namespace ipc = shell::gtk::ipc;
using shell::gtk::bytes_reply_object;

std::string g_native_name = ipc::kNativeName;
// A script world of our own, where the page's scripts cannot reach: what `self.origin`
// and `document.URL` say there are the engine's own facts of the document, whatever the
// page changed.
WebKitScriptWorld* g_probe_world = nullptr;
// Pages outside the shell (windows a page opened, which the engine gives the opener's
// user scripts) get no native function, so the bridge script does nothing there. Calls
// from such a page could not be answered anyway: only shell windows take page calls.
std::set<guint64> g_outside_pages;

void read_outside_pages(GVariant* ids) {
  if (!ids || !g_variant_is_of_type(ids, G_VARIANT_TYPE("at"))) return;
  g_outside_pages.clear();
  gsize n = 0;
  const auto* p = static_cast<const guint64*>(g_variant_get_fixed_array(ids, &n, sizeof(guint64)));
  g_outside_pages.insert(p, p + n);
}

// The stored notification decisions by origin, as the UI last sent them.
std::map<std::string, bool> g_notification_decisions;

void read_notification_decisions(GVariant* list) {
  if (!list || !g_variant_is_of_type(list, G_VARIANT_TYPE("a{sb}"))) return;
  g_notification_decisions.clear();
  GVariantIter iter;
  g_variant_iter_init(&iter, list);
  const char* origin = nullptr;
  gboolean allowed = FALSE;
  while (g_variant_iter_next(&iter, "{&sb}", &origin, &allowed)) g_notification_decisions[origin] = allowed;
}

const char* notification_state(const std::string& origin) {
  auto it = g_notification_decisions.find(origin);
  if (it == g_notification_decisions.end()) return "default";
  return it->second ? "granted" : "denied";
}

gboolean on_extension_message(WebKitWebExtension*, WebKitUserMessage* message, gpointer) {
  const char* name = webkit_user_message_get_name(message);
  if (g_strcmp0(name, ipc::kOutsidePagesMessage) == 0) {
    read_outside_pages(webkit_user_message_get_parameters(message));
    return TRUE;
  }
  if (g_strcmp0(name, ipc::kNotificationDecisionsMessage) == 0) {
    read_notification_decisions(webkit_user_message_get_parameters(message));
    return TRUE;
  }
  return FALSE;
}

// The frame and page a native function was made for, held weakly: a function kept
// beyond its frame's life must not keep the frame alive or crash on it. The function
// belongs to one document, whose origin never changes: it is read once, as the document
// begins; its URL can change (history.pushState, document.open) and is read at each call.
struct FrameRef {
  GWeakRef frame;
  GWeakRef page;
  std::string origin;
  // The frame's id and the document's (below): the UI's page listeners of this document
  // hear their events here.
  guint64 frame_id = 0;
  guint64 document = 0;
};

// A string property of `object`, or nothing when it is absent or not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  std::optional<std::string> out;
  if (!object || !jsc_value_is_object(object)) return out;
  JSCValue* value = jsc_value_object_get_property(object, name);
  if (value && jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  if (value) g_object_unref(value);
  return out;
}

// What the frame's current document is, read in our own world: its serialized security
// origin ("null" for an opaque origin, a sandbox without allow-same-origin, a data:
// document) and its URL. Not the frame's URI: that moves to a new address as soon as a
// navigation starts and stays there when the load is abandoned, while the old document
// still runs. What cannot be read is "null" and "", so that such a caller matches no grant.
struct DocumentFacts {
  std::string origin = "null";
  std::string url;
};

// `keep`: where to hand over the context of our world, instead of releasing it.
DocumentFacts document_facts(WebKitFrame* frame, bool with_origin, JSCContext** keep = nullptr) {
  DocumentFacts facts;
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, g_probe_world);
  JSCValue* global = jsc_context_get_global_object(context);
  if (with_origin) facts.origin = string_property(global, "origin").value_or("null");
  JSCValue* document = jsc_value_object_get_property(global, "document");
  facts.url = string_property(document, "URL").value_or("");
  jsc_context_clear_exception(context);
  if (document) g_object_unref(document);
  g_object_unref(global);
  if (keep) {
    *keep = context;
  } else {
    g_object_unref(context);
  }
  return facts;
}

void free_frame_ref(gpointer data) {
  auto* ref = static_cast<FrameRef*>(data);
  g_weak_ref_clear(&ref->frame);
  g_weak_ref_clear(&ref->page);
  delete ref;
}

// ---------------------------------------------------------------- documents

// Each document gets a number of its own, kept in its global of our world, where page
// scripts cannot reach: a run of events for one document is never run in another, not
// in the frame's next document nor in an earlier one the engine brings back from its
// page cache. Numbers start at a random point in each web process, so that a window
// whose pages move to a new process does not see one again.
constexpr const char* kDocumentNumberName = "lumoriaShellDocument";
constexpr const char* kFrameDocumentKey = "lumoria-shell-document";
guint64 g_next_document = (guint64(g_random_int()) << 32) | g_random_int();

// The frame's latest document, kept on the frame: when the frame has another one, or
// goes, the UI hears that this one ended, and its listeners end there.
struct FrameDocument {
  WebKitFrame* frame = nullptr;  // lives as long as the frame
  guint64 frame_id = 0;
  guint64 document = 0;
  GWeakRef page;
};
// Every frame with a bridge, by id, for the runs of events the UI sends.
std::map<guint64, FrameDocument*> g_frames;

void send_document_ended(GWeakRef* page_ref, guint64 frame_id, guint64 document) {
  if (auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(page_ref))) {
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(ipc::kDocumentEndedMessage, g_variant_new("(tt)", frame_id, document)), nullptr,
        nullptr, nullptr);
    g_object_unref(page);
  }
}

void frame_document_ended(gpointer data) {
  auto* doc = static_cast<FrameDocument*>(data);
  auto it = g_frames.find(doc->frame_id);
  if (it != g_frames.end() && it->second == doc) g_frames.erase(it);
  send_document_ended(&doc->page, doc->frame_id, doc->document);
  g_weak_ref_clear(&doc->page);
  delete doc;
}

// A frame taken out of its page keeps its object until the engine lets it go, which can
// be long after: the document's own pagehide says it ends, heard in our world, first
// among the capturing listeners, where no page script can stop it.
struct HiddenDocument {
  GWeakRef page;
  guint64 frame_id = 0;
  guint64 document = 0;
};

void on_document_hidden(gpointer data) {
  auto* doc = static_cast<HiddenDocument*>(data);
  send_document_ended(&doc->page, doc->frame_id, doc->document);
}

void free_hidden_document(gpointer data) {
  auto* doc = static_cast<HiddenDocument*>(data);
  g_weak_ref_clear(&doc->page);
  delete doc;
}

void watch_pagehide(WebKitWebPage* page, WebKitFrame* frame, guint64 document) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, g_probe_world);
  if (!context) return;
  auto* doc = new HiddenDocument;
  g_weak_ref_init(&doc->page, page);
  doc->frame_id = webkit_frame_get_id(frame);
  doc->document = document;
  JSCValue* fn = jsc_value_new_function(context, nullptr, G_CALLBACK(on_document_hidden), doc, free_hidden_document,
                                        G_TYPE_NONE, 0);
  JSCValue* add = jsc_context_evaluate(
      context, "(function (f) { addEventListener('pagehide', f, {capture: true, once: true}); })", -1);
  if (add && jsc_value_is_function(add)) {
    JSCValue* r = jsc_value_function_call(add, JSC_TYPE_VALUE, fn, G_TYPE_NONE);
    if (r) g_object_unref(r);
  }
  jsc_context_clear_exception(context);
  if (add) g_object_unref(add);
  g_object_unref(fn);
  g_object_unref(context);
}

// The number of the frame's current document, 0 when it has none yet.
guint64 document_number(WebKitFrame* frame) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, g_probe_world);
  if (!context) return 0;  // a frame taken out of its page
  JSCValue* global = jsc_context_get_global_object(context);
  auto text = string_property(global, kDocumentNumberName);
  jsc_context_clear_exception(context);
  g_object_unref(global);
  g_object_unref(context);
  return text ? g_ascii_strtoull(text->c_str(), nullptr, 10) : 0;
}

// The frame's current document, numbered when it is new; the frame keeps it as its latest.
guint64 begin_document(WebKitWebPage* page, WebKitFrame* frame) {
  // A global cleared again (document.open) keeps its number.
  guint64 number = document_number(frame);
  if (number == 0) {
    if (++g_next_document == 0) ++g_next_document;
    number = g_next_document;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, g_probe_world);
    JSCValue* global = jsc_context_get_global_object(context);
    char text[24];
    g_snprintf(text, sizeof text, "%" G_GUINT64_FORMAT, number);
    JSCValue* value = jsc_value_new_string(context, text);
    jsc_value_object_define_property_data(global, kDocumentNumberName, JSC_VALUE_PROPERTY_CONFIGURABLE, value);
    g_object_unref(value);
    g_object_unref(global);
    g_object_unref(context);
  }
  auto* latest = static_cast<FrameDocument*>(g_object_get_data(G_OBJECT(frame), kFrameDocumentKey));
  if (!latest || latest->document != number) {
    auto* doc = new FrameDocument;
    doc->frame = frame;
    doc->frame_id = webkit_frame_get_id(frame);
    doc->document = number;
    g_weak_ref_init(&doc->page, page);
    g_frames[doc->frame_id] = doc;
    // Ends the last one, which leaves this entry alone.
    g_object_set_data_full(G_OBJECT(frame), kFrameDocumentKey, doc, frame_document_ended);
    watch_pagehide(page, frame, number);
  }
  return number;
}

// A run of events from the UI, run in the document it is for, or not at all.
gboolean on_page_message(WebKitWebPage* page, WebKitUserMessage* message, gpointer) {
  if (g_strcmp0(webkit_user_message_get_name(message), ipc::kDeliverMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  gboolean delivered = FALSE;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(ipc::kDeliverFormat))) {
    guint64 frame_id = 0, document = 0;
    const char* script = nullptr;
    g_variant_get(params, "(tt&s)", &frame_id, &document, &script);
    auto it = g_frames.find(frame_id);
    auto* owner = it == g_frames.end() ? nullptr : static_cast<WebKitWebPage*>(g_weak_ref_get(&it->second->page));
    JSCContext* context = nullptr;
    if (owner == page && document_number(it->second->frame) == document)
      context = webkit_frame_get_js_context(it->second->frame);
    if (context) {
      JSCValue* result = jsc_context_evaluate(context, script, -1);
      if (result) g_object_unref(result);
      jsc_context_clear_exception(context);
      g_object_unref(context);
      delivered = TRUE;
    }
    if (owner) g_object_unref(owner);
  }
  webkit_user_message_send_reply(message, webkit_user_message_new(ipc::kDeliverReply, g_variant_new("(b)", delivered)));
  return TRUE;
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "user-message-received", G_CALLBACK(on_page_message), nullptr);
}

// The settle functions of one call's promise, until the UI answers, and the calling
// document's context in our own world, where an answer made of bytes is built.
struct PendingCall {
  JSCValue* resolve = nullptr;
  JSCValue* reject = nullptr;
  JSCContext* probe = nullptr;
  ~PendingCall() {
    if (resolve) g_object_unref(resolve);
    if (reject) g_object_unref(reject);
    if (probe) g_object_unref(probe);
  }
};

void capture_settlers(JSCValue* resolve, JSCValue* reject, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  call->resolve = JSC_VALUE(g_object_ref(resolve));
  call->reject = JSC_VALUE(g_object_ref(reject));
}

void settle(JSCValue* fn, JSCValue* value) {
  JSCValue* r = jsc_value_function_call(fn, JSC_TYPE_VALUE, value, G_TYPE_NONE);
  if (r) g_object_unref(r);
  jsc_context_clear_exception(jsc_value_get_context(fn));
}

// A promise already rejected with `text`: refusals made here, before the UI sees the call.
JSCValue* rejected(JSCContext* context, const char* text) {
  PendingCall call;
  JSCValue* promise = jsc_value_new_promise(context, capture_settlers, &call);
  JSCValue* reason = jsc_value_new_string(context, text);
  settle(call.reject, reason);
  g_object_unref(reason);
  return promise;
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) {
  auto* call = static_cast<PendingCall*>(data);
  GError* error = nullptr;
  WebKitUserMessage* reply = webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
  if (!reply) {
    // The UI dropped the call (a wrong key, a window outside the shell): no answer.
    g_clear_error(&error);
    delete call;
    return;
  }
  GVariant* params = webkit_user_message_get_parameters(reply);
  const char* name = webkit_user_message_get_name(reply);
  const bool resolved = g_strcmp0(name, ipc::kReplyResolved) == 0;
  if (g_strcmp0(name, ipc::kReplyBytes) == 0) {
    JSCValue* value =
        call->probe ? bytes_reply_object(reply, jsc_value_get_context(call->resolve), call->probe) : nullptr;
    const bool ok = value != nullptr;
    if (!ok) value = jsc_value_new_string(jsc_value_get_context(call->resolve), "invalid reply from the native side");
    settle(ok ? call->resolve : call->reject, value);
    g_object_unref(value);
  } else if ((resolved || g_strcmp0(name, ipc::kReplyRejected) == 0) && params &&
      g_variant_is_of_type(params, G_VARIANT_TYPE(ipc::kReplyFormat))) {
    gboolean ok = resolved;
    const char* json = g_variant_get_string(params, nullptr);
    JSCContext* context = jsc_value_get_context(call->resolve);
    // An empty text is no JSON, and what an answer that is not UTF-8 reads as.
    JSCValue* value = json && *json ? jsc_value_new_from_json(context, json) : nullptr;
    if (!value || jsc_context_get_exception(context)) {
      jsc_context_clear_exception(context);
      if (value) g_object_unref(value);
      value = jsc_value_new_string(context, "invalid reply from the native side");
      ok = FALSE;
    }
    settle(ok ? call->resolve : call->reject, value);
    g_object_unref(value);
  }
  g_object_unref(reply);
  delete call;
}

JSCValue* native_invoke(JSCValue* command, JSCValue* args, JSCValue* key, gpointer data) {
  auto* ref = static_cast<FrameRef*>(data);
  JSCContext* current = jsc_context_get_current();
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(&ref->frame));
  auto* page = static_cast<WebKitWebPage*>(g_weak_ref_get(&ref->page));
  JSCValue* answer = nullptr;
  JSCContext* frame_context = nullptr;

  if (!frame || !page) {
    answer = rejected(current, "frame gone");
    goto out;
  }
  // A function kept from an earlier document of the frame would be reported with the
  // frame's present URI: only the frame's current document may call.
  frame_context = webkit_frame_get_js_context_for_script_world(frame, webkit_script_world_get_default());
  if (frame_context != current) {
    answer = rejected(current, "the calling document is no longer the frame's document");
    goto out;
  }
  // The bridge script sends the arguments as their JSON text, or as bytes.
  if (!jsc_value_is_string(command) || !jsc_value_is_string(key) ||
      !(jsc_value_is_string(args) || (jsc_value_is_typed_array(args) &&
                                      jsc_value_typed_array_get_type(args) == JSC_TYPED_ARRAY_UINT8))) {
    answer = rejected(current, "invalid call");
    goto out;
  }
  {
    // The bounds are checked here, before anything is sent: a call past them never
    // reaches the UI process. (The bridge script cut a long name to just past its bound.)
    char* command_text = jsc_value_to_string(command);
    const std::size_t name_size = std::strlen(command_text);
    if (name_size > shell::kMaxCommandName) {
      answer = rejected(current, shell::refusal_text(command_text).c_str());
      g_free(command_text);
      goto out;
    }
    char* json = nullptr;
    GBytes* bytes = nullptr;
    const bool is_bytes = !jsc_value_is_string(args);
    if (is_bytes) {
      const gsize size = jsc_value_typed_array_get_size(args);
      if (name_size + size > shell::kMaxCallBytes) {
        answer = rejected(current, shell::kCallTooLarge);
        g_free(command_text);
        goto out;
      }
      gsize length = 0;
      gpointer p = jsc_value_typed_array_get_data(args, &length);
      bytes = g_bytes_new(p, size);
    } else {
      json = jsc_value_to_string(args);
      if (name_size + std::strlen(json) > shell::kMaxCallBytes) {
        answer = rejected(current, shell::kCallTooLarge);
        g_free(json);
        g_free(command_text);
        goto out;
      }
      bytes = g_bytes_new(nullptr, 0);
    }
    char* key_text = jsc_value_to_string(key);
    auto* call = new PendingCall;
    DocumentFacts facts = document_facts(frame, false, &call->probe);
    GVariant* params = g_variant_new("(ss@aybssbstt)", command_text, json ? json : "null",
                                     g_variant_new_from_bytes(G_VARIANT_TYPE_BYTESTRING, bytes, TRUE), is_bytes,
                                     key_text, facts.url.c_str(), webkit_frame_is_main_frame(frame),
                                     ref->origin.c_str(), ref->frame_id, ref->document);
    g_bytes_unref(bytes);
    g_free(json);
    g_free(command_text);
    g_free(key_text);

    answer = jsc_value_new_promise(current, capture_settlers, call);
    webkit_web_page_send_message_to_view(page, webkit_user_message_new(ipc::kInvokeMessage, params), nullptr,
                                         on_reply, call);
  }

out:
  if (frame_context) g_object_unref(frame_context);
  if (frame) g_object_unref(frame);
  if (page) g_object_unref(page);
  return answer;
}

// A window a page opened has an opener; the shell's windows never do. This also covers
// a popup's first document, which may come before the UI has said the page is outside.
bool opened_by_a_page(WebKitFrame* frame, WebKitScriptWorld* world) {
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  // `top.opener` may be read across origins, so a frame of any origin can ask it.
  JSCValue* opened = jsc_context_evaluate(context, "window.top.opener !== null", -1);
  bool result = opened && jsc_value_is_boolean(opened) && jsc_value_to_boolean(opened);
  if (jsc_context_get_exception(context)) jsc_context_clear_exception(context);
  if (opened) g_object_unref(opened);
  g_object_unref(context);
  return result;
}

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  if (g_outside_pages.count(webkit_web_page_get_id(page))) return;
  if (opened_by_a_page(frame, world)) return;
  // The new document's own origin, read where the page cannot reach.
  std::string origin = document_facts(frame, true).origin;
  // The listeners the last document of the window made end with it; its origin is what
  // the UI judges the page's own questions (alert, confirm, permission requests) by.
  if (webkit_frame_is_main_frame(frame)) {
    webkit_web_page_send_message_to_view(
        page, webkit_user_message_new(ipc::kDocumentMessage, g_variant_new("(s)", origin.c_str())), nullptr, nullptr,
        nullptr);
  }
  JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
  auto* ref = new FrameRef;
  g_weak_ref_init(&ref->frame, frame);
  g_weak_ref_init(&ref->page, page);
  ref->origin = origin;
  ref->frame_id = webkit_frame_get_id(frame);
  ref->document = begin_document(page, frame);
  JSCValue* fn = jsc_value_new_function(context, nullptr, G_CALLBACK(native_invoke), ref, free_frame_ref,
                                        JSC_TYPE_VALUE, 3, JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
  JSCValue* global = jsc_context_get_global_object(context);
  // Configurable, so that the bridge script can take it off the window.
  jsc_value_object_define_property_data(global, g_native_name.c_str(), JSC_VALUE_PROPERTY_CONFIGURABLE, fn);
  // This document's notification state, for the notification script to take at its start.
  JSCValue* state = jsc_value_new_string(context, notification_state(origin));
  jsc_value_object_define_property_data(global, ipc::kNotificationStateName, JSC_VALUE_PROPERTY_CONFIGURABLE, state);
  g_object_unref(state);
  g_object_unref(global);
  g_object_unref(fn);
  g_object_unref(context);
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                                GVariant* data) {
  if (data && g_variant_is_of_type(data, G_VARIANT_TYPE_VARDICT)) {
    const char* name = nullptr;
    if (g_variant_lookup(data, ipc::kInitNativeName, "&s", &name) && name && *name) g_native_name = name;
    if (GVariant* ids = g_variant_lookup_value(data, ipc::kInitOutsidePages, G_VARIANT_TYPE("at"))) {
      read_outside_pages(ids);
      g_variant_unref(ids);
    }
    if (GVariant* list = g_variant_lookup_value(data, ipc::kInitNotificationDecisions, G_VARIANT_TYPE("a{sb}"))) {
      read_notification_decisions(list);
      g_variant_unref(list);
    }
  }
  g_probe_world = webkit_script_world_new();
  g_signal_connect(extension, "user-message-received", G_CALLBACK(on_extension_message), nullptr);
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                   nullptr);
}
