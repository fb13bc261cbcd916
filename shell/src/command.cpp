/*
 * Describes a JSON value in words for error messages, and reads a required string argument from a
 * page call. A failure names both the key and the command.
 */
#include "shell/command.hpp"

#include <charconv>
#include <system_error>

namespace shell {

namespace {

// Shortest text that reads back as the same double, never in exponent form, and with
// a decimal point even for whole numbers ("2.0"), so a float never looks like an integer.
std::string float_text(double v) {
  // A double near 1e308 takes over 300 digits in fixed notation.
  char buf[400];  // enough for any double in fixed notation
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  std::string s(buf, end);
  // "2" becomes "2.0". "inf", "-inf" and "nan" hold an 'n', so nothing is added to them.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";  // "inf"/"nan" stay as they are
  return s;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why) {
  std::string s = "invalid args `";
  s.append(key).append("` for command `").append(command).append("`: ").append(why);
  return s;
}

}  // namespace

std::string json_value_kind(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned:
      // Unsigned values are read as unsigned, so a number above the int64 range prints as it is.
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Json::value_t::number_float:
      return "floating point `" + float_text(v.get<double>()) + "`";
    case Json::value_t::string:
      return "string " + to_json_text(v);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  // Only a discarded value reaches this line.
  return "unit value";
}

Result<std::string> command_string_arg(const InvokeCall& call, std::string_view key) {
  const Json* payload = std::get_if<Json>(&call.payload);
  // A call that carried raw bytes has no keys to read.
  if (!payload) {
    return fail(invalid_args(key, call.command,
                             "command " + call.command + " expected a value for key " + std::string(key) +
                                 " but the IPC call used a bytes payload"));
  }
  auto missing = [&] {
    return fail(invalid_args(key, call.command, "command " + call.command + " missing required key " + std::string(key)));
  };
  // A payload that is not an object is reported as a missing key, not as a wrong type.
  if (!payload->is_object()) return missing();
  auto it = payload->find(key);
  if (it == payload->end()) return missing();
  if (!it->is_string()) {
    return fail(invalid_args(key, call.command, "invalid type: " + json_value_kind(*it) + ", expected a string"));
  }
  return it->get<std::string>();
}

}  // namespace shell
