#pragma once
// Reading a page call's arguments. The failure texts are the ones pages see, so they
// stay word for word.
#include <string>
#include <string_view>

#include "shell/app.hpp"
#include "shell/json.hpp"
#include "shell/result.hpp"

namespace shell {

// The application handle of the calling webview; taking it cannot fail.
inline AppHandle command_app_arg(const InvokeCall& call) { return call.app(); }

// The payload's string under `key`, or the argument failure text:
// "invalid args `<key>` for command `<command>`: <why>".
Result<std::string> command_string_arg(const InvokeCall& call, std::string_view key);

// How an unexpected JSON value is named in those texts: "null", "boolean `true`",
// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string json_value_kind(const Json& value);

}  // namespace shell
