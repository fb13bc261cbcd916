#pragma once
// A plugin: a named module of page commands and page scripts.
#include <string>
#include <string_view>
#include <vector>

#include "shell/page_call.hpp"
#include "shell/result.hpp"

namespace shell {

class AppHandle;

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Runs while the application is built, in registration order, before the loop.
  virtual Status initialize(const AppHandle&) { return {}; }
  // Scripts the plugin puts into every page, after the bridge script.
  virtual std::vector<std::string> page_scripts() const { return {}; }
  // A page command addressed to this plugin; false when it has no such command.
  virtual bool handle(const std::string& command, InvokeCall& call) {
    (void)command;
    (void)call;
    return false;
  }
  // The main frame of window `window_label` has a new document: what the plugin kept for
  // the documents there before ends.
  virtual void document_committed(std::string_view window_label) { (void)window_label; }
};

}  // namespace shell
