#pragma once

// The User page's work on the server, apart from its window: reading the login list and adding
// a login with a role.

#include <QString>
#include <QStringList>
#include <cstdint>

#include "shell/text_list.h"
#include "shell/trim.h"

namespace quorvel {

// The loginname of every row of the login query on ServerConnection, in the order the server
// sent them; a row without a value is passed over. Any failure (no connection, the query
// refused, no such column) gives the names read so far, without a message.
TextList ReadLoginNames();

struct NewLogin {
  QString login;
  QString password;
  QString database;
  QString role;
};

// sp_addlogin, then sp_addsrvrolemember only when the first call's count was not 0, both through
// ExecuteCommand (which reports a failure in the standard error box). Returns the outcome: the
// role call's count, or 0 when the login call failed. -1 means both ran without reporting a count.
int16_t AddLoginWithRole(const NewLogin& login);

}  // namespace quorvel
