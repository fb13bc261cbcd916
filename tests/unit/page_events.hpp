#pragma once
// The events the fake's windows were handed for their pages: what the engine's dispatch
// scripts carried, read back after the posted work has run.
#include <string>
#include <vector>

#include "shell/fake.hpp"
#include "shell/json.hpp"

namespace page_events_test {

struct Delivered {
  std::string window_label;
  std::uint64_t handler_id = 0;
  shell::Event event;
  shell::DocumentRef document;  // where the script was to run
};

// Runs what is posted (on the calling thread, as the loop would), then reads each
// window's dispatch scripts in order.
inline std::vector<Delivered> delivered(shell::fake::FakeBackend& backend) {
  backend.drain();
  std::vector<Delivered> out;
  for (const auto& window : backend.windows()) {
    for (const auto& [document, request] : window->bridge_scripts()) {
      // (function(){...;if(typeof d==="function")d("<the run as a JSON text>");})();
      const std::string open = "d(\"", close = ");})();";
      auto a = request.rfind(open);
      if (a == std::string::npos || !request.ends_with(close)) continue;
      auto literal = shell::parse_json(std::string_view(request).substr(a + 2, request.size() - close.size() - a - 2));
      if (!literal || !literal->is_string()) continue;
      auto run = shell::parse_json(literal->get<std::string>());
      if (!run || !run->is_array()) continue;
      for (const auto& e : *run)
        out.push_back(Delivered{window->label(), e.at(0).get<std::uint64_t>(),
                                shell::Event{e.at(1).get<std::string>(), shell::to_json_text(e.at(2))}, document});
    }
  }
  return out;
}

}  // namespace page_events_test
