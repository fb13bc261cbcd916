// Placeholder until the StatusNotifierItem tray lands.
#include "tray.hpp"

namespace shell::gtk {

namespace {
class PlaceholderTray final : public TrayIcon {
 public:
  explicit PlaceholderTray(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }

 private:
  std::string id_;
};
}  // namespace

Result<std::shared_ptr<TrayIcon>> create_tray(const AppHandle&, TrayBuilder builder) {
  return std::make_shared<PlaceholderTray>(builder.id);
}

}  // namespace shell::gtk
