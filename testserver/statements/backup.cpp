// BACKUP DATABASE and RESTORE DATABASE over the server's own backup format.

#include <algorithm>
#include <chrono>
#include <map>
#include <set>

#include "instance/files.h"
#include "instance/formats.h"
#include "statements/engine_state.h"
#include "statements/messages.h"

namespace quorvel_testserver {

namespace {

[[noreturn]] void Fail(bool restore, std::vector<MessageInfo> messages) {
  messages.push_back(msg::Terminating(restore));
  Raise(std::move(messages));
}

const std::set<std::string>& KnownOptions(bool restore) {
  static const std::set<std::string> kBackup = {"init",
                                                "noinit",
                                                "format",
                                                "noformat",
                                                "skip",
                                                "noskip",
                                                "stats",
                                                "name",
                                                "description",
                                                "nounload",
                                                "unload",
                                                "rewind",
                                                "norewind",
                                                "medianame",
                                                "mediadescription",
                                                "password",
                                                "mediapassword",
                                                "retaindays",
                                                "expiredate",
                                                "restart",
                                                "blocksize",
                                                "checksum",
                                                "no_checksum",
                                                "copy_only",
                                                "differential",
                                                "continue_after_error",
                                                "buffercount",
                                                "maxtransfersize"};
  static const std::set<std::string> kRestore = {"replace",      "recovery",
                                                 "norecovery",   "standby",
                                                 "move",         "file",
                                                 "stats",        "nounload",
                                                 "unload",       "rewind",
                                                 "norewind",     "restart",
                                                 "password",     "mediapassword",
                                                 "medianame",    "keep_replication",
                                                 "partial",      "restricted_user",
                                                 "dbo_only",     "checksum",
                                                 "no_checksum",  "continue_after_error",
                                                 "stopat",       "blocksize",
                                                 "buffercount",  "maxtransfersize",
                                                 "enable_broker"};
  return restore ? kRestore : kBackup;
}

void CheckOptions(const BackupRequest& request) {
  for (const auto& [name, value] : request.options) {
    if (!KnownOptions(request.restore).count(name)) {
      Raise(Error(155,
                  "'" + name + "' is not a recognized " + (request.restore ? "RESTORE" : "BACKUP") +
                      " option.",
                  15));
    }
  }
}

// A path the server itself lives on: a registered database's file or the state file. Writing a
// backup or a restored file over it would destroy that database or the server's memory.
bool IsServerFile(Call& call, const std::string& path, const Database* except = nullptr) {
  const Database* owner = call.state.instance.DatabaseUsingFile(path);
  if (owner && (!except || owner->id != except->id)) return true;
  return CanonicalPath(path) ==
         CanonicalPath(JoinPath(call.state.data_dir, Instance::kStateFileName));
}

bool HoldsOneDataAndOneLog(const BackupSet& backup) {
  const auto count = [&](FileRole role) {
    return std::count_if(backup.files.begin(), backup.files.end(),
                         [role](const BackupFileEntry& file) { return file.role == role; });
  };
  return backup.files.size() == 2 && count(FileRole::kData) == 1 && count(FileRole::kLog) == 1;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return seconds < 0.001 ? 0.001 : seconds;
}

void Backup(Call& call, const BackupRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  Instance& instance = call.state.instance;
  const Database* database = instance.FindDatabase(request.database);
  if (!database) Fail(false, {msg::DatabaseNotInSysdatabases(request.database)});
  if ((CallerRoles(call) & kSysadmin) == 0) Fail(false, {msg::BackupPermission(database->name)});
  if (database->id == 2) Fail(false, {msg::TempdbBackup()});
  if (request.disks.size() != 1) {
    Fail(false, {msg::CannotOpenBackupDevice(request.disks.size() > 1 ? request.disks[1] : "")});
  }
  const std::string& given = request.disks[0];
  const std::string path = ResolvePath(call.state.data_dir, given);
  BackupSet backup;
  backup.database = database->name;
  backup.created_unix = UnixNow();
  for (const auto* file : {&database->data_file, &database->log_file}) {
    const auto bytes = ReadWholeFile(*file);
    const auto header = bytes ? DecodeDatabaseFile(*bytes) : std::nullopt;
    if (!header) Fail(false, {msg::DeviceActivation(*file)});
    BackupFileEntry entry;
    entry.role = header->role;
    entry.logical_name = header->logical_name;
    entry.original_path = *file;
    entry.bytes = *bytes;
    backup.files.push_back(std::move(entry));
  }
  if (given.empty() || IsServerFile(call, path)) Fail(false, {msg::CannotOpenBackupDevice(given)});
  std::string error;
  int os_error = 0;
  if (!WriteFileAtomically(path, EncodeBackup(backup), &error, true, &os_error)) {
    // A device that opened but ran out of room fails in the write, with Windows' status for a
    // full disk (ERROR_DISK_FULL); anything else is a device that cannot be opened.
    constexpr long kWindowsDiskFull = 112;
    Fail(false, {IsOutOfSpace(os_error) ? msg::BackupWriteFailed(given, kWindowsDiskFull)
                                        : msg::CannotOpenBackupDevice(given)});
  }
  uint64_t total = 0;
  for (const auto& file : backup.files) {
    const uint64_t pages = PagesOf(file.bytes.size());
    total += pages;
    call.out.Message(msg::ProcessedPages(pages, database->name, file.logical_name));
  }
  call.out.Message(msg::BackupDone(false, total, SecondsSince(start)));
}

// Each file system that is to receive files must have room for all of them beside whatever they
// replace (the new files are written before the old ones go). `failed`: a write ran out of room
// although the check passed, so the check reports what is free now in any case.
void CheckRoomFor(const BackupSet& backup, const std::vector<std::string>& targets,
                  bool failed = false) {
  std::map<std::string, uint64_t> needed;  // by mount point
  for (size_t i = 0; i < targets.size(); ++i) {
    needed[MountPointOf(targets[i])] += backup.files[i].bytes.size();
  }
  for (const auto& [volume, bytes] : needed) {
    const uint64_t available = FreeBytesAt(volume);
    if (bytes > available || failed) {
      Fail(true,
           {msg::InsufficientDiskSpace(volume, bytes, available), msg::RestorePlanProblems()});
    }
  }
}

void Restore(Call& call, const BackupRequest& request) {
  const auto start = std::chrono::steady_clock::now();
  Instance& instance = call.state.instance;
  const std::string& name = request.database;
  if ((CallerRoles(call) & (kSysadmin | kDbcreator)) == 0) {
    Fail(true, {msg::RestorePermission(name)});
  }
  const Database* existing = instance.FindDatabase(name);
  if (existing && existing->id == 1) Fail(true, {msg::RestoreMasterSingleUser()});
  if (existing && existing->id == 2) Fail(true, {msg::TempdbBackup()});
  if (existing && existing->id <= 4) Fail(true, {msg::ExclusiveAccess()});
  if (request.disks.size() != 1) {
    Fail(true, {msg::CannotOpenBackupDevice(request.disks.size() > 1 ? request.disks[1] : "")});
  }
  const std::string& given = request.disks[0];
  const auto bytes = ReadWholeFile(ResolvePath(call.state.data_dir, given));
  if (!bytes) Fail(true, {msg::CannotOpenBackupDevice(given)});
  const auto backup = DecodeBackup(*bytes);
  // A database is one data file and one log file; a set of any other shape would register a
  // database without its log.
  if (!backup || !HoldsOneDataAndOneLog(*backup)) Fail(true, {msg::MediaFamilyMalformed(given)});
  if (const auto file = request.options.find("file"); file != request.options.end()) {
    if (file->second.value_or("1") != "1") {
      Fail(true, {Error(4038, "Cannot find file ID " + file->second.value_or("") + " on device '" +
                                  given + "'.")});
    }
  }
  if (existing && instance.DatabaseInUse(name)) Fail(true, {msg::ExclusiveAccess()});
  const bool replace = request.options.count("replace") > 0;
  if (existing && !replace && FoldCase(backup->database) != FoldCase(existing->name)) {
    Fail(true, {msg::BackupOfOtherDatabase(existing->name)});
  }
  for (const auto& [logical, path] : request.moves) {
    bool found = false;
    for (const auto& file : backup->files)
      found |= FoldCase(file.logical_name) == FoldCase(logical);
    if (!found)
      Fail(true, {msg::LogicalFileNotInBackup(logical, name), msg::RestorePlanProblems()});
  }
  // Where each file goes: MOVE first, then the existing database's own file, then the path
  // the file had when it was backed up.
  std::vector<std::string> targets;
  for (const auto& file : backup->files) {
    std::string target;
    for (const auto& [logical, path] : request.moves) {
      if (FoldCase(logical) == FoldCase(file.logical_name)) {
        target = ResolvePath(call.state.data_dir, path);
      }
    }
    if (target.empty() && existing) {
      target = file.role == FileRole::kData ? existing->data_file : existing->log_file;
    }
    if (target.empty()) target = file.original_path;
    const Database* owner = instance.DatabaseUsingFile(target);
    if (owner && (!existing || owner->id != existing->id)) {
      Fail(true, {msg::FileBelongsToOther(target, owner->name),
                  msg::CannotRestoreFileTo(file.logical_name, target), msg::RestorePlanProblems()});
    }
    if (!owner && IsServerFile(call, target)) {
      Fail(true, {msg::CannotRestoreFileTo(file.logical_name, target), msg::RestorePlanProblems()});
    }
    if (!owner && !replace && IsRegularFile(target)) {
      Fail(true, {Error(3142, "File '" + file.logical_name +
                                  "' cannot be restored over the "
                                  "existing '" +
                                  target +
                                  "'. Reissue the RESTORE statement using "
                                  "WITH REPLACE to overwrite pre-existing files, or WITH MOVE to "
                                  "identify an alternate location."),
                  msg::RestorePlanProblems()});
    }
    // Two files on one path would leave the database with only the last of them.
    for (size_t earlier = 0; earlier < targets.size(); ++earlier) {
      if (CanonicalPath(targets[earlier]) == CanonicalPath(target)) {
        Fail(true, {msg::FileClaimedTwice(target, file.logical_name, targets.size() + 1,
                                          backup->files[earlier].logical_name, earlier + 1)});
      }
    }
    targets.push_back(target);
  }
  CheckRoomFor(*backup, targets);
  // Every file is written beside its target first, then the instance's state is saved; only
  // when both are on disk are the files renamed into place, so a failure leaves the database's
  // files and the instance as they were.
  std::vector<std::string> temporaries;
  const auto remove_temporaries = [&temporaries](size_t from) {
    for (size_t j = from; j < temporaries.size(); ++j) RemoveTree(temporaries[j]);
  };
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string error;
    int os_error = 0;
    const std::string temporary =
        WriteTemporaryBeside(targets[i], backup->files[i].bytes, &error, true, &os_error);
    if (temporary.empty()) {
      remove_temporaries(0);
      if (IsOutOfSpace(os_error)) CheckRoomFor(*backup, targets, /*failed=*/true);
      Fail(true, {msg::DeviceActivation(targets[i]),
                  msg::CannotRestoreFileTo(backup->files[i].logical_name, targets[i]),
                  msg::RestorePlanProblems()});
    }
    temporaries.push_back(temporary);
  }
  Database database = existing ? *existing : Database{};
  if (!existing) {
    database.name = name;
    database.id = instance.FreeDatabaseId();
    database.created_unix = UnixNow();
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    (backup->files[i].role == FileRole::kData ? database.data_file : database.log_file) =
        targets[i];
  }
  database.size_kb = 0;
  for (const auto& file : backup->files) database.size_kb += (file.bytes.size() + 1023) / 1024;
  const std::string stored_name = database.name;
  instance.PutDatabase(std::move(database));
  try {
    call.state.Persist();
  } catch (const SqlError& error) {
    remove_temporaries(0);
    Fail(true, error.messages);
  }
  for (size_t i = 0; i < targets.size(); ++i) {
    std::string error;
    if (!CommitTemporary(temporaries[i], targets[i], &error)) {
      remove_temporaries(i + 1);
      // The executor rolls the instance back and saves it as it was.
      Fail(true, {msg::DeviceActivation(targets[i])});
    }
  }
  uint64_t total = 0;
  for (const auto& file : backup->files) {
    const uint64_t pages = PagesOf(file.bytes.size());
    total += pages;
    call.out.Message(msg::ProcessedPages(pages, stored_name, file.logical_name));
  }
  call.out.Message(msg::BackupDone(true, total, SecondsSince(start)));
}

}  // namespace

void RunBackupOrRestore(Call& call, const BackupRequest& request) {
  try {
    if (call.flags.trancount > 0) Fail(request.restore, {msg::BackupInTransaction()});
    CheckOptions(request);
    if (request.restore) {
      Restore(call, request);
    } else {
      Backup(call, request);
    }
  } catch (SqlError& error) {
    // Every failure closes with 3013, worded as the instance's generation words it.
    if (!error.messages.empty() && error.messages.back().number == 3013) {
      error.messages.back() = msg::Terminating(request.restore, call.state.options.generation);
    }
    throw;
  }
}

}  // namespace quorvel_testserver
