#pragma once

// The statements of the Base page, built only through the SQL text helpers.

#include <QString>

namespace quorvel {

QString AttachStatement(const QString& name, const QString& mdf_path, const QString& ldf_path);
QString DetachStatement(const QString& name);
QString BackupStatement(const QString& name, const QString& file);
QString RestoreStatement(const QString& name, const QString& file);

}  // namespace quorvel
