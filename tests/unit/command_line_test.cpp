#include "shell/command_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "shell/app_settings.h"

namespace quorvel {
namespace {

std::optional<std::string> AnswerFor(std::vector<const char*> arguments) {
  arguments.insert(arguments.begin(), "quorvel");
  return CommandLineAnswer(static_cast<int>(arguments.size()), arguments.data());
}

TEST(CommandLineTest, OnlyHelpAndVersionAreAnswered) {
  SetProgramFolderForTest("/usr/lib/quorvel");
  const std::string usage = UsageText("/usr/lib/quorvel/Quorvel.ini");
  struct Case {
    std::vector<const char*> arguments;
    std::optional<std::string> answer;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--version"}, "Quorvel 1.0.1\n"},
      {{"--help"}, usage},
      {{"-h"}, usage},
      // Anything else is ignored, as the program reads no command line.
      {{"--verbose", "-platform", "xcb", "file.ini"}, std::nullopt},
      {{"-version"}, std::nullopt},
      {{"--Version"}, std::nullopt},
      {{"--version=1"}, std::nullopt},
      // The first request counts, after any ignored argument; nothing after "--".
      {{"x", "--version", "--help"}, "Quorvel 1.0.1\n"},
      {{"--help", "--version"}, usage},
      {{"--", "--version"}, std::nullopt},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const char* argument : c.arguments) trace += std::string(argument) + " ";
    SCOPED_TRACE(trace);
    EXPECT_EQ(AnswerFor(c.arguments), c.answer);
  }
  SetProgramFolderForTest(QString());
}

TEST(CommandLineTest, UsageNamesTheSettingsFileAndBothOptions) {
  const std::string usage = UsageText("/usr/lib/quorvel/Quorvel.ini");
  EXPECT_EQ(usage.rfind("Usage: quorvel [--help | --version]\n", 0), 0u);
  EXPECT_NE(usage.find("/usr/lib/quorvel/Quorvel.ini"), std::string::npos);
  EXPECT_NE(usage.find("--help "), std::string::npos);
  EXPECT_NE(usage.find("--version "), std::string::npos);
}

}  // namespace
}  // namespace quorvel
