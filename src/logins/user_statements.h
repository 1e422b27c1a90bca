#pragma once

// The statements of the User page. Outside values go in only through the SQL text helpers, as
// Unicode literals, so quotes, inner spaces and non-ASCII letters reach the server unchanged.

#include <QString>

namespace quorvel {

// The fixed login query on master.dbo.sysxlogins, one text; the page reads its loginname column.
QString LoginQuery();

// EXEC sp_addlogin with @loginame, @passwd and @defdb; an empty password is an empty string.
QString AddLoginStatement(const QString& login, const QString& password, const QString& database);

// EXEC sp_addsrvrolemember with @loginame and @rolename.
QString AddServerRoleMemberStatement(const QString& login, const QString& role);

}  // namespace quorvel
