#pragma once

// The save-file dialog behind the Base page's "..." buttons: the pure parts (file-type list,
// cleaning of the values and of the answer) and the call through the user-interface services.

#include <QList>
#include <QPair>
#include <QString>

namespace quorvel {

// The most characters of path the dialog's file buffer holds.
inline constexpr int kSaveFileMaxPath = 254;

// Description NUL pattern NUL for type 1 and for each later type whose pattern is not empty
// (its description is not looked at), then one more NUL.
QString BuildFileTypeList(const QString& description1, const QString& pattern1,
                          const QString& description2, const QString& pattern2,
                          const QString& description3, const QString& pattern3,
                          const QString& description4, const QString& pattern4,
                          const QString& description5, const QString& pattern5);
// The (description, pattern) pairs that such a list holds, in order.
QList<QPair<QString, QString>> ParseFileTypeList(const QString& list);

// The folder the dialog opens in, as an absolute path: the trimmed initial folder when it is an
// existing folder, the folder of the file it names when that folder exists (the callers pass a
// path box's text), otherwise the current folder.
QString ResolveStartFolder(const QString& initial_folder);

// What the dialog's answer becomes: the text up to its first NUL, blanks trimmed; empty when
// that path is longer than the file buffer holds (the dialog fails then).
QString CleanChosenPath(const QString& answer);

// Shows the save-file dialog and returns the chosen path, trimmed, or empty text on cancel or
// failure. Lets the waiting events run once before it returns.
QString ShowSaveFileDialog(const QString& initial_file_name, const QString& initial_folder,
                           const QString& title, const QString& description1,
                           const QString& pattern1, const QString& description2 = {},
                           const QString& pattern2 = {}, const QString& description3 = {},
                           const QString& pattern3 = {}, const QString& description4 = {},
                           const QString& pattern4 = {}, const QString& description5 = {},
                           const QString& pattern5 = {});

}  // namespace quorvel
