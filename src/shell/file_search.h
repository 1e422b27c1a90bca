#pragma once

#include <QString>

namespace quorvel {

// The existence test of the settings file and of the Base page: the path, taken as a search
// pattern (* and ? match as in a first-file search), finds at least one entry that is an
// ordinary file: not a folder, not hidden (a name starting with a dot), not a system file
// (anything that is not a regular file, such as a device or socket). Read-only files count.
// As in a first-file search, only the last component of the path may hold wildcards; the
// folders before it are taken literally. An empty path finds nothing.
bool FileExists(const QString& path);

// The same test for one path taken literally (no wildcards).
bool OrdinaryFileExists(const QString& path);

// Whether the name matches the pattern: '*' any run of characters, '?' exactly one, letter
// case significant as in the file system; "*.*" matches every name.
bool MatchesSearchPattern(const QString& name, const QString& pattern);

}  // namespace quorvel
