// BackupMetadata, PrepareRestoreBackupMetadata, RestoreMetadata and
// RestoreBackedUpUsers: what a native backup does not hold of a MySQL server
// (definitions with views, routines, triggers and events; user accounts),
// dumped into the backup's sink and replayed through the client.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strconv.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/regex.h"
#include "configuration/configuration.h"
#include "database/database.h"
#include "follower_actions/fa_v1/common/common.h"
#include "follower_actions/fa_v1/common/node_service.h"
#include "follower_actions/fa_v1/mysqlds/mysqld_server.h"
#include "sinks/sink.h"
#include "utils/command.h"

namespace merrow::mysqlds {

namespace {

using namespace std::chrono_literals;
using fa_v1::common::Internal;
using fa_v1::common::InvalidArgument;

constexpr std::string_view kDefaultSchemataFile = "schemata.sql";
constexpr std::string_view kUsersFile = "users.sql";
constexpr std::string_view kUsersFixedFile = "users_fixed.sql";
constexpr std::string_view kUsersDatabase = "users";
constexpr std::string_view kCreateTableIfNotExists = "CREATE TABLE IF NOT EXISTS ";
constexpr std::string_view kMissingParams =
    "input or backup paramaters to restoring backup metadata cannot be empty";

// Databases never dumped; compared exactly.
constexpr std::string_view BACKUP_BLACKLIST_DATABASES[] = {"mysql", "information_schema", "performance_schema",
                                                           "sys",   "ndbinfo",            "users"};

// The legacy edits touch statements that begin a line only: the dump tool
// writes its DROP TABLE and CREATE TABLE statements there, while the same
// words inside a view's text, a routine's body, a comment or a string stay.
const base::Regex& dropTableRegex() {
  static const base::Regex re = base::Regex::MustCompile("(?m)^DROP TABLE .+");
  return re;
}
const base::Regex& createTableRegex() {
  static const base::Regex re = base::Regex::MustCompile("(?m)^CREATE TABLE ");
  return re;
}

// The schemata dump with each table definition made "CREATE TABLE IF NOT
// EXISTS". The dump tool writes a table definition at the start of a line,
// with ";" as the statement delimiter; routines, triggers and events come
// between "DELIMITER ;;" and "DELIMITER ;", and their bodies are kept as
// written, so a body line that begins with "CREATE TABLE " stays too.
std::string addIfNotExists(std::string_view dump) {
  constexpr std::string_view kCreateTable = "CREATE TABLE ";
  constexpr std::string_view kDelimiter = "DELIMITER ";
  std::string out;
  out.reserve(dump.size() + 1024);
  bool plainDelimiter = true;
  size_t pos = 0;
  while (pos < dump.size()) {
    size_t end = dump.find('\n', pos);
    end = end == std::string_view::npos ? dump.size() : end + 1;
    std::string_view line = dump.substr(pos, end - pos);
    if (line.starts_with(kDelimiter)) {
      std::string_view d = line.substr(kDelimiter.size());
      while (!d.empty() && (d.back() == '\n' || d.back() == '\r' || d.back() == ' ')) d.remove_suffix(1);
      plainDelimiter = d == ";";
    } else if (plainDelimiter && line.starts_with(kCreateTable)) {
      out += kCreateTableIfNotExists;
      line.remove_prefix(kCreateTable.size());
    }
    out += line;
    pos = end;
  }
  return out;
}
// What the client prints for a failed statement ("ERROR 1050 (42S01) at line
// 3 in file: ...") or a failed client command ("ERROR at line 1: Failed to
// open file ..."). The first group is the head of the line: the error's
// number, state and line, without the message.
const base::Regex& clientErrorRegex() {
  static const base::Regex re = base::Regex::MustCompile(
      R"((?m)^(ERROR(?: [0-9]+(?: \([0-9A-Z]+\))?| at line [0-9]+)(?: at line [0-9]+)?).*$)");
  return re;
}

::fa_v1::GenericReply Reply(std::string message) {
  ::fa_v1::GenericReply r;
  r.set_message(std::move(message));
  return r;
}

// A name that comes with a backup becomes one file name inside the staging
// directory or the sink's backup directory, and part of a client command
// ("source <path>;", "use <database>;"). Refuses what would leave that
// directory or change the command: "", ".", "..", "/", control characters,
// ";", quotes, the backquote and the backslash.
base::Status checkStagedName(std::string_view what, std::string_view name) {
  bool ok = !name.empty() && name != "." && name != "..";
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f || c == '/' || c == ';' || c == '\'' || c == '"' || c == '`' || c == '\\') ok = false;
  }
  if (ok) return base::Ok();
  return InvalidArgument(base::Sprintf("%s %s is not a plain file name", what, base::QuoteClipped(name)));
}

// `name` as a quoted identifier for the client's "use": in backquotes, each
// backquote inside doubled. Unquoted, the client takes the name up to its
// first blank and treats a "#" as the start of a comment.
std::string quoteIdentifier(std::string_view name) {
  std::string out = "`";
  for (char c : name) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + "`";
}

std::string schemataFileName(const std::string& targetFilename) {
  return targetFilename.empty() ? std::string(kDefaultSchemataFile) : targetFilename;
}

// B/<id>/sql in the sink.
std::string getMySQLBackupSinkBaseTarget(const sinks::Sink& sink, const agent_state::Backup& backup) {
  return base::path::Join(sinks::GetBackupSinkBaseTarget(sink, backup), "sql");
}

std::string listText(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += " ";
    out += names[i];
  }
  return out + "]";
}

base::Result<std::vector<std::string>> findAllDatabases(const base::LoggerPtr& log, const base::ContextPtr& ctx,
                                                        const base::Clock& clock) {
  auto db = database::CreateDatabaseConnectionToSchema("", clock);
  if (auto st = db->Connect(); !st.ok()) return base::Errorf("failed to open connection to database; reason: %w", st.error());
  auto rows = db->Connection()->Query(ctx, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA");
  (void)db->Close();
  if (!rows.ok()) return base::Errorf("failed fetching databases names; reason: %w", rows.error());
  std::vector<std::string> names;
  for (const auto& row : rows->rows) {
    if (row.empty() || !row[0]) {
      return base::Errorf("failed fetching databases names during Scan; reason: %w",
                          base::Error("the schema name is NULL"));
    }
    names.push_back(*row[0]);
  }
  log->Infof("All databases found: %s", listText(names));
  return names;
}

base::Result<std::vector<std::string>> getDatabasesToBackUp(const base::LoggerPtr& log, const base::ContextPtr& ctx,
                                                            const base::Clock& clock, const std::string& databases) {
  std::vector<std::string> selected;
  if (databases.empty()) return selected;
  if (databases == "*") {
    auto all = findAllDatabases(log, ctx, clock);
    if (!all.ok()) return all.error();
    selected = std::move(*all);
  } else {
    auto record = agent_state::ReadFirstCsvRecord(databases);
    if (!record.ok()) return record.error();
    selected = std::move(*record);
  }
  std::vector<std::string> kept;
  for (std::string& name : selected) {
    bool blacklisted = false;
    for (std::string_view b : BACKUP_BLACKLIST_DATABASES) blacklisted = blacklisted || name == b;
    if (!blacklisted) kept.push_back(std::move(name));
  }
  return kept;
}

// Runs a client command, output combined. The client reports a failed
// statement of a sourced file and goes on, exiting 0: such a run fails with
// the client's error lines (the first ten). With `showOutput` false (the
// users dump, whose statements carry password hashes that the client's
// messages may quote) the error carries neither the output nor the messages,
// only the heads of the error lines; the command should then be built with
// LogNoOutput so the executor keeps the output out of the log as well.
base::Status runClient(utils::SysExecutor& executor, const utils::SystemCommand& cmd, bool showOutput = true) {
  utils::CommandOutput out = executor.Execute(cmd, true);
  if (!out.ok()) {
    const base::Error* cause = out.error().Cause();
    if (showOutput || cause == nullptr) return out.error();
    return base::Errorf("failed exec command %s; exit error: %w", cmd.String(), *cause);
  }
  const std::vector<std::vector<std::string>> errors = clientErrorRegex().FindAllSubmatch(out.output);
  if (errors.empty()) return base::Ok();
  std::string text;
  for (size_t i = 0; i < errors.size() && i < 10; ++i) {
    if (i > 0) text += "; ";
    text += cmd.Mask(errors[i][showOutput ? 0 : 1]);
  }
  if (errors.size() > 10) text += base::Sprintf("; and %d more", errors.size() - 10);
  return base::Errorf("%d statement(s) failed in command %s: %s", errors.size(), cmd.String(), text);
}

base::Result<utils::SystemCommand> clientCommand(const base::ContextPtr& ctx, std::string statement,
                                                 utils::OutputOption output = utils::OutputOption::LogAllOutput) {
  return utils::CreateSystemCommand(utils::WithExecutable(configuration::GetString(configuration::MYSQL_CLIENT)),
                                    utils::WithArguments("-e", std::move(statement)), utils::WithContext(ctx),
                                    utils::WithOutputOption(output));
}

// A staged file that is about to be read or edited by another program: it
// must open as a regular file, never through a link and without blocking (a
// missing file is left to the step that reads it).
base::Status checkStagedFile(const std::string& path) {
  base::Result<base::UniqueFd> fd = base::OpenRegularFile(path, O_RDONLY);
  if (fd.ok() || base::IsNotExist(fd.error())) return base::Ok();
  return fd.error();
}

// Closes `f` once, reporting the failure of the final flush.
base::Status closeFile(std::FILE*& f, const std::string& path) {
  if (f == nullptr) return base::Ok();
  const int rc = std::fclose(f);
  f = nullptr;
  if (rc != 0) return base::PathError("close", path, errno);
  return base::Ok();
}

// Leaves out the lines of the users dump that begin with "Dump completed"
// (they are no SQL). The cleaned copy replaces the dump only when a line was
// left out; on every failure the dump stays as it was and the copy is removed.
base::Status fixUsersDump(const base::LoggerPtr& log, const std::string& usersFile) {
  const std::string fixedFile = base::path::Join(base::path::Dir(usersFile), kUsersFixedFile);
  // The copy is always a new file: whatever has its name (a copy left by an
  // earlier run, a link) is removed first, and no link is followed.
  if (::unlink(fixedFile.c_str()) != 0 && errno != ENOENT) return base::PathError("remove", fixedFile, errno);
  int fd;
  do {
    fd = ::open(fixedFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0750);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return base::PathError("open", fixedFile, errno);
  std::FILE* out = ::fdopen(fd, "w");
  if (out == nullptr) {
    const int err = errno;
    ::close(fd);
    ::unlink(fixedFile.c_str());
    return base::PathError("open", fixedFile, err);
  }
  // The dump opens as a regular file only: not through a link, and a named
  // pipe in its place is refused instead of waiting for a writer.
  std::FILE* in = nullptr;
  base::Status result = base::Ok();
  base::Result<base::UniqueFd> inFd = base::OpenRegularFile(usersFile, O_RDONLY);
  if (!inFd.ok()) {
    result = inFd.error();
  } else {
    in = ::fdopen(inFd->get(), "r");
    if (in == nullptr) {
      result = base::PathError("open", usersFile, errno);
    } else {
      inFd->Release();
    }
  }
  bool needsFix = false;
  if (in != nullptr) {
    char* line = nullptr;
    size_t cap = 0;
    for (;;) {
      errno = 0;
      const ssize_t n = ::getline(&line, &cap, in);
      if (n < 0) {
        if (std::ferror(in)) result = base::PathError("read", usersFile, errno != 0 ? errno : EIO);
        break;
      }
      const std::string_view text(line, static_cast<size_t>(n));
      if (text.starts_with("Dump completed")) {
        needsFix = true;
        continue;
      }
      if (std::fwrite(text.data(), 1, text.size(), out) != text.size()) {
        result = base::PathError("write", fixedFile, errno != 0 ? errno : EIO);
        break;
      }
    }
    std::free(line);
    std::fclose(in);
  }
  if (result.ok() && std::fflush(out) != 0) result = base::PathError("write", fixedFile, errno);
  if (base::Status closed = closeFile(out, fixedFile); result.ok() && !closed.ok()) result = closed;
  if (!result.ok()) {
    ::unlink(fixedFile.c_str());
    return result;
  }
  if (!needsFix) {
    if (::unlink(fixedFile.c_str()) != 0) return base::PathError("remove", fixedFile, errno);
    return base::Ok();
  }
  log->Infof("Removed the \"Dump completed\" lines of %s", usersFile);
  if (::rename(fixedFile.c_str(), usersFile.c_str()) != 0) {
    return base::Errorf("rename %s %s: %s", fixedFile, usersFile, base::ErrnoText(errno));
  }
  return base::Ok();
}

}  // namespace

// ---- BackupMetadata ----------------------------------------------------------

base::Status MysqldServer::uploadMetadata(const base::ContextPtr& ctx, sinks::Sink& sink,
                                          const agent_state::Backup& backup, const std::string& content,
                                          const std::string& fileName) {
  const std::string target = base::path::Join(getMySQLBackupSinkBaseTarget(sink, backup), fileName);
  Log->Infof("Copying SQL schemata to '%s'", target);
  sinks::StringReader reader(content);
  if (base::Status st = sink.CopyToRemote(ctx, reader, target); !st.ok()) {
    return base::Errorf("could not upload schemata file to '%s'; reason: %w", target, st.error());
  }
  Log->Infof("Finished uploading SQL schemata");
  return base::Ok();
}

base::Status MysqldServer::backupDatabases(const base::ContextPtr& ctx, sinks::Sink& sink,
                                           const agent_state::Backup& backup,
                                           const std::vector<std::string>& databases, const std::string& fileName) {
  if (databases.empty()) {
    Log->Infof("No databases to back up metadata! Still uploading schemata file though.");
    return uploadMetadata(ctx, sink, backup, "", fileName);
  }
  Log->Infof("Taking mysqldump of database(s) %s", listText(databases));
  std::vector<std::string> args = {"--host=127.0.0.1", "--no-data", "--skip-add-drop-table", "--triggers",
                                   "--routines",       "--events",  "--databases"};
  // The names come last, after "--": none of them is read as an option.
  args.emplace_back("--");
  args.insert(args.end(), databases.begin(), databases.end());
  auto cmd = utils::CreateSystemCommand(utils::WithExecutable(configuration::GetString(configuration::MYSQLDUMP_BIN)),
                                        utils::WithArguments(std::move(args)), utils::WithContext(ctx),
                                        utils::WithOutputOption(utils::OutputOption::LogStderrOnly));
  if (!cmd.ok()) return base::Errorf("could not backup databases; reason: %w", cmd.error());
  Log->Debugf("Executing backup command '%s'", cmd->String());
  utils::CommandOutput out = executor_->Execute(*cmd, false);
  if (!out.ok()) return base::Errorf("could not backup databases; reason: %w", out.error());
  const std::string dump = addIfNotExists(out.output);
  return uploadMetadata(ctx, sink, backup, dump, fileName);
}

base::Status MysqldServer::backupUsers(const base::ContextPtr& ctx, sinks::Sink& sink,
                                       const agent_state::Backup& backup) {
  Log->Infof("Starting mysqlpump of users");
  // The dump holds the accounts' password hashes: its standard output is
  // never logged.
  auto cmd = utils::CreateSystemCommand(
      utils::WithExecutable(configuration::GetString(configuration::MYSQLPUMP_BIN)),
      utils::WithArguments("--host=127.0.0.1", "--exclude-databases=%",
                           "--exclude-users=root,mysql.sys,mysql.session,mysql.infoschema", "--users"),
      utils::WithContext(ctx), utils::WithOutputOption(utils::OutputOption::LogStderrOnly));
  if (!cmd.ok()) return base::Errorf("could not backup 'users' database; reason: %w", cmd.error());
  utils::CommandOutput out = executor_->Execute(*cmd, false);
  if (!out.ok()) return base::Errorf("could not backup 'users' database; reason: %w", out.error());
  return uploadMetadata(ctx, sink, backup, out.output, std::string(kUsersFile));
}

base::Result<::fa_v1::BackupReply> MysqldServer::BackupMetadata(const base::ContextPtr& ctx,
                                                                const ::fa_v1::MySQLBackupParams& req) {
  Log->Infof("Received call to create a backup of MySQL metadata");
  if (!req.has_backupparams()) return InvalidArgument(std::string(kMissingParams));
  const std::string fileName = schemataFileName(req.targetfilename());
  MERROW_RETURN_IF_ERROR(checkStagedName("target file name", fileName));
  const ::fa_v1::BackupParams& params = req.backupparams();
  Log->Debugf("marshalled backup params: {BackupId:%d SinkType:%s SinkParameters:%s}", params.backupid(),
              params.sinktype(), params.sinkparameters());

  base::Result<agent_state::Backup> backup = fa_v1::common::UnmarshallBackupParams(&params);
  if (!backup.ok()) return Internal(backup.error().Text());

  base::Result<std::vector<std::string>> databases =
      getDatabasesToBackUp(Log, ctx, clock_, req.databaseswithmysqlmetadata());
  if (!databases.ok()) {
    return Internal(base::Sprintf("failed get databases to backup MySQL metadata; reason: %v", databases.error()));
  }
  Log->Infof("Databases to back up MySQL metadata: %s", listText(*databases));

  base::Result<sinks::SinkPtr> sink = sinks_->GetSink(Log, *backup);
  if (!sink.ok()) return Internal(base::Sprintf("failed to construct backup sink; reason: %v", sink.error()));

  const base::ContextPtr schemataCtx = base::Context::WithTimeout(ctx, 1h);
  if (base::Status st = backupDatabases(schemataCtx, **sink, *backup, *databases, fileName); !st.ok()) {
    return Internal(base::Sprintf("failed to backup databases; reason: %v", st.error()));
  }
  // Its own 5 minutes, counted from here within the call's deadline.
  const base::ContextPtr usersCtx = base::Context::WithTimeout(ctx, 5min);
  if (base::Status st = backupUsers(usersCtx, **sink, *backup); !st.ok()) {
    return Internal(base::Sprintf("failed to backup users; reason: %v", st.error()));
  }

  ::fa_v1::BackupReply reply;
  reply.mutable_message()->set_message(
      base::Sprintf("Successfully took MySQL backup and uploaded to %s", params.sinktype()));
  for (const std::string& name : *databases) reply.add_databasenames(name);
  reply.add_databasenames(std::string(kUsersDatabase));
  return reply;
}

// ---- PrepareRestoreBackupMetadata -------------------------------------------

base::Result<::fa_v1::GenericReply> MysqldServer::PrepareRestoreBackupMetadata(
    const base::ContextPtr& ctx, const ::fa_v1::MySQLdPrepareBackupRestoreParams& req) {
  Log->Infof("Received call to prepare MySQL backup metadata so the MySQLd can restore from it");
  base::Result<agent_state::Backup> backup =
      fa_v1::common::UnmarshallBackupParams(req.has_backupparams() ? &req.backupparams() : nullptr);
  if (!backup.ok()) return Internal(backup.error().Text());

  if (req.fetchbackup()) {
    base::Status fetched = [&]() -> base::Status {
      base::Result<sinks::SinkPtr> sink = sinks_->GetSink(Log, *backup);
      if (!sink.ok()) return sink.error();
      base::Result<std::string> staging = fa_v1::common::PrepareStagingDirectory(backup->Id, "sql");
      if (!staging.ok()) return staging.error();
      const base::ContextPtr downloadCtx = base::Context::WithTimeout(ctx, 10min);
      return (*sink)->CopyToLocal(downloadCtx, getMySQLBackupSinkBaseTarget(**sink, *backup),
                                  fa_v1::common::MySQLBackupStagingDirectory(backup->Id));
    }();
    if (!fetched.ok()) {
      Log->Errorf("Failed to download MySQL schema backups; error: %v", fetched.error());
      return Internal(base::Sprintf("failed to fetch backup; reason: %v", fetched.error()));
    }
  }
  return Reply("Successfully prepared MySQL backup metadata to restore from it");
}

// ---- RestoreMetadata -------------------------------------------------------

base::Status MysqldServer::restoreMetadataDeprecated(const base::ContextPtr& ctx, uint32_t backupId,
                                                     const std::vector<std::string>& databases) {
  const std::string dir = fa_v1::common::MySQLBackupStagingDirectory(backupId);
  if (!databases.empty()) {
    MERROW_RETURN_IF_ERROR(fa_v1::common::CheckStagingDirectory(backupId, "sql"));
  }
  for (const std::string& name : databases) {
    const std::string file = base::path::Join(dir, name + ".sql");
    MERROW_RETURN_IF_ERROR(checkStagedFile(file));
    if (base::Status st = executor_->Sed(file, "", dropTableRegex()); !st.ok()) {
      return base::Errorf("failed to remove DROP TABLE statement from file %s; reason: %w", file, st.error());
    }
    if (base::Status st = executor_->Sed(file, std::string(kCreateTableIfNotExists), createTableRegex()); !st.ok()) {
      return base::Errorf(
          "failed to replace CREATE TABLE statement with CREATE TABLE IF NOT EXISTS for file %s; reason: %w", file,
          st.error());
    }
    Log->Infof("Restoring schema from %s", file);
    auto cmd = clientCommand(ctx, base::Sprintf("use %s; source %s;", quoteIdentifier(name), file));
    if (!cmd.ok()) return cmd.error();
    if (base::Status st = runClient(*executor_, *cmd); !st.ok()) {
      return base::Errorf("could not restore schema for database %s; reason: %w", name, st.error());
    }
  }
  return base::Ok();
}

base::Result<::fa_v1::GenericReply> MysqldServer::RestoreMetadata(const base::ContextPtr& ctx,
                                                                  const ::fa_v1::MySQLRestoreBackupParams& req) {
  Log->Infof("Received call to restore metadata on MySQLd");
  if (!req.has_backupparams()) return InvalidArgument(std::string(kMissingParams));
  const std::string fileName = schemataFileName(req.targetfilename());
  MERROW_RETURN_IF_ERROR(checkStagedName("target file name", fileName));
  const uint32_t backupId = req.backupparams().backupid();
  const std::string schemataFile = base::path::Join(fa_v1::common::MySQLBackupStagingDirectory(backupId), fileName);

  base::Result<struct stat> info = base::Lstat(schemataFile);
  if (!info.ok() && !base::IsNotExist(info.error())) {
    const std::string text =
        base::Errorf("failed getting fileinfo from file '%s'; reason: %w", schemataFile, info.error()).Text();
    Log->Errorf("%s", text);
    return Internal(text);
  }

  if (info.ok()) {
    Log->Infof("Restoring MySQL metadata from file '%s'", schemataFile);
    base::Status restored = [&]() -> base::Status {
      MERROW_RETURN_IF_ERROR(fa_v1::common::CheckStagingDirectory(backupId, "sql"));
      MERROW_RETURN_IF_ERROR(checkStagedFile(schemataFile));
      auto cmd = clientCommand(ctx, base::Sprintf("source %s;", schemataFile));
      if (!cmd.ok()) return cmd.error();
      Log->Debugf("Restore metadata command: %s", cmd->String());
      return runClient(*executor_, *cmd);
    }();
    if (!restored.ok()) {
      const std::string text = base::Errorf("failed to restore MySQL metadata; reason: %w", restored.error()).Text();
      Log->Errorf("%s", text);
      return Internal(text);
    }
    Log->Infof("Finished restoring MySQL metadata (including views and procedures) from file '%s'", schemataFile);
    return Reply("Successfully restored MySQL metadata");
  }

  Log->Warnf("%v; assuming the backup is from an older merrow version (< 0.8.x)", info.error());
  // Every name is checked before the first database is restored.
  std::vector<std::string> databases;
  for (const std::string& name : req.databasenames()) {
    if (name == kUsersDatabase || name.find_first_not_of(" \t\n\v\f\r") == std::string::npos) continue;
    MERROW_RETURN_IF_ERROR(checkStagedName("database name", name));
    databases.push_back(name);
  }
  if (base::Status st = restoreMetadataDeprecated(ctx, backupId, databases); !st.ok()) {
    return Internal(
        base::Sprintf("failed restoring MySQL metadata from older merrow version (< 0.8.x); reason: %v", st.error()));
  }
  return Reply("Successfully restored MySQL metadata");
}

// ---- RestoreBackedUpUsers ----------------------------------------------------

base::Result<::fa_v1::GenericReply> MysqldServer::RestoreBackedUpUsers(const base::ContextPtr& ctx,
                                                                       const ::fa_v1::BackupParams& req) {
  Log->Infof("Received call to restore MySQL users from backup");
  if (req.backupid() == 0) return InvalidArgument("backup id cannot be empty");
  const std::string usersFile =
      base::path::Join(fa_v1::common::MySQLBackupStagingDirectory(req.backupid()), kUsersFile);
  Log->Infof("Restoring MySQL users from %s", usersFile);

  base::Status restored = [&]() -> base::Status {
    MERROW_RETURN_IF_ERROR(fa_v1::common::CheckStagingDirectory(req.backupid(), "sql"));
    MERROW_RETURN_IF_ERROR(fixUsersDump(Log, usersFile));
    const base::ContextPtr runCtx =
        base::Context::WithTimeout(ctx, configuration::GetDuration(configuration::TIMEOUT_MYSQL_RESTORE_USERS));
    auto cmd = clientCommand(runCtx, base::Sprintf("source %s;", usersFile), utils::OutputOption::LogNoOutput);
    if (!cmd.ok()) return cmd.error();
    if (base::Status st = runClient(*executor_, *cmd, false); !st.ok()) {
      return base::Errorf("could not restore MySQL users; reason: %w", st.error());
    }
    Log->Infof("Finished restoring MySQL users from %s", usersFile);
    return base::Ok();
  }();
  if (!restored.ok()) return Internal(base::Sprintf("failed to restore MySQL users; reason: %v", restored.error()));
  return Reply("Successfully restored MySQL users from backup");
}

}  // namespace merrow::mysqlds
