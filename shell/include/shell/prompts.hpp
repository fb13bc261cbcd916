#pragma once
// What a page may have the shell ask its user: a message box, a site permission.
#include <string>
#include <vector>

namespace shell {

struct MessageDialog {
  enum class Kind { Info, Warning, Error };
  enum class Buttons { Ok, OkCancel, YesNo };
  std::string window_label;  // modal over this window when it exists
  std::string title;
  std::string message;
  Kind kind = Kind::Info;
  Buttons buttons = Buttons::Ok;
  // Enter answers OK or Yes, as a browser's confirm does; false where a page asks for
  // something the user did not ask for, and a key pressed in the page must not grant it.
  bool enter_answers_yes = true;
};

struct SitePermissionRequest {
  std::string window_label;        // the dialog is modal over this window
  std::string origin;              // named in the question and the key of the stored answer
  std::vector<std::string> kinds;  // "notifications", "microphone", "camera", ... asked together
  std::string question;            // the question's text, as the store words it
};

}  // namespace shell
