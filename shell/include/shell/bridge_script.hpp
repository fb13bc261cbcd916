#pragma once
// The page bridge's scripts, the same on every backend: the bridge itself
// (shell/scripts/bridge.js), run before a shell page's own scripts, and the call that
// hands it a run of events.
#include <cstdint>
#include <span>
#include <string>

#include "shell/app.hpp"
#include "shell/native_call.hpp"
#include "shell/page_call.hpp"

namespace shell {

// An event on its way to one page listener, in the document that listened.
struct PageEvent {
  std::string window_label;
  std::uint64_t handler_id = 0;
  Event event;
  DocumentRef document;
};

// The bridge script for a page of a shell window, its calls carrying `invoke_key`.
std::string bridge_script(const std::string& invoke_key);

// The page call that delivers events, in order, each to the bridge callback of its
// handler id. A listener that throws does not keep the next events from their listeners.
std::string event_dispatch_script(std::span<const PageEvent> events);

}  // namespace shell
