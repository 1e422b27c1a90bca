#include "statements/messages.h"

#include <cstdio>

#include "instance/files.h"
#include "statements/ast.h"
#include "vocabulary/utf8.h"

namespace quorvel_testserver {

MessageInfo Error(int32_t number, const std::string& text, uint8_t cls, uint8_t state) {
  MessageInfo message;
  message.number = number;
  message.text = text;
  message.cls = cls;
  message.state = state;
  return message;
}

MessageInfo Info(int32_t number, const std::string& text, uint8_t cls) {
  return Error(number, text, cls, 1);
}

void Raise(MessageInfo message) { throw SqlError{{std::move(message)}}; }
void Raise(std::vector<MessageInfo> messages) { throw SqlError{std::move(messages)}; }

std::vector<MessageInfo> ParseErrorMessages(const ParseError& error) {
  MessageInfo first = Error(error.number, error.text, error.cls);
  first.line = static_cast<uint16_t>(error.line);
  std::vector<MessageInfo> messages{first};
  if (error.number == 105) messages.push_back(msg::SyntaxNear(error.line, ""));
  return messages;
}

namespace msg {

namespace {
std::string Q(const std::string& text) { return "'" + text + "'"; }
}  // namespace

MessageInfo SyntaxNear(int line, const std::string& near) {
  MessageInfo m = Error(
      170, "Line " + std::to_string(line) + ": Incorrect syntax near " + Q(near) + ".", 15, 1);
  m.line = static_cast<uint16_t>(line);
  return m;
}
MessageInfo ProcedureNotFound(const std::string& name) {
  return Error(2812, "Could not find stored procedure " + Q(name) + ".", 16, 62);
}
// SQL Server 2000's sysmessages text; the identifier is quoted up to its 128th character.
MessageInfo IdentifierTooLong(const std::string& name) {
  return Error(103,
               "The identifier that starts with " + Q(Utf8Prefix(name, 128)) +
                   " is too long. Maximum length is 128.",
               15);
}
MessageInfo InvalidObject(const std::string& name) {
  return Error(208, "Invalid object name " + Q(name) + ".", 16, 1);
}
MessageInfo DatabaseNotInSysdatabases(const std::string& name) {
  return Error(911, "Could not locate entry in sysdatabases for database " + Q(name) +
                        ". No entry found with that name. Make sure that the name is entered "
                        "correctly.");
}
MessageInfo ChangedDatabase(const std::string& name) {
  return Info(5701, "Changed database context to " + Q(name) + ".");
}
MessageInfo LoginChangedDatabase(const std::string& name) {
  MessageInfo m = Error(5701, "Changed database context to " + Q(name) + ".", 0, 2);
  m.line = 0;
  return m;
}
MessageInfo LoginChangedLanguage(const std::string& language) {
  MessageInfo m = Error(5703, "Changed language setting to " + language + ".", 0, 1);
  m.line = 0;
  return m;
}
MessageInfo MalformedRpcStream() {
  return Error(8009,
               "The incoming tabular data stream (TDS) remote procedure call (RPC) protocol stream "
               "is incorrect.");
}
MessageInfo LoginFailed(const std::string& login) {
  return Error(18456, "Login failed for user " + Q(login) + ".", 14);
}
MessageInfo CannotOpenLoginDatabase(const std::string& name) {
  return Error(4060, "Cannot open database requested in login " + Q(name) + ". Login fails.", 11);
}
MessageInfo DatabaseExists(const std::string& name) {
  return Error(1801, "Database " + Q(name) + " already exists.");
}
// SQL Server 2000 (and 7.0) word a file it cannot open, whether it is missing or held open by
// another database, as a device activation error (error log texts quoted in Microsoft KB
// Q236989 and Q180500); 2005 and later answer 5120 "Unable to open the physical file" instead.
MessageInfo DeviceActivation(const std::string& path) {
  return Error(5105,
               "Device activation error. The physical file name " + Q(path) + " may be incorrect.");
}
MessageInfo InvalidFileHeader(const std::string& path) {
  return Error(5172, "The header for file " + Q(path) +
                         " is not a valid database file header. The PageAudit property is "
                         "incorrect.");
}
MessageInfo FilesOfDifferentDatabases() {
  return Error(5173, "Cannot associate files with different databases.");
}
MessageInfo DatabaseDoesNotExist(const std::string& name) {
  return Error(15010, "The database " + Q(name) +
                          " does not exist. Use sp_helpdb to show available databases.");
}
MessageInfo SystemDatabaseDetach() {
  return Error(7940, "System databases master, model, msdb, and tempdb cannot be detached.");
}
MessageInfo CannotDetachInUse(const std::string& name) {
  return Error(3703, "Cannot detach the database " + Q(name) + " because it is currently in use.");
}
MessageInfo LoginExists(const std::string& name) {
  return Error(15025, "The login " + Q(name) + " already exists.");
}
// SQL Server 2000's sysmessages text of 15007, which its sp_addsrvrolemember, sp_droplogin,
// sp_password and sp_who raise; "'X' is not a valid login or you do not have permission." is
// the wording of 2005 and later.
MessageInfo LoginDoesNotExist(const std::string& name) {
  return Error(15007, "The login " + Q(name) + " does not exist.");
}
MessageInfo NotFixedServerRole(const std::string& role) {
  return Error(15402, Q(role) + " is not a fixed server role.", 11);
}
MessageInfo InvalidName(const std::string& name) {
  return Error(15006, Q(name) + " is not a valid name because it contains invalid characters.");
}
MessageInfo NotOfficialLanguage(const std::string& language) {
  return Error(15033, Q(language) + " is not a valid official language name.");
}
MessageInfo NoPermission() {
  return Error(15247, "User does not have permission to perform this action.");
}
MessageInfo NotInTransaction(const std::string& procedure) {
  return Error(15002,
               "The procedure " + Q(procedure) + " cannot be executed within a transaction.");
}
MessageInfo NewLoginCreated() { return Info(15298, "New login created.", 10); }
MessageInfo AddedToRole(const std::string& login, const std::string& role) {
  return Info(15488, Q(login) + " added to role " + Q(role) + ".", 10);
}
MessageInfo DroppedFromRole(const std::string& login, const std::string& role) {
  return Info(15489, Q(login) + " dropped from role " + Q(role) + ".", 10);
}
MessageInfo LoginDropped() { return Info(15492, "Login dropped.", 10); }
MessageInfo PasswordChanged() { return Info(15478, "Password changed.", 10); }
MessageInfo OldPasswordIncorrect() {
  return Error(15211, "Old (current) password incorrect for user. The password was not changed.");
}
MessageInfo LoginInUse(const std::string& name) {
  return Error(15434, "Could not drop login " + Q(name) + " as the user is currently logged in.");
}
MessageInfo CannotDropSa() {
  return Error(15405, "Cannot use the reserved user or role name 'sa'.");
}
MessageInfo ExpectsParameter(const std::string& procedure, const std::string& parameter) {
  return Error(201,
               "Procedure " + Q(procedure) + " expects parameter " + Q(parameter) +
                   ", which was not supplied.",
               16, 4);
}
MessageInfo NotAParameter(const std::string& parameter, const std::string& procedure) {
  return Error(8145, parameter + " is not a parameter for procedure " + procedure + ".", 16, 2);
}
MessageInfo TooManyArguments(const std::string& procedure) {
  // 2000's sysmessages text; "Procedure or function" is the wording of 2005 and later.
  return Error(8144, "Procedure " + procedure + " has too many arguments specified.", 16, 2);
}
MessageInfo MustDeclare(const std::string& variable) {
  return Error(137, "Must declare the variable " + Q(variable) + ".", 15, 2);
}
MessageInfo EmptyName() {
  return Error(1038, "Cannot use empty object or column names. Use a single space if necessary.",
               15);
}
MessageInfo CannotOpenBackupDevice(const std::string& path) {
  return Error(3201, "Cannot open backup device " + Q(path) +
                         ". Device error or device off line. See the SQL Server error log for "
                         "more details.");
}
MessageInfo BackupWriteFailed(const std::string& path, long status) {
  // 2000's wording, as its twin 3203 ("Read on ... failed, status = ...") in KB 905616.
  return Error(3202, "Write on " + Q(path) + " failed, status = " + std::to_string(status) +
                         ". See the SQL Server error log for more details.");
}
MessageInfo MediaFamilyMalformed(const std::string& path) {
  return Error(3241, "The media family on device " + Q(path) +
                         " is incorrectly formed. SQL Server cannot process this media family.");
}
MessageInfo ExclusiveAccess() {
  return Error(3101, "Exclusive access could not be obtained because the database is in use.");
}
MessageInfo Terminating(bool restore, Generation generation) {
  // 7.0 has one text for both (Microsoft KB 290787 quotes both generations).
  if (generation == Generation::k70) {
    return Error(3013, "Backup or restore operation terminating abnormally.");
  }
  return Error(3013, restore ? "RESTORE DATABASE is terminating abnormally."
                             : "BACKUP DATABASE is terminating abnormally.");
}
MessageInfo BackupInTransaction() {
  return Error(3021, "Cannot perform a backup or restore operation within a transaction.");
}
MessageInfo TempdbBackup() {
  return Error(3147, "Backup and restore operations are not allowed on database tempdb.");
}
MessageInfo RestoreMasterSingleUser() {
  return Error(3108,
               "RESTORE DATABASE must be used in single user mode when trying to restore "
               "the master database.");
}
MessageInfo BackupOfOtherDatabase(const std::string& name) {
  return Error(3154, "The backup set holds a backup of a database other than the existing " +
                         Q(name) + " database.");
}
MessageInfo FileBelongsToOther(const std::string& path, const std::string& owner) {
  return Error(1834, "The file " + Q(path) +
                         " cannot be overwritten.  It is being used by database " + Q(owner) + ".");
}
MessageInfo CannotRestoreFileTo(const std::string& logical, const std::string& path) {
  return Error(3156, "File " + Q(logical) + " cannot be restored to " + Q(path) +
                         ". Use WITH MOVE to identify a valid location for the file.");
}
MessageInfo FileClaimedTwice(const std::string& path, const std::string& logical, size_t id,
                             const std::string& other_logical, size_t other_id) {
  return Error(3176, "File " + Q(path) + " is claimed by " + Q(logical) + "(" + std::to_string(id) +
                         ") and " + Q(other_logical) + "(" + std::to_string(other_id) +
                         "). The WITH MOVE clause can be used to relocate one or more files.");
}
MessageInfo RestorePlanProblems() {
  return Error(3119,
               "Problems were identified while planning for the RESTORE statement. "
               "Previous messages provide details.");
}
MessageInfo LogicalFileNotInBackup(const std::string& logical, const std::string& database) {
  return Error(3234, "Logical file " + Q(logical) + " is not part of database " + Q(database) +
                         ". Use RESTORE FILELISTONLY to list the logical file names.");
}
MessageInfo ProcessedPages(uint64_t pages, const std::string& database, const std::string& file) {
  return Info(4035, "Processed " + std::to_string(pages) + " pages for database " + Q(database) +
                        ", file " + Q(file) + " on file 1.");
}
MessageInfo BackupDone(bool restore, uint64_t pages, double seconds) {
  char numbers[96];
  const double mb = static_cast<double>(pages) * 8192.0 / (1024.0 * 1024.0);
  std::snprintf(numbers, sizeof numbers, "%.3f seconds (%.3f MB/sec).", seconds,
                seconds > 0 ? mb / seconds : 0.0);
  return Info(3014, std::string(restore ? "RESTORE" : "BACKUP") +
                        " DATABASE successfully processed " + std::to_string(pages) + " pages in " +
                        numbers);
}
MessageInfo BackupPermission(const std::string& database) {
  return Error(262, "BACKUP DATABASE permission denied in database " + Q(database) + ".", 14);
}
MessageInfo RestorePermission(const std::string& database) {
  return Error(3110, "User does not have permission to RESTORE database " + Q(database) + ".", 14);
}
MessageInfo CreateDatabasePermission() {
  return Error(262, "CREATE DATABASE permission denied in database 'master'.", 14);
}
MessageInfo CreateDatabaseInTransaction() {
  return Error(226, "CREATE DATABASE statement not allowed within multi-statement transaction.");
}
MessageInfo CatalogUpdate() {
  return Error(259,
               "Ad hoc updates to system catalogs are not enabled. The system administrator "
               "must reconfigure SQL Server to allow this.");
}
MessageInfo ConversionFailed(const std::string& value, const std::string& type) {
  return Error(245, "Syntax error converting the varchar value " + Q(value) +
                        " to a column of data type " + type + ".");
}
MessageInfo DivideByZero() { return Error(8134, "Divide by zero error encountered."); }
// The state file is what the master database would hold: a change that cannot be written fails
// as a full or read-only master does.
MessageInfo StateNotSaved(int os_error) {
  return IsOutOfSpace(os_error) ? LogFull("master") : DatabaseReadOnly("master");
}
// SQL Server 2000 Books Online, "Error 9002" (text); level 17 and state 2 as 2000 servers print it
// ("Server: Msg 9002, Level 17, State 2").
MessageInfo LogFull(const std::string& database) {
  return Error(9002,
               "The log file for database " + Q(database) +
                   " is full. Back up the transaction log for the database to free up some log "
                   "space.",
               17, 2);
}
// As SQL Server 2000 answers a change to a read-only database ("Server: Msg 3906, Level 16,
// State 1"), quoted in SQL Server 2000 administration books.
MessageInfo DatabaseReadOnly(const std::string& database) {
  return Error(3906, "Could not run BEGIN TRANSACTION in database " + Q(database) +
                         " because the database is read-only.");
}
// RESTORE's space check before it creates the files, as Microsoft's support blog describes it
// ("RESTORE VERIFYONLY: How does it check for available space on destination devices?").
MessageInfo InsufficientDiskSpace(const std::string& volume, uint64_t needed, uint64_t available) {
  return Error(3257, "There is insufficient free space on disk volume " + Q(volume) +
                         " to create the database. The database requires " +
                         std::to_string(needed) + " additional free bytes, while only " +
                         std::to_string(available) + " bytes are available.");
}

}  // namespace msg

}  // namespace quorvel_testserver
