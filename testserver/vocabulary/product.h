#pragma once

// The product the instance stands in for, and the facts in which the two SQL Servers of the
// generation differ on the wire and in what they answer. The one place that states them: the
// session reads whether PRELOGIN is known and which TDS is spoken, the wire layer the version
// numbers, the statements the version text.

#include <cstdint>

#include "quorvel_testserver/server.h"

namespace quorvel_testserver {

struct Product {
  Generation generation;
  // The version in LOGINACK and PRELOGIN: major, minor, build.
  uint8_t major;
  uint8_t minor;
  uint16_t build;
  int32_t microsoft_version;  // @@microsoftversion: major << 24 | minor << 16 | build
  const char* version_text;   // @@version
  // SQL Server 7.0 predates PRELOGIN: it ends a connection that opens with one.
  bool knows_prelogin;
  // TDS 7.1 (collations in column metadata and the collation ENVCHANGE); 7.0 otherwise.
  bool speaks_tds71;
  // SERVERPROPERTY came with SQL Server 2000.
  bool has_serverproperty;
};

inline constexpr Product kSqlServer2000{
    Generation::k2000,
    8,
    0,
    2039,
    0x080007F7,
    "Microsoft SQL Server  2000 - 8.00.2039 (Intel X86) \n\tMay  3 2005 23:18:38 \n\tCopyright "
    "(c) 1988-2003 Microsoft Corporation\n\tStandard Edition on Windows NT 5.2 (Build 3790: "
    "Service Pack 2)\n",
    true,
    true,
    true,
};

inline constexpr Product kSqlServer70{
    Generation::k70,
    7,
    0,
    1063,
    0x07000427,
    "Microsoft SQL Server  7.00 - 7.00.1063 (Intel X86) \n\tApr  9 2002 14:18:16 \n\tCopyright "
    "(c) 1988-2002 Microsoft Corporation\n\tStandard Edition on Windows NT 5.0 (Build 2195: "
    "Service Pack 4)\n",
    false,
    false,
    false,
};

inline const Product& ProductOf(Generation generation) {
  return generation == Generation::k70 ? kSqlServer70 : kSqlServer2000;
}

}  // namespace quorvel_testserver
