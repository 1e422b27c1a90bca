#include <gtest/gtest.h>

#include <QString>

#include "databases/base_statements.h"

namespace quorvel {
namespace {

struct StatementCase {
  const char* label;
  QString actual;
  QString expected;
};

// Names and paths that could end a literal or an identifier early, or that QString::arg could
// read as its own markers, must come through as one value each.
TEST(BaseStatementsTest, ValuesReachTheServerUnchanged) {
  const StatementCase cases[] = {
      {"attach plain", AttachStatement("Harvix", "/data/Harvix_Data.MDF", "/data/Harvix_Log.LDF"),
       "EXEC sp_attach_db @dbname = N'Harvix', @filename1 = N'/data/Harvix_Data.MDF', "
       "@filename2 = N'/data/Harvix_Log.LDF'"},
      {"attach quotes", AttachStatement("O'Brien", "C:\\it's\\a.mdf", "C:\\x''y.ldf"),
       "EXEC sp_attach_db @dbname = N'O''Brien', @filename1 = N'C:\\it''s\\a.mdf', "
       "@filename2 = N'C:\\x''''y.ldf'"},
      {"attach arg markers", AttachStatement("%2", "%3", "%1"),
       "EXEC sp_attach_db @dbname = N'%2', @filename1 = N'%3', @filename2 = N'%1'"},
      {"attach unicode", AttachStatement(QString::fromUtf8("בסיס"), "a", "b"),
       QString::fromUtf8("EXEC sp_attach_db @dbname = N'בסיס', @filename1 = N'a', "
                         "@filename2 = N'b'")},
      {"detach plain", DetachStatement("pubs"), "EXEC sp_detach_db 'pubs', 'true'"},
      {"detach empty", DetachStatement(""), "EXEC sp_detach_db '', 'true'"},
      {"detach quote", DetachStatement("x', 'false'--"),
       "EXEC sp_detach_db 'x'', ''false''--', 'true'"},
      {"backup plain", BackupStatement("pubs", "/tmp/p.bak"),
       "BACKUP DATABASE [pubs] TO DISK = '/tmp/p.bak' WITH FORMAT, INIT"},
      {"backup bracket and quote", BackupStatement("a]b", "C:\\it's\\x.bak"),
       "BACKUP DATABASE [a]]b] TO DISK = 'C:\\it''s\\x.bak' WITH FORMAT, INIT"},
      {"backup injection", BackupStatement("x]; DROP DATABASE [y", "f"),
       "BACKUP DATABASE [x]]; DROP DATABASE [y] TO DISK = 'f' WITH FORMAT, INIT"},
      {"restore plain", RestoreStatement("pubs", "/tmp/p.bak"),
       "RESTORE DATABASE [pubs] FROM DISK = '/tmp/p.bak' WITH REPLACE"},
      {"restore bracket and quote", RestoreStatement("[a]]", "it's"),
       "RESTORE DATABASE [[a]]]]] FROM DISK = 'it''s' WITH REPLACE"},
  };
  for (const StatementCase& c : cases) {
    EXPECT_EQ(c.actual.toStdString(), c.expected.toStdString()) << c.label;
  }
}

}  // namespace
}  // namespace quorvel
