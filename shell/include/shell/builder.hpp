#pragma once
// Building the application: plugins, the command handler, managed state, the set-up hook.
#include <memory>
#include <string>
#include <typeindex>
#include <vector>

#include "shell/app.hpp"
#include "shell/plugin.hpp"

namespace shell {

class Builder {
 public:
  Builder();
  Builder& add_plugin(std::unique_ptr<Plugin> plugin);
  Builder& invoke_handler(InvokeHandler handler);
  template <class T>
  Builder& manage_state(std::shared_ptr<T> value) {
    return manage_by_type(std::type_index(typeid(T)), std::static_pointer_cast<void>(std::move(value)));
  }
  Builder& setup(SetupHook hook);
  Builder& args(std::vector<std::string> argv);

  // Builds the application on `backend` and initializes the plugins in registration
  // order. The builder is spent afterwards.
  Result<AppHandle> build(AppContext context, std::shared_ptr<Backend> backend);
  // build, then run_app.
  Result<int> run(AppContext context, std::shared_ptr<Backend> backend);

 private:
  Builder& manage_by_type(std::type_index type, std::shared_ptr<void> value);
  struct Parts;
  std::shared_ptr<Parts> parts_;
};

}  // namespace shell
