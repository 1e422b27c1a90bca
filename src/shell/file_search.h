#pragma once

#include <QString>

namespace quorvel {

// The existence test of the settings file and of the Base page: the path, taken as a search
// pattern (* and ? match as in a first-file search), finds at least one entry that is an
// ordinary file: not a folder, not hidden (a name starting with a dot), not a system file
// (anything that is not a regular file, such as a device or socket). Read-only files count.
bool FileExists(const QString& path);

}  // namespace quorvel
