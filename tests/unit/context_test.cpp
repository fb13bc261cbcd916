/*
 * Checks the application context the client builds from its compiled-in settings: the single main
 * window and package identity, the window icon, the JSON form of the configuration read by JSON
 * pointer, and the embedded start page held in the asset table. Each test builds a fresh context,
 * so no state passes between tests. The last two tests cover the thread helper: a spawned thread
 * gets the stack size it asked for, and a thread that ends abnormally shows up as a failed join.
 */
#include <gtest/gtest.h>

#include <string>

#include "lumoria/context.hpp"
#include "lumoria/settings.hpp"
#include "shell/platform.hpp"
#include "shell/thread.hpp"
#include "lumoria/version.hpp"

namespace {

// Builds a context from an empty AppContext and a fresh copy of the compiled-in asset table, so
// each test starts from the same state.
shell::AppContext built() {
  shell::AssetTable assets = lumoria::settings::asset_table();
  return lumoria::context_thread_main(shell::AppContext{}, assets);
}

std::string start_page(const shell::AppContext& ctx, std::string_view key) {
  auto bytes = ctx.asset_ops->get(ctx.assets, key);
  return bytes ? std::string(bytes->begin(), bytes->end()) : std::string("<none>");
}

TEST(Context, HoldsOneMainWindowWithItsSettings) {
  auto ctx = built();
  ASSERT_EQ(ctx.config.app.windows.size(), 1u);
  const auto& w = ctx.config.app.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_FALSE(w.create);
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Lumoria");
  EXPECT_EQ(w.width, 1320.0);
  EXPECT_EQ(w.height, 860.0);
  EXPECT_EQ(w.min_width, 960.0);
  EXPECT_EQ(w.min_height, 640.0);
  EXPECT_TRUE(w.center);
  EXPECT_FALSE(w.drag_drop_enabled);
  EXPECT_FALSE(w.incognito);
  EXPECT_EQ(ctx.config.identifier, "com.lumoria.desktop");
  EXPECT_EQ(ctx.config.version, std::string(lumoria::kVersion));
  EXPECT_EQ(ctx.package.name, "Lumoria Desktop");
  EXPECT_EQ(ctx.package.version.to_string(), lumoria::kVersion);
  EXPECT_EQ(ctx.package.short_name, "lumoria_desktop");
}

TEST(Context, IconsAreTheCompiledInWindowIconOnly) {
  auto ctx = built();
  EXPECT_FALSE(ctx.app_icon.has_value());
  EXPECT_FALSE(ctx.tray_icon.has_value());
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_EQ(ctx.default_window_icon->height, 32u);
  // Every partly transparent pixel is black; the corners are transparent.
  const unsigned char* px = ctx.default_window_icon->rgba;
  // Walks all 1024 pixels of the 32 by 32 RGBA buffer, four bytes each with alpha at offset 3;
  // only alpha strictly between 0 and 255 is checked, so fully opaque pixels may have any colour.
  for (int i = 0; i < 32 * 32; ++i) {
    const unsigned char* p = px + 4 * i;
    if (p[3] > 0 && p[3] < 255) {
      EXPECT_EQ(p[0] | p[1] | p[2], 0) << "pixel " << i;
    }
  }
  // px[3] is the alpha byte of pixel 0, the top-left corner, and only that corner is checked.
  EXPECT_EQ(px[3], 0);
}

TEST(Context, JsonFormGivesTheUpdaterSettingsByPointer) {
  auto ctx = built();
  auto json = shell::config_to_json(ctx.config);
  ASSERT_TRUE(json);
  // json_pointer gives null for a path that is absent; the assertion guards the dereference below.
  const shell::Json* pubkey = shell::json_pointer(*json, "/plugins/updater/pubkey");
  ASSERT_NE(pubkey, nullptr);
  EXPECT_TRUE(pubkey->is_string());
  EXPECT_EQ(*pubkey, std::string(lumoria::settings::updater_pubkey()));
  const shell::Json* endpoints = shell::json_pointer(*json, "/plugins/updater/endpoints");
  ASSERT_NE(endpoints, nullptr);
  ASSERT_TRUE(endpoints->is_array());
  ASSERT_EQ(endpoints->size(), 1u);
  std::string ep = (*endpoints)[0].get<std::string>();
  // Only the end of the endpoint is fixed: the {{...}} placeholders stay literal in the
  // configuration, and the host before them is not checked.
  std::string tail = "/desktop/{{target}}/{{arch}}/{{current_version}}";
  ASSERT_GE(ep.size(), tail.size());
  EXPECT_EQ(ep.substr(ep.size() - tail.size()), tail);
  EXPECT_EQ(*shell::json_pointer(*json, "/plugins/updater/windows/installMode"), "passive");
  EXPECT_EQ(*shell::json_pointer(*json, "/plugins/deep-link/desktop/schemes"), shell::Json::array({"lumoria"}));
  EXPECT_EQ(*shell::json_pointer(*json, "/version"), lumoria::kVersion);
  EXPECT_EQ(*shell::json_pointer(*json, "/app/windows/0/label"), "main");
  // An unset mainBinaryName must be absent from the JSON form, which json_pointer shows as null.
  EXPECT_EQ(shell::json_pointer(*json, "/mainBinaryName"), nullptr);
}

TEST(Context, StartPageIsFoundByItsExactKeyOnly) {
  auto ctx = built();
  std::string page = start_page(ctx, "/index.html");
  EXPECT_EQ(page.rfind("<!doctype html>\n", 0), 0u);
  EXPECT_EQ(page.substr(page.size() - 8), "</html>\n");
  // The page is checked by shape only: it starts with the doctype, ends with the closing tag and a
  // newline, has exactly 16 line feeds and no carriage return.
  EXPECT_EQ(std::count(page.begin(), page.end(), '\n'), 16);
  EXPECT_EQ(page.find('\r'), std::string::npos);
  // Lookup is by the exact stored key: the form without a leading slash, the bare root, a near
  // spelling and the empty key all find nothing.
  for (const char* key : {"index.html", "/", "/index.htm", ""}) EXPECT_EQ(start_page(ctx, key), "<none>") << key;
  EXPECT_TRUE(ctx.asset_ops->csp_hashes(ctx.assets, "/index.html").empty());
}

TEST(Context, StartPageNamesHomeUrlFourTimesAndNoOtherAddress) {
  auto ctx = built();
  std::string page = start_page(ctx, "/index.html");
  std::string home(lumoria::settings::home_url());
  size_t count = 0;
  // Each search starts one byte past the last hit, so overlapping occurrences would also be
  // counted.
  for (size_t at = page.find(home); at != std::string::npos; at = page.find(home, at + 1)) ++count;
  EXPECT_EQ(count, 4u);
  std::string rest = page;
  // After every occurrence of the home URL is erased, any "://" still present would be a second
  // absolute address in the page.
  for (size_t at; (at = rest.find(home)) != std::string::npos;) rest.erase(at, home.size());
  EXPECT_EQ(rest.find("://"), std::string::npos);
  EXPECT_NE(page.find("<script>window.location.replace(\"" + home + "\");</script>"), std::string::npos);
}

TEST(Context, IterationYieldsTheCompressedStream) {
  auto ctx = built();
  int n = 0;
  // The callback gets the stored bytes, which must differ from the text that get returns, so get
  // decodes while iterate hands out the stored form.
  ctx.asset_ops->iterate(ctx.assets, [&](std::string_view key, std::span<const unsigned char> bytes) {
    ++n;
    EXPECT_EQ(key, "/index.html");
    EXPECT_NE(std::string(bytes.begin(), bytes.end()), start_page(ctx, "/index.html"));
  });
  EXPECT_EQ(n, 1);
}

TEST(Context, CopiedAssetTableOutlivesTheCallersRecord) {
  shell::AppContext ctx;
  {
    shell::AssetTable assets = lumoria::settings::asset_table();
    // The caller's table goes out of scope at the end of this block; the page must still be found
    // afterwards, so the context keeps its own copy.
    lumoria::create_context(ctx, assets);
  }
  EXPECT_NE(start_page(ctx, "/index.html"), "<none>");
}

// 8 MiB; the thread must report exactly this size, not a rounded or default one.
TEST(ContextThread, RunsWithExactlyTheRequestedStack) {
  constexpr std::size_t k8MiB = 8u * 1024 * 1024;
  std::optional<std::size_t> seen;
  auto t = shell::Thread::spawn("stack-probe", k8MiB, [&] { seen = shell::current_thread_stack_size(); });
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->join());
  EXPECT_EQ(seen, k8MiB);
}

TEST(ContextThread, AnAbnormalEndIsAFailedJoin) {
  bool after = false;
  auto t = shell::Thread::spawn("abnormal", 1u << 20, [&] {
    // This call must not return: after stays false and join reports the end as a failure.
    shell::end_thread_abnormally("test: ending on purpose");
    after = true;
  });
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->join());
  EXPECT_FALSE(after);
}

}  // namespace
