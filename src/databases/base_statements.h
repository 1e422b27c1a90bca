#pragma once

// The statements of the Base page, built only through the SQL text helpers: a database name used
// as an identifier is delimited, every other outside value is a literal with its quotes doubled.

#include <QString>

namespace quorvel {

// sp_attach_db with @dbname, @filename1 and @filename2 as Unicode literals.
QString AttachStatement(const QString& name, const QString& mdf_path, const QString& ldf_path);
// sp_detach_db with the name and the skip-checks argument "true" as plain string literals.
QString DetachStatement(const QString& name);
// BACKUP DATABASE [name] TO DISK = 'file' WITH FORMAT, INIT: the file holds this backup alone.
QString BackupStatement(const QString& name, const QString& file);
// RESTORE DATABASE [name] FROM DISK = 'file' WITH REPLACE: overwrites the database of that name.
QString RestoreStatement(const QString& name, const QString& file);

}  // namespace quorvel
