#pragma once

// The User page's login query, word for word as the program sends it: what the unit test
// expects of the program and what the test server's tests send as that client.

namespace quorvel::testing {

inline constexpr char kLoginQueryText[] =
    "SELECT  createdate = CONVERT(datetime, xdate1), updatedate = CONVERT(datetime, xdate2), "
    "accdate = CONVERT(datetime, xdate1), name = CONVERT(sysname, name), "
    "dbname = CONVERT(sysname, db_name(dbid)), password = CONVERT(sysname, password), "
    "language = CONVERT(sysname, language), "
    "denylogin = CONVERT(int, CASE WHEN (xstatus & 1) = 1 THEN 1 ELSE 0 END), "
    "sysadmin = CONVERT(int, CASE WHEN (xstatus & 16) = 16 THEN 1 ELSE 0 END), "
    "securityadmin = CONVERT(int, CASE WHEN (xstatus & 32) = 32 THEN 1 ELSE 0 END), "
    "serveradmin = CONVERT(int, CASE WHEN (xstatus & 64) = 64 THEN 1 ELSE 0 END), "
    "setupadmin = CONVERT(int, CASE WHEN (xstatus & 128) = 128 THEN 1 ELSE 0 END), "
    "processadmin = CONVERT(int, CASE WHEN (xstatus & 256) = 256 THEN 1 ELSE 0 END), "
    "diskadmin = CONVERT(int, CASE WHEN (xstatus & 512) = 512 THEN 1 ELSE 0 END), "
    "dbcreator = CONVERT(int, CASE WHEN (xstatus & 1024) = 1024 THEN 1 ELSE 0 END), "
    "bulkadmin = CONVERT(int, CASE WHEN (xstatus & 4096) = 4096 THEN 1 ELSE 0 END), "
    "loginname = CONVERT(sysname, name) From master.dbo.sysxlogins Where srvid Is Null";

}  // namespace quorvel::testing
