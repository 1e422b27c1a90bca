#pragma once

// The statements of the User page, built only through the SQL text helpers.

#include <QString>

namespace quorvel {

// The fixed login query on master.dbo.sysxlogins, one text.
QString LoginQuery();
QString AddLoginStatement(const QString& login, const QString& password, const QString& database);
QString AddServerRoleMemberStatement(const QString& login, const QString& role);

}  // namespace quorvel
