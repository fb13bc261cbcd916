// The page bridge's scripts as the core writes them: every placeholder of the bridge
// filled in (its names, its key, the call's bounds), and each event of a run reaching
// the bridge as the JSON it was emitted as.
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "shell/bridge.hpp"
#include "shell/bridge_script.hpp"
#include "shell/call_bounds.hpp"
#include "shell/json.hpp"

namespace {

using shell::OrderedJson;

TEST(BridgeScript, EveryPlaceholderIsFilledWithItsValueAsAString) {
  const std::string key = "key \"with\" quotes \\ and </script>";
  const std::string script = shell::bridge_script(key);
  std::smatch left;
  // (__LUMORIA_BRIDGE__ is the page object's own name, in the script's comments.)
  EXPECT_FALSE(std::regex_search(script, left, std::regex("__LUMORIA_(?!BRIDGE__)[A-Z_]+__"))) << left.str();
  for (const std::string& value : {std::string(shell::kNativeCallName), std::string(shell::kBridgeObject), key,
                                   std::string(shell::kCallTooLarge)}) {
    SCOPED_TRACE(value);
    EXPECT_NE(script.find(shell::to_json_text(shell::Json(value))), std::string::npos);
  }
  // The call's bounds, as numbers.
  EXPECT_NE(script.find("MAX_NAME = " + std::to_string(shell::kMaxCommandName) + ";"), std::string::npos);
  EXPECT_NE(script.find("MAX_CALL = " + std::to_string(shell::kMaxCallBytes) + ";"), std::string::npos);
}

// The one string the delivery script hands the bridge, read as the page's engine reads a
// JSON string literal.
std::optional<std::string> delivered_text(const std::string& script) {
  const std::string call = "\")d(";
  const std::string end = ");})();";
  const auto at = script.find(call);
  if (at == std::string::npos || !script.ends_with(end)) return std::nullopt;
  const auto first = at + call.size();
  auto literal = shell::parse_json(std::string_view(script).substr(first, script.size() - end.size() - first));
  if (!literal || !literal->is_string()) return std::nullopt;
  return literal->get<std::string>();
}

TEST(EventDispatchScript, EachPayloadReachesTheBridgeAsEmittedInOneRunInOrder) {
  struct Case {
    const char* payload;
    const char* seen;  // the JSON the listener gets; null: left out of the run
  };
  const char* const kStrings = R"({"z":1,"a":"\u2028 )" "\u2028\u2029" R"( \"q\" ' \\ \n \u0000 \ud83d\ude00"})";
  const Case cases[] = {
      {kStrings, kStrings},
      {R"("</script><script>alert(1)</script>")", R"("</script><script>alert(1)</script>")"},
      {" [1, 2.5e3, -0, true, null] \n", "[1,2.5e3,-0,true,null]"},
      {R"({"__proto__":{"p":1},"b":[{}]})", R"({"__proto__":{"p":1},"b":[{}]})"},
      {"not json", "null"},
      {R"({"a":1)", "null"},
      {"", "null"},
      {"\"\xFF\"", "null"},  // not UTF-8
      {"\xEF\xBB\xBF{}", nullptr},
  };
  std::vector<shell::PageEvent> events;
  for (std::size_t i = 0; i < std::size(cases); ++i)
    events.push_back({"main", 4294967295u - i, {"updater://status-" + std::to_string(i), cases[i].payload}});

  const std::string script = shell::event_dispatch_script(events);
  const auto text = delivered_text(script);
  ASSERT_TRUE(text) << script;
  const OrderedJson run = OrderedJson::parse(*text, nullptr, false);
  ASSERT_TRUE(run.is_array()) << *text;

  std::size_t at = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].payload);
    if (cases[i].seen == nullptr) continue;
    ASSERT_LT(at, run.size());
    const OrderedJson& e = run[at++];
    // Ordered: the keys in the order they were written.
    EXPECT_EQ(e, OrderedJson::array({events[i].handler_id, events[i].event.name, OrderedJson::parse(cases[i].seen)}));
  }
  EXPECT_EQ(at, run.size());
}

}  // namespace
