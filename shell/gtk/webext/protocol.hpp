#pragma once
// What the UI process and the web-process extension say to each other about page calls.
#include <cstddef>

#include "shell/native_call.hpp"

namespace shell::gtk::ipc {

// Initialization data of the extension: a{sv} with the name under which the native
// call function is put on each window until the shell's bridge script takes it.
inline constexpr const char* kInitNativeName = "native-name";
inline constexpr const char* kNativeName = kNativeCallName;  // the name the core's bridge script takes
// The page ids (at) of web views outside the shell (windows a page opened): their frames
// get no native function. A list of exclusions, not of shell pages: a view's page id
// changes when the engine moves it to a new web process (a cross-site navigation, an
// opener policy), and the new process may load its first document before it hears the
// new id; a shell page must never miss its bridge in that window.
inline constexpr const char* kInitOutsidePages = "outside-pages";

// UI to every web process when the pages outside the shell change: (at) the page ids.
inline constexpr const char* kOutsidePagesMessage = "lumoria-shell.outside-pages";

// The stored notification decisions, a{sb}: origin (serialized as `self.origin` says it)
// to allowed. Each new document is given its own origin's state only, under
// kNotificationStateName, before any script of it runs: the page's `Notification.permission`
// is then right from its first script, with no round trip, and no other origin's decision
// ever reaches a page.
inline constexpr const char* kInitNotificationDecisions = "notification-decisions";
// UI to every web process whenever the stored decisions change (an answer, a reset): a{sb}
// as above, the whole list.
inline constexpr const char* kNotificationDecisionsMessage = "lumoria-shell.notification-decisions";
// The window property that holds "granted", "denied" or "default" until the notification
// script takes it (configurable, so that it can).
inline constexpr const char* kNotificationStateName = "__lumoria_shell_notification_state__";

// A page call, web process to UI: (command, JSON args, byte args, args are bytes,
// invoke key, the calling document's URL, its frame is the main frame, the serialization
// of the calling document's security origin: "null" when it is opaque, the frame's id,
// the document's id). Both facts are the document's own, never the frame's URI, which
// names where a pending navigation goes. The ids are the web process's own: the frame's
// engine id, and a number the extension gives each document of a frame (never 0).
inline constexpr const char* kInvokeMessage = "lumoria-shell.invoke";
inline constexpr const char* kInvokeFormat = "(ssaybssbstt)";
// Web process to UI, (s) the new document's serialized security origin: the page's main
// frame has a new document, sent before any script of it runs and so before any of its calls (the same channel keeps the order,
// which the engine's own load signals in the UI process do not keep when a navigation
// moves the page to a new web process).
inline constexpr const char* kDocumentMessage = "lumoria-shell.document";
// Web process to UI, (tt) a frame's id and a document's id: that document of the frame
// is gone (the frame has another one, or is itself gone).
inline constexpr const char* kDocumentEndedMessage = "lumoria-shell.document-ended";
// UI to the page's web process, (tts) a frame's id, a document's id and a script of the
// page bridge (a run of events): run in that document, when it is still the frame's.
// The reply, (b), says whether it was; false: the document is gone.
inline constexpr const char* kDeliverMessage = "lumoria-shell.deliver";
inline constexpr const char* kDeliverFormat = "(tts)";
inline constexpr const char* kDeliverReply = "lumoria-shell.delivered";

// The answer, UI to web process: the JSON value (s), under the name that says how the
// call settled. A single string, not a tuple, so that a large answer (a picked image)
// goes into the message as the bytes it already is.
inline constexpr const char* kReplyFormat = "s";
inline constexpr const char* kReplyResolved = "lumoria-shell.resolved";
inline constexpr const char* kReplyRejected = "lumoria-shell.rejected";
// A success answer whose bulk is bytes (a picked image), UI to web process, under its own
// name: (a(ssb)ht) the object's members in order (key; text; whether the Base64 of the
// bytes follows the text), the index in the message's file list of an anonymous memory
// file sealed against growing, shrinking and writing (F_SEAL_WRITE, or F_SEAL_FUTURE_WRITE
// for a file never mapped writable), and the file's size. The bytes are
// not copied into the message, nor is a JSON text made or read: the web process reads the
// file and builds the object from it. It takes only a memory file with those seals, of
// the size said and at most kMaxReplyBytes, and at most kMaxReplyMembers members with
// keys and texts of at most kMaxReplyText bytes; anything else rejects the call as a
// reply it cannot read.
inline constexpr const char* kReplyBytes = "lumoria-shell.resolved-bytes";
inline constexpr const char* kReplyBytesFormat = "(a(ssb)ht)";
inline constexpr std::size_t kMaxReplyBytes = std::size_t(256) << 20;
inline constexpr std::size_t kMaxReplyMembers = 16;
inline constexpr std::size_t kMaxReplyText = std::size_t(64) << 10;

}  // namespace shell::gtk::ipc
