#include "databases/save_file_dialog.h"

#include <QDir>
#include <QFileInfo>

#include "shell/trim.h"
#include "shell/ui_services.h"

namespace quorvel {
namespace {

constexpr QChar kNul(u'\0');

}  // namespace

QString BuildFileTypeList(const QString& description1, const QString& pattern1,
                          const QString& description2, const QString& pattern2,
                          const QString& description3, const QString& pattern3,
                          const QString& description4, const QString& pattern4,
                          const QString& description5, const QString& pattern5) {
  QString list = description1 + kNul + pattern1 + kNul;
  const QPair<const QString&, const QString&> later[] = {{description2, pattern2},
                                                         {description3, pattern3},
                                                         {description4, pattern4},
                                                         {description5, pattern5}};
  for (const auto& [description, pattern] : later) {
    if (!pattern.isEmpty()) list += description + kNul + pattern + kNul;
  }
  return list + kNul;
}

QList<QPair<QString, QString>> ParseFileTypeList(const QString& list) {
  QString body = list;
  if (body.endsWith(kNul)) body.chop(1);
  // Every field ends with a NUL, so the split leaves one empty text after the last pattern.
  const QStringList fields = body.split(kNul);
  QList<QPair<QString, QString>> pairs;
  for (qsizetype i = 0; i + 1 < fields.size(); i += 2) pairs.append({fields[i], fields[i + 1]});
  return pairs;
}

QString ResolveStartFolder(const QString& initial_folder) {
  const QString folder = TrimSpaces(initial_folder);
  if (!folder.isEmpty()) {
    const QFileInfo info(folder);
    if (info.isDir()) return QDir::cleanPath(info.absoluteFilePath());
    const QFileInfo parent(info.absolutePath());
    if (parent.isDir()) return QDir::cleanPath(parent.absoluteFilePath());
  }
  return QDir::currentPath();
}

QString CleanChosenPath(const QString& answer) {
  const qsizetype nul = answer.indexOf(kNul);
  const QString path = nul < 0 ? answer : answer.left(nul);
  if (path.size() > kSaveFileMaxPath) return QString();
  return TrimSpaces(path);
}

QString ShowSaveFileDialog(const QString& initial_file_name, const QString& initial_folder,
                           const QString& title, const QString& description1,
                           const QString& pattern1, const QString& description2,
                           const QString& pattern2, const QString& description3,
                           const QString& pattern3, const QString& description4,
                           const QString& pattern4, const QString& description5,
                           const QString& pattern5) {
  SaveFileRequest request;
  request.initial_file_name = TrimSpaces(initial_file_name).left(kSaveFileMaxPath);
  request.initial_folder = TrimSpaces(initial_folder);
  request.start_folder = ResolveStartFolder(request.initial_folder);
  request.title = title;
  request.file_types = ParseFileTypeList(
      BuildFileTypeList(description1, pattern1, description2, pattern2, description3, pattern3,
                        description4, pattern4, description5, pattern5));

  QString answer;
  QString result;
  if (Ui().ChooseSaveFile(request, &answer)) result = CleanChosenPath(answer);
  Ui().ProcessPendingEvents();
  return result;
}

}  // namespace quorvel
