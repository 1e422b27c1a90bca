#include "databases/base_statements.h"

#include "shell/sql_text.h"

namespace quorvel {

QString AttachStatement(const QString& name, const QString& mdf_path, const QString& ldf_path) {
  return QStringLiteral("EXEC sp_attach_db @dbname = %1, @filename1 = %2, @filename2 = %3")
      .arg(UnicodeLiteral(name), UnicodeLiteral(mdf_path), UnicodeLiteral(ldf_path));
}

QString DetachStatement(const QString& name) {
  return QStringLiteral("EXEC sp_detach_db %1, %2")
      .arg(StringLiteral(name), StringLiteral(QStringLiteral("true")));
}

QString BackupStatement(const QString& name, const QString& file) {
  return QStringLiteral("BACKUP DATABASE %1 TO DISK = %2 WITH FORMAT, INIT")
      .arg(DelimitIdentifier(name), StringLiteral(file));
}

QString RestoreStatement(const QString& name, const QString& file) {
  return QStringLiteral("RESTORE DATABASE %1 FROM DISK = %2 WITH REPLACE")
      .arg(DelimitIdentifier(name), StringLiteral(file));
}

}  // namespace quorvel
