#pragma once

#include <QList>
#include <QPair>
#include <QString>

namespace quorvel {

// Description NUL pattern NUL for type 1 and for each later type whose pattern is not empty,
// then one more NUL.
QString BuildFileTypeList(const QString& description1, const QString& pattern1,
                          const QString& description2, const QString& pattern2,
                          const QString& description3, const QString& pattern3,
                          const QString& description4, const QString& pattern4,
                          const QString& description5, const QString& pattern5);
// The (description, pattern) pairs that such a list holds.
QList<QPair<QString, QString>> ParseFileTypeList(const QString& list);

// Shows the save-file dialog and returns the chosen path, trimmed, or empty text on cancel.
QString ShowSaveFileDialog(const QString& initial_file_name, const QString& initial_folder,
                           const QString& title, const QString& description1,
                           const QString& pattern1, const QString& description2 = {},
                           const QString& pattern2 = {}, const QString& description3 = {},
                           const QString& pattern3 = {}, const QString& description4 = {},
                           const QString& pattern4 = {}, const QString& description5 = {},
                           const QString& pattern5 = {});

}  // namespace quorvel
