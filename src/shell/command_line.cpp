#include "shell/command_line.h"

#include <string_view>

#include "shell/app_settings.h"

namespace quorvel {

std::string VersionText() {
  return "Quorvel " + std::to_string(QUORVEL_VERSION_MAJOR) + "." +
         std::to_string(QUORVEL_VERSION_MINOR) + "." + std::to_string(QUORVEL_VERSION_PATCH) + "\n";
}

std::string UsageText(const std::string& settings_file) {
  return "Usage: quorvel [--help | --version]\n"
         "\n"
         "Looks after one SQL Server 7.0/2000 instance: attach, detach, back up and restore\n"
         "databases, see who uses one, create and list logins. The start values come from\n"
         "  " +
         settings_file +
         "\n"
         "and no other argument is read.\n"
         "\n"
         "  --help     show this text and exit\n"
         "  --version  show the version and exit\n";
}

std::optional<std::string> CommandLineAnswer(int argc, const char* const argv[]) {
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") break;
    if (argument == "--help" || argument == "-h") {
      return UsageText(SettingsFilePath().toStdString());
    }
    if (argument == "--version") return VersionText();
  }
  return std::nullopt;
}

}  // namespace quorvel
