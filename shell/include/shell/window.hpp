#pragma once
// A shell window: what callers may ask of it, and what it is built from.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/config.hpp"
#include "shell/result.hpp"
#include "shell/url.hpp"
#include "shell/page_call.hpp"

namespace shell {

class AppCore;
class AppHandle;

class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Each request answers whether it was handed to the window. Made on the event-loop
  // thread, a request is carried out at once; from elsewhere it is posted in order.
  virtual Status show() = 0;
  virtual Status focus() = 0;
  virtual Status eval_script(std::string script) = 0;  // main frame
  // A script of the engine's own for the page bridge (a run of events), run in that
  // document only: where the frame has another document by now, or is gone, it is not
  // run, and the backend tells the engine so (frame_document_ended, shell/engine.hpp).
  virtual Status eval_bridge_script(const DocumentRef& document, std::string script) = 0;
  virtual Status navigate(const Url& url) = 0;
  virtual Status close() = 0;
  // Every kind of website data of the profile, and the user's answers to the sites'
  // permission questions.
  Status clear_browsing_data();

 protected:
  // The engine's own website data.
  virtual Status clear_website_data() = 0;

 private:
  friend class AppHandle;
  std::weak_ptr<AppCore> core_;  // set when the application takes the window
};

struct WindowFeatures {
  std::optional<double> width, height;
};

enum class NewWindowResponse { Allow, Deny };

struct WindowBuilder {
  WindowEntry entry;
  std::optional<std::string> user_agent;
  std::vector<std::string> init_scripts;  // document start, top frame, after the shell's own scripts
  std::function<bool(const std::string& url)> on_navigation;
  std::function<NewWindowResponse(const std::string& url, const WindowFeatures&)> on_new_window;
  std::optional<Image> icon;  // none: the application's icon (AppHandle::app_icon)
  // False for a start page that only sends the window on: the page scripts are for the
  // pages it leads to, and its document is on the way of every start. The engine names
  // the page by its path: every document there goes without them, whatever its query.
  bool scripts_on_start_page = true;
  // Hosts the window's first pages come from: their names are looked up while the web
  // process starts.
  std::vector<std::string> prefetch_hosts;
};

// A builder carrying every setting of a configured window entry; the window shows the
// application's icon.
Result<WindowBuilder> window_builder_from_config(const AppHandle& app, const WindowEntry& entry);

}  // namespace shell
