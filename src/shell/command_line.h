#pragma once

// The only arguments the program answers: --help and --version print a text and end the
// program before any window (or display connection) exists. Every other argument is ignored.

#include <optional>
#include <string>

namespace quorvel {

// "Quorvel 1.0.1" and a line break.
std::string VersionText();
// A short usage that names the settings file the program reads.
std::string UsageText(const std::string& settings_file);

// The text to print when the arguments ask for help or the version (the first such argument
// counts; nothing after "--" does), or nothing when the program should start as usual.
std::optional<std::string> CommandLineAnswer(int argc, const char* const argv[]);

}  // namespace quorvel
