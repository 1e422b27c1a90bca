#pragma once

// The server's messages, with the numbers, classes and texts of SQL Server 2000 (and 7.0's where
// its words differ): the only place that words them, for the statements and the session layer
// alike.

#include <string>
#include <vector>

#include "quorvel_testserver/server.h"
#include "vocabulary/values.h"

namespace quorvel_testserver {

struct ParseError;

// An error raised while a statement runs: its messages, sent in order, then the statement ends.
struct SqlError {
  std::vector<MessageInfo> messages;
};

MessageInfo Error(int32_t number, const std::string& text, uint8_t cls = 16, uint8_t state = 1);
MessageInfo Info(int32_t number, const std::string& text, uint8_t cls = 0);
[[noreturn]] void Raise(MessageInfo message);
[[noreturn]] void Raise(std::vector<MessageInfo> messages);

// What a batch that does not parse answers (an unclosed quotation mark is followed by 170).
std::vector<MessageInfo> ParseErrorMessages(const ParseError& error);

namespace msg {

MessageInfo SyntaxNear(int line, const std::string& near);
MessageInfo ProcedureNotFound(const std::string& name);
MessageInfo IdentifierTooLong(const std::string& name);  // 103
MessageInfo InvalidObject(const std::string& name);
MessageInfo DatabaseNotInSysdatabases(const std::string& name);  // 911
MessageInfo ChangedDatabase(const std::string& name);            // 5701
// The login reply's two messages.
MessageInfo LoginChangedDatabase(const std::string& name);      // 5701
MessageInfo LoginChangedLanguage(const std::string& language);  // 5703
MessageInfo MalformedRpcStream();                               // 8009
MessageInfo LoginFailed(const std::string& login);              // 18456
MessageInfo CannotOpenLoginDatabase(const std::string& name);   // 4060
MessageInfo DatabaseExists(const std::string& name);            // 1801
// A file that is missing or that another database holds open.
MessageInfo DeviceActivation(const std::string& path);                           // 5105
MessageInfo InvalidFileHeader(const std::string& path);                          // 5172
MessageInfo FilesOfDifferentDatabases();                                         // 5173
MessageInfo DatabaseDoesNotExist(const std::string& name);                       // 15010
MessageInfo SystemDatabaseDetach();                                              // 7940
MessageInfo CannotDetachInUse(const std::string& name);                          // 3703
MessageInfo LoginExists(const std::string& name);                                // 15025
MessageInfo LoginDoesNotExist(const std::string& name);                          // 15007
MessageInfo NotFixedServerRole(const std::string& role);                         // 15402
MessageInfo InvalidName(const std::string& name);                                // 15006
MessageInfo NotOfficialLanguage(const std::string& language);                    // 15033
MessageInfo NoPermission();                                                      // 15247
MessageInfo NotInTransaction(const std::string& procedure);                      // 15002
MessageInfo NewLoginCreated();                                                   // 15298
MessageInfo AddedToRole(const std::string& login, const std::string& role);      // 15488
MessageInfo DroppedFromRole(const std::string& login, const std::string& role);  // 15489
MessageInfo LoginDropped();                                                      // 15492
MessageInfo PasswordChanged();                                                   // 15478
MessageInfo OldPasswordIncorrect();                                              // 15211
MessageInfo LoginInUse(const std::string& name);                                 // 15434
MessageInfo CannotDropSa();                                                      // 15405
MessageInfo ExpectsParameter(const std::string& procedure, const std::string& parameter);
MessageInfo NotAParameter(const std::string& parameter, const std::string& procedure);
MessageInfo TooManyArguments(const std::string& procedure);
MessageInfo MustDeclare(const std::string& variable);                                  // 137
MessageInfo EmptyName();                                                               // 1038
MessageInfo CannotOpenBackupDevice(const std::string& path);                           // 3201
MessageInfo BackupWriteFailed(const std::string& path, long status);                   // 3202
MessageInfo MediaFamilyMalformed(const std::string& path);                             // 3241
MessageInfo ExclusiveAccess();                                                         // 3101
MessageInfo Terminating(bool restore, Generation generation = Generation::k2000);      // 3013
MessageInfo BackupInTransaction();                                                     // 3021
MessageInfo TempdbBackup();                                                            // 3147
MessageInfo RestoreMasterSingleUser();                                                 // 3108
MessageInfo BackupOfOtherDatabase(const std::string& name);                            // 3154
MessageInfo FileBelongsToOther(const std::string& path, const std::string& owner);     // 1834
MessageInfo CannotRestoreFileTo(const std::string& logical, const std::string& path);  // 3156
// 3176
MessageInfo FileClaimedTwice(const std::string& path, const std::string& logical, size_t id,
                             const std::string& other_logical, size_t other_id);
MessageInfo RestorePlanProblems();  // 3119
MessageInfo LogicalFileNotInBackup(const std::string& logical,
                                   const std::string& database);  // 3234
MessageInfo ProcessedPages(uint64_t pages, const std::string& database, const std::string& file);
MessageInfo BackupDone(bool restore, uint64_t pages, double seconds);             // 3014
MessageInfo BackupPermission(const std::string& database);                        // 262
MessageInfo RestorePermission(const std::string& database);                       // 3110
MessageInfo CreateDatabasePermission();                                           // 262
MessageInfo CreateDatabaseInTransaction();                                        // 226
MessageInfo CatalogUpdate();                                                      // 259
MessageInfo ConversionFailed(const std::string& value, const std::string& type);  // 245
MessageInfo DivideByZero();                                                       // 8134
// A change that cannot be saved: 9002 when the disk is full, 3906 when it cannot be written.
MessageInfo StateNotSaved(int os_error);
MessageInfo LogFull(const std::string& database);           // 9002
MessageInfo DatabaseReadOnly(const std::string& database);  // 3906
MessageInfo InsufficientDiskSpace(const std::string& volume, uint64_t needed,
                                  uint64_t available);  // 3257

}  // namespace msg

}  // namespace quorvel_testserver
