/*
 * Checks when an app counts as having its updater configured. Each case builds an app without the
 * plugin, from a context carrying the given updater settings, then reads updater_configured. The
 * cases show what it takes: the settings must be an object, pubkey a string holding some character
 * outside Unicode white space, and endpoints a non-empty array whose elements are not checked.
 */
#include <gtest/gtest.h>

#include "updater_test_app.hpp"

namespace {

using lumoria::app_updater::updater_configured;
using lumoria::test::context_with_updater;
using lumoria::test::make_app;
using shell::Json;

// A failed build records a test failure and reads as not configured, so a false case cannot pass
// just because the app failed to build.
bool configured_with(std::optional<Json> updater) {
  auto t = make_app(context_with_updater(std::move(updater)), /*with_plugin=*/false);
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return t && updater_configured((*t)->app);
}

Json settings(Json pubkey, Json endpoints) {
  Json j = Json::object();
  j["pubkey"] = std::move(pubkey);
  j["endpoints"] = std::move(endpoints);
  return j;
}

// A well-formed endpoint, so the key cases differ only in their key.
const Json kOneEndpoint = Json::array({"https://updates.example/desktop/{{target}}/{{arch}}/{{current_version}}"});

TEST(UpdaterEnableRule, BuiltInConfigurationIsDisabled) {
  auto t = make_app(lumoria::test::built_in_context(), false);
  ASSERT_TRUE(t) << t.error();
  EXPECT_FALSE(updater_configured((*t)->app));
}

TEST(UpdaterEnableRule, KeyCases) {
  const std::pair<Json, bool> cases[] = {
      {"", false},
      {" \t\n\r\v\f", false},
      {"\xC2\xA0", false},                  // U+00A0
      {"\xE3\x80\x80", false},              // U+3000
      {"\xC2\x85\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F", false},
      {"\xE2\x80\x8B", true},               // U+200B is not white space
      {"\xEF\xBB\xBF", true},               // U+FEFF neither
      {"k", true},
      {" \xE3\x80\x80k\xC2\xA0\n", true},
      {nullptr, false},
      {42, false},
      {true, false},
      {Json::array({"k"}), false},
      {Json{{"k", "v"}}, false},
  };
  for (const auto& [key, expected] : cases)
    EXPECT_EQ(configured_with(settings(key, kOneEndpoint)), expected) << key.dump();
}

TEST(UpdaterEnableRule, EndpointCases) {
  const std::pair<Json, bool> cases[] = {
      {kOneEndpoint, true},
      {Json::array({""}), true},  // elements are not looked at
      {Json::array({1, 2}), true},
      {Json::array(), false},
      {"https://updates.example/", false},
      {nullptr, false},
      {Json::object(), false},
  };
  for (const auto& [endpoints, expected] : cases)
    EXPECT_EQ(configured_with(settings("k", endpoints)), expected) << endpoints.dump();

  // Here endpoints is absent altogether, unlike the null case above.
  Json no_endpoints = Json{{"pubkey", "k"}};
  EXPECT_FALSE(configured_with(no_endpoints));
}

// Settings that are not an object count as unconfigured, even the string "k", which would pass as
// a key.
TEST(UpdaterEnableRule, UpdaterSettingsMissingOrNotAnObject) {
  EXPECT_FALSE(configured_with(std::nullopt));
  EXPECT_FALSE(configured_with(Json("k")));
  EXPECT_FALSE(configured_with(Json::array({"k"})));
  EXPECT_FALSE(configured_with(Json(nullptr)));
}

}  // namespace
