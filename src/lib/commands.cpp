// The command router: the application's eight commands, their arguments, where they
// run, and how their results reach the page.
#include <exception>
#include <string_view>

#include "app_updater/updater.hpp"
#include "shell/runtime.hpp"
#include "lib/desktop.hpp"
#include "lib/home.hpp"
#include "lib/image_picker.hpp"
#include "lib/notification.hpp"
#include "shell/command.hpp"

namespace lumoria {

namespace {

using app_updater::UpdaterStore;

// ---------------------------------------------------------------- answering

void answer(const shell::Responder& responder, const shell::Status& status) {
  if (status) {
    responder.resolve("null");
  } else {
    responder.reject_text(status.error());
  }
}

void answer(const shell::Responder& responder, const shell::Result<app_updater::UpdaterStatus>& status) {
  if (status) {
    responder.resolve(app_updater::serialize_updater_status(*status));
  } else {
    responder.reject_text(status.error());
  }
}

void answer(const shell::Responder& responder, shell::Result<std::string> json) {
  if (json) {
    responder.resolve(std::move(*json));
  } else {
    responder.reject_text(json.error());
  }
}

std::shared_ptr<UpdaterStore> store_arg(const shell::AppHandle& app) { return app.state<UpdaterStore>(); }
// The shell's text for a command argument whose managed state was never registered.
std::string state_not_managed(std::string_view command) {
  return "state not managed for field `store` on command `" + std::string(command) +
         "`. You must call `.manage()` before using this command";
}

bool is_task_command(std::string_view name) {
  return name == "pick_ad_image" || name == "show_native_notification" || name == "updater_check" ||
         name == "updater_download" || name == "updater_install_relaunch";
}

// One task command, on a worker of the shared run time. Arguments are taken in order;
// the first one that fails answers the call and nothing else runs.
shell::Task<void> run_task_command(shell::InvokeCall call) {
  const shell::Responder responder = call.responder;
  try {
    shell::AppHandle app = shell::command_app_arg(call);
    const std::string& name = call.command;
    // Each awaited task is named first: GCC 12 mishandles some temporaries inside a
    // co_await operand.
    if (name == "pick_ad_image") {
      auto picking = pick_ad_image(app);
      auto picked = co_await std::move(picking);
      if (!picked) {
        responder.reject_text(picked.error());
      } else if (!*picked) {
        responder.resolve("null");
      } else if (auto* bytes = std::get_if<shell::BytesAnswer>(&**picked)) {
        responder.resolve_bytes(std::move(*bytes));
      } else {
        responder.resolve(std::move(std::get<std::string>(**picked)));
      }
    } else if (name == "show_native_notification") {
      auto title = shell::command_string_arg(call, "title");
      if (!title) {
        responder.reject_text(title.error());
        co_return;
      }
      auto body = shell::command_string_arg(call, "body");
      if (!body) {
        responder.reject_text(body.error());
        co_return;
      }
      answer(responder, show_native_notification(app, *title, *body));
    } else if (name == "updater_check") {
      auto checking = app_updater::updater_check(app);
      auto checked = co_await std::move(checking);
      answer(responder, checked);
    } else if (name == "updater_download") {
      auto downloading = app_updater::updater_download(app);
      auto started = co_await std::move(downloading);
      answer(responder, std::move(started));
    } else if (name == "updater_install_relaunch") {
      auto store = store_arg(app);
      if (!store) {
        responder.reject_text(state_not_managed(name));
        co_return;
      }
      // On success the program restarts and the call stays unanswered.
      auto installing = app_updater::updater_install_relaunch(app, std::move(store));
      auto status = co_await std::move(installing);
      if (!status) responder.reject_text(status.error());
    }
  } catch (const std::exception& e) {
    // A failed task must still answer, or the page's promise would hang.
    responder.reject_text(e.what());
  }
}

}  // namespace

bool invoke_handler(shell::InvokeCall& call) {
  const std::string& name = call.command;
  if (name == "open_lumoria_home") {
    answer(call.responder, open_lumoria_home(shell::command_app_arg(call)));
    return true;
  }
  if (name == "reset_site_permissions") {
    answer(call.responder, reset_site_permissions(shell::command_app_arg(call)));
    return true;
  }
  if (name == "updater_get_status") {
    shell::AppHandle app = shell::command_app_arg(call);
    auto store = store_arg(app);
    if (!store) {
      call.responder.reject_text(state_not_managed(call.command));
      return true;
    }
    call.responder.resolve(app_updater::serialize_updater_status(app_updater::updater_get_status(app, *store)));
    return true;
  }
  if (is_task_command(name)) {
    shell::AppHandle app = shell::command_app_arg(call);
    app.runtime().spawn(run_task_command(std::move(call)));
    return true;
  }
  return false;
}

}  // namespace lumoria
