// The options the program answers before it starts, and what it leaves to the client.
#include <gtest/gtest.h>

#include "lib/command_line.hpp"
#include "lumoria/version.hpp"

namespace {

using lumoria::info_option;

TEST(CommandLine, HelpAndVersionAloneArePrintedAndEndTheProgram) {
  auto version = info_option({"lumoria-desktop", "--version"});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->exit_code, 0);
  EXPECT_EQ(version->text, "Lumoria Desktop " + std::string(lumoria::kVersion) + "\n");

  auto help = info_option({"lumoria-desktop", "--help"});
  ASSERT_TRUE(help);
  EXPECT_EQ(help->exit_code, 0);
  EXPECT_EQ(help->text.rfind("Usage: lumoria-desktop [LINK]\n", 0), 0u) << help->text;
  EXPECT_NE(help->text.find("--version"), std::string::npos);
}

TEST(CommandLine, EverythingElseIsLeftToTheClient) {
  const std::vector<std::vector<std::string>> cases = {
      {"lumoria-desktop"},
      {"lumoria-desktop", "lumoria://open/fr/rooms"},
      {"lumoria-desktop", "--help", "lumoria://open/fr/rooms"},  // a link among others is no deep link either
      {"lumoria-desktop", "lumoria://open/fr/rooms", "--version"},
      {"lumoria-desktop", "-h"},
      {"lumoria-desktop", "--HELP"},
      {"lumoria-desktop", "--version=1"},
  };
  for (const auto& argv : cases) EXPECT_FALSE(info_option(argv)) << ::testing::PrintToString(argv);
}

}  // namespace
