#pragma once
// The web-process side of an answer made of bytes (ipc::kReplyBytes, protocol.hpp).
#include <webkit2/webkit-web-extension.h>

namespace shell::gtk {

// The object `reply` describes, made in `context`, the calling document's: its members
// in order, own data properties (writable, enumerable, configurable) as JSON.parse makes
// them. The strings are made in `probe`, a context of the same document in a world of our
// own, whose built-ins the page cannot replace. Nothing when the reply is not one the
// protocol allows (its file unsealed, of another size, too large; its members past their
// bounds): the caller rejects the call.
JSCValue* bytes_reply_object(WebKitUserMessage* reply, JSCContext* context, JSCContext* probe);

}  // namespace shell::gtk
