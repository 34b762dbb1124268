// The MySQL server of this host: status, start (my.cnf, environment file,
// initialisation, start with retries) and stop.
#include "follower_actions/fa_v1/mysqlds/mysqld_server.h"

#include <ftw.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "base/format.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/regex.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/common/common.h"
#include "follower_actions/fa_v1/common/node_service.h"
#include "grpctools/status.h"
#include "resources/my_cnf.h"
#include "utils/command.h"

namespace merrow::mysqlds {

namespace {

using namespace std::chrono_literals;
using fa_v1::common::Internal;
using fa_v1::common::InvalidArgument;
using StatusReply = ::fa_v1::CheckMysqldStatusReply;

// Turns each request into external commands that run through one shared executor, with
// supervisorctl or systemctl chosen at each call. Start is the long path: it asks CheckStatus,
// stops the server unless that reported it as not running, has Configure write the option and
// environment files, empties the data directory, initialises it as the directory's owner and then
// starts the unit. The order matters, because the initialisation reads the my.cnf just written and
// needs an empty directory. A start that gets as far as the initialisation therefore discards the
// previous databases.
constexpr std::string_view kUnit = "mysqld";
// Reads a table of the NDB information database, so success shows that the server can reach the
// cluster, not merely that it accepts connections.
constexpr std::string_view kReadinessQuery = "SELECT count(*) FROM ndbinfo.nodes";
constexpr mode_t kMyCnfMode = 0640;

// ERROR has to come before NDB in the client output: "ERROR 1296 (HY000): Got error 157 from
// NDBCLUSTER" matches, while "ERROR 2002 (HY000): Can't connect" does not.
const base::Regex& mysqlErrorRegex() {
  static const base::Regex r = base::Regex::MustCompile(".*ERROR.*NDB.*");
  return r;
}
// The line break in group 1 ties the key to the start of a line. After "pool" only blanks and the
// equals sign may follow, so the longer "-nodeids" key is not hit. Group 3 is the old number and
// may be empty; groups 1, 2 and 4 have to be put back by the replacement.
const base::Regex& regNumConnectionsMysqlConf() {
  static const base::Regex r =
      base::Regex::MustCompile(R"((\r\n|\r|\n)(ndb-cluster-connection-pool\s*\=\s*)([0-9]*)(\r\n|\r|\n))");
  return r;
}
// The equals sign is optional and stands outside group 2, so a bare key matches too and the
// replacement has to supply its own "=". The last group takes the rest of the line, which drops
// the old list whatever its length.
const base::Regex& regNodeIdsMysqlConf() {
  static const base::Regex r =
      base::Regex::MustCompile(R"((\r\n|\r|\n)(ndb-cluster-connection-pool-nodeids)(\s*\=)?([^\S\r\n]*)?(.*))");
  return r;
}
// Group 1 keeps the key with its original spacing; only the ON or OFF in group 2 is exchanged.
const base::Regex& regAllowBenchmarksMysqlConf() {
  static const base::Regex r = base::Regex::MustCompile(R"((local_infile\s*\=\s*)(ON|OFF))");
  return r;
}


// The supervisor program in the container test mode; else the system unit.
bool containerMode() {
  // Being detached wins over the test flag: with both set, the systemctl commands are used.
  return configuration::GetBool(configuration::DOCKER_TEST) && !configuration::IsDetached();
}
std::string supervisorProgram() { return base::Sprintf("virelo:%s", kUnit); }

// `systemctl <verb> mysqld`, or `supervisorctl <verb> virelo:mysqld` in the
// container mode.
std::vector<utils::SystemCommandOptionsFunc> unitCommand(std::string_view verb) {
  if (containerMode()) {
    return {utils::WithExecutable("supervisorctl"), utils::WithArguments(std::string(verb), supervisorProgram())};
  }
  return {utils::WithExecutable("systemctl"), utils::WithArguments(std::string(verb), std::string(kUnit))};
}

// Joins the options that name the command with those that limit it. A failure to build the command
// comes back in the result, so callers check it before they dereference.
base::Result<utils::SystemCommand> buildCommand(std::vector<utils::SystemCommandOptionsFunc> opts,
                                                std::vector<utils::SystemCommandOptionsFunc> more) {
  opts.insert(opts.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
  return utils::CreateSystemCommand(opts);
}

// A text as one word of a POSIX shell command line.
std::string shellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
      // quote added and the word reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

// A value of an option file in double quotes: the option parser reads \\ and
// \" back as \ and ".
std::string optionFileQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    // The backslash goes in before the character itself, so a\b"c is written as "a\\b\"c".
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// The search resumes behind the inserted text, so a value that itself contains `from` is not
// replaced again and cannot loop. `from` must not be empty, since an empty text is found at every
// position and the loop would not end.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

base::Result<std::string> userName(int uid) {
  // The strings in `pw` point into this buffer, which is why the name is copied into a std::string
  // before the function returns.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns the error number itself. An id without an entry is no error to it: rc is 0
  // and `found` stays null, hence the two separate tests below.
  const int rc = ::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found);
  if (rc != 0) return base::Errorf("user: lookup userid %d: %s", uid, base::ErrnoText(rc));
  if (found == nullptr) return base::Errorf("user: unknown userid %d", uid);
  return std::string(pw.pw_name);
}

// Callback of nftw; returning 0 keeps the walk going even after a failed removal. FTW_DEPTH visits
// the contents before their directory, which is then empty and can be removed, and FTW_PHYS
// removes a symbolic link itself instead of following it.
int removeEntry(const char* path, const struct stat*, int, FTW* ftw) {
  if (ftw->level == 0) return 0;  // the directory itself stays
  ::remove(path);                 // a failure shows in the initialisation that follows
  return 0;
}

// Removes everything below `dir` and keeps `dir` with its owner and mode.
void emptyDirectory(const std::string& dir) { ::nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS); }

}  // namespace

MysqldServer::MysqldServer(base::LoggerPtr log, utils::SysExecutorPtr executor,
                           std::shared_ptr<sinks::SinkFactory> sinks, const base::Clock& clock, base::Sleeper& sleeper)
    : Log(std::move(log)), executor_(std::move(executor)), sinks_(std::move(sinks)), clock_(clock), sleeper_(sleeper) {}

std::shared_ptr<MysqldServer> NewMysqldServer(base::LoggerPtr log, utils::SysExecutorPtr executor,
                                              std::shared_ptr<sinks::SinkFactory> sinks, const base::Clock& clock,
                                              base::Sleeper& sleeper) {
  return std::make_shared<MysqldServer>(std::move(log), std::move(executor), std::move(sinks), clock, sleeper);
}

// The pauses in CheckStatus and Start both go through here, so a detached configuration runs
// without them.
void MysqldServer::sleep(base::Duration d, const base::ContextPtr& ctx) {
  if (configuration::IsDetached()) return;
  sleeper_.Sleep(d, ctx.get());
}

// Puts commas between the ids only: {4, 7, 9} gives "4,7,9" and an empty list gives an empty text.
std::string sliceToCsv(const std::vector<int32_t>& ids) {
  std::string out;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += std::to_string(ids[i]);
  }
  return out;
}

// ---- CheckStatus ------------------------------------------------------------

base::Result<::fa_v1::CheckMysqldStatusReply> MysqldServer::CheckStatus(const base::ContextPtr& ctx,
                                                                        const ::fa_v1::Empty&) {
  Log->Infof("Probing MySQLd service");
  // One deadline covers both the unit check and the query. The 8 s pause of the container mode
  // counts against it too, leaving at most 22 s for the query.
  auto limited = base::Context::WithTimeout(ctx, 30s);
  StatusReply reply;
  auto answer = [&](StatusReply::serviceStatus status, std::string message) {
    reply.set_status(status);
    reply.mutable_message()->set_message(std::move(message));
    return reply;
  };

  if (!containerMode()) {
    // `systemctl is-active` exits with a non-zero code for a unit that is not active, so a failed
    // command is answered as ServiceNotRunning and not returned as an error.
    auto cmd = buildCommand(unitCommand("is-active"), {utils::WithContext(limited), utils::WithMaxRetries(5)});
    if (!cmd.ok()) return Internal(base::Sprintf("failed to create SystemCommand; reason: %v", cmd.error()));
    if (auto out = executor_->Execute(*cmd, true); !out.ok()) {
      std::string message =
          base::Sprintf("MySQLd program is inactive; status output: '%s'; reason: %v", out.output, out.error());
      Log->Infof("%s", message);
      return answer(StatusReply::ServiceNotRunning, std::move(message));
    }
    Log->Infof("MySQLd systemd unit is running");
  } else {
    auto cmd = buildCommand(unitCommand("status"), {utils::WithContext(limited), utils::WithMaxRetries(4)});
    if (!cmd.ok()) return Internal(base::Sprintf("failed to create SystemCommand; reason: %v", cmd.error()));
    auto out = executor_->Execute(*cmd, false);
    if (!out.ok()) return Internal(base::Sprintf("failed checking status of MySQLd program; reason: %v", out.error()));
    Log->Infof("MySQLd status: %s", out.output);
    // A program still starting is answered at once as alive, without the pause and the query.
    // Start then treats it as something to stop first.
    if (out.output.find("STARTING") != std::string::npos) {
      Log->Infof("MySQLd is starting");
      return answer(StatusReply::ServiceAlive, "MySQLd is starting");
    }
    if (out.output.find("RUNNING") == std::string::npos) {
      return answer(StatusReply::ServiceNotRunning,
                    base::Sprintf("MySQLd program is not running; status output: '%s'", out.output));
    }
    Log->Infof("MySQLd supervisord unit is running");
    sleep(8s, ctx);
  }

  // Nothing secret may go into these arguments, because the command's text is written to the log
  // and into the error below.
  auto query = utils::CreateSystemCommand(utils::WithExecutable(configuration::GetString(configuration::MYSQL_CLIENT)),
                                          utils::WithArguments("-e", std::string(kReadinessQuery)),
                                          utils::WithContext(limited));
  if (!query.ok()) return Internal(base::Sprintf("failed to create SystemCommand; reason: %v", query.error()));
  Log->Infof("Executing command: %s", query->String());
  auto out = executor_->Execute(*query, true);
  if (out.ok()) {
    Log->Infof("MySQLd is ready");
    return answer(StatusReply::ServiceReady, "MySQLd is ready");
  }
  base::Error err = base::Errorf("error executing command %s; reason: %w", query->String(), out.error());
  // Only an NDB error counts as a live server that is not ready. Other failures of the client
  // leave the state unknown and go back as an error, which Start also takes as a reason to stop
  // the server.
  if (mysqlErrorRegex().Match(out.output)) {
    const std::string notReady = "MySQLd service is running but it's not ready yet";
    Log->Errorf("%v", err);
    Log->Errorf("%s", notReady);
    return answer(StatusReply::ServiceAlive, notReady);
  }
  return Internal(err.Text());
}

// ---- Stop ------------------------------------------------------------------

base::Status MysqldServer::stopMySQLd(const base::ContextPtr& ctx, bool ignoreFailure) {
  // The limits fit together: 4 times 30 s is the 120 s of the whole deadline. Changing one calls
  // for a look at the others.
  auto limited = base::Context::WithTimeout(ctx, 120s);
  auto cmd = buildCommand(unitCommand("stop"), {utils::WithContext(limited), utils::WithTimeoutPerRetry(30s),
                                                 utils::WithMaxRetries(4)});
  if (!cmd.ok()) return cmd.error();
  if (auto out = executor_->Execute(*cmd, true); !out.ok()) {
    // The flag covers only the execution; a command that could not be built has already been
    // returned as an error above.
    if (!ignoreFailure) return out.error();
    Log->Warnf("Failed to stop MySQLd but ignore failure flag is set; reason: %s", out.error());
  }
  return base::Ok();
}

base::Result<::fa_v1::GenericReply> MysqldServer::Stop(const base::ContextPtr& ctx,
                                                       const ::fa_v1::StopMySQLdParams& req) {
  Log->Infof("Received call to stop MySQLd");
  if (auto st = stopMySQLd(ctx, req.ignorefailure()); !st.ok()) {
    return Internal(base::Sprintf("failed to stop MySQLd; reason: %v", st.error()));
  }
  ::fa_v1::GenericReply reply;
  reply.set_message("Successfully stopped MySQLd process");
  return reply;
}

// ---- Configuration files -----------------------------------------------------

base::Status MysqldServer::Configure(const base::ContextPtr&, std::vector<int32_t> nodeIds,
                                     const std::string& mgmConnectionString, bool allowBenchmarks) {
  Log->Infof("Starting to configure MySQLd files");
  // The checks come before the first write, so a rejected argument leaves both files as they were.
  if (nodeIds.empty()) return InvalidArgument("supplied node ids cannot be empty");
  if (mgmConnectionString.empty()) return InvalidArgument("mgmConnectionString cannot be empty");
  // It becomes a line of my.cnf and of the environment file.
  if (auto st = fa_v1::common::CheckSingleLine("mgmConnectionString", mgmConnectionString); !st.ok()) {
    return InvalidArgument(st.error().Text());
  }
  if (auto st = fa_v1::common::CheckConnectionString("mgmConnectionString", mgmConnectionString); !st.ok()) {
    return InvalidArgument(st.error().Text());
  }
  // Works on the method's own copy. Sorting makes the written line independent of the request's
  // order: {7, 4} and {4, 7} both give "4,7". Duplicates are kept and counted.
  std::sort(nodeIds.begin(), nodeIds.end());
  if (auto st = SedValuesInFiles(nodeIds, mgmConnectionString, allowBenchmarks); !st.ok()) {
    return Internal(base::Sprintf("failed to sed values into files; reason: %v", st.error()));
  }
  return base::Ok();
}

// Starts from the built-in template each time, so manual edits to my.cnf do not survive. The
// connection string goes in unquoted, which is why Configure checks it beforehand.
base::Status MysqldServer::SedValuesInFiles(const std::vector<int32_t>& nodeIds,
                                            const std::string& mgmConnectionString, bool allowBenchmarks) {
  const std::string myCnf = configuration::GetString(configuration::MYSQL_CONF_FILE);
  Log->Infof("customizing my.cnf file at '%s' with node ids %v, mgmConnectString '%s', allowBenchmarks %v", myCnf,
             nodeIds, mgmConnectionString, allowBenchmarks);
  std::string text = replaceAll(std::string(resources::MyCnfTemplate), "MGM_CONN_STRING", mgmConnectionString);
  // The braces keep the group number apart from the digits that follow: with three ids, "${2}3" is
  // group 2 and then 3, whereas "$23" would name another group. Pool size and id list come from
  // the same vector and so agree.
  text = regNumConnectionsMysqlConf().ReplaceAll(text, base::Sprintf("${1}${2}%d${4}", nodeIds.size()));
  text = regNodeIdsMysqlConf().ReplaceAll(text, base::Sprintf("${1}${2}=%s", sliceToCsv(nodeIds)));
  // OFF is written explicitly as well, so the result does not depend on the template's value.
  text = regAllowBenchmarksMysqlConf().ReplaceAll(text, allowBenchmarks ? "${1}ON" : "${1}OFF");
  // The account last, as plain text: its values are no patterns.
  text = replaceAll(std::move(text), "CLIENT_ACCOUNT_USER",
                    optionFileQuote(configuration::GetString(configuration::MYSQL_CLIENT_USER)));
  text = replaceAll(std::move(text), "CLIENT_ACCOUNT_PASSWORD",
                    optionFileQuote(configuration::GetString(configuration::MYSQL_CLIENT_PASSWORD)));

  // The file holds the client password: readable by its owner and by the
  // group of the MySQL data directory's owner, whose server and tools read it.
  gid_t gid = ::getegid();
  // A failed owner lookup is no error here; the file then gets the effective group of this
  // process.
  if (auto owner = executor_->GetOwner(configuration::GetString(configuration::VIRELO_DATA_DIR_MYSQLD));
      owner.ok() && owner->gid >= 0) {
    gid = static_cast<gid_t>(owner->gid);
  }
  if (auto st = base::ReplaceFileAtomically(myCnf, text, kMyCnfMode, ::geteuid(), gid); !st.ok()) {
    return base::Errorf("failed to write my.cnf file; reason: %w", st.error());
  }

  const std::string envFile = configuration::GetString(configuration::MYSQLD_ENV_VARIABLES_FILE);
  Log->Infof("configuring env file '%s' with mgmConnectionString '%s'", envFile, mgmConnectionString);
  // Runs after my.cnf has been replaced, so a failure here leaves the new my.cnf beside an
  // environment file that was not brought up to date.
  return executor_->Sed(envFile, fa_v1::common::EnvLineReplacement("MGM_CONN_STRING", mgmConnectionString),
                        fa_v1::common::RegexMgmConnString());
}

// ---- Start -----------------------------------------------------------------

base::Result<::fa_v1::GenericReply> MysqldServer::Start(const base::ContextPtr& ctx,
                                                        const ::fa_v1::MySQLdStartParams& req) {
  Log->Infof("Received call to start MySQLd. Checking its status first.");
  auto status = CheckStatus(ctx, ::fa_v1::Empty());
  // Stopping is the default: an unknown status is handled like a running server, and only a clear
  // ServiceNotRunning skips the stop.
  bool stopFirst = true;
  if (!status.ok()) {
    Log->Errorf("Failed checking status of MySQLd first; reason: %v", status.error());
  } else if (status->status() == StatusReply::ServiceNotRunning) {
    Log->Infof("There is no MySQLd running on this host, no need to stop it first.");
    stopFirst = false;
  } else {
    Log->Infof("The MySQLd is not unambiguously stopped on this host. Will stop it before starting it again.");
  }
  if (stopFirst) {
    if (auto st = stopMySQLd(ctx, false); !st.ok()) {
      Log->Errorf("Failed stopping MySQLd first; reason: %v", st.error());
    } else {
      Log->Infof("Successfully stopped the MySQLd process");
      if (!configuration::IsDetached()) {
        Log->Infof("Waiting %s before starting the MySQLd process up again", "10s");
        sleep(10s, ctx);
      }
    }
  }

  if (!req.initial()) return InvalidArgument("we do not support running a non-initial start for MySQLds");

  // Shared by everything from the configuration to the last start attempt; the status check and
  // the stop above have their own limits. The start's 5 times 180 s takes 900 s of it, leaving 180
  // s for the rest.
  auto limited = base::Context::WithTimeout(ctx, 1080s);
  std::vector<int32_t> nodeIds(req.nodeids().begin(), req.nodeids().end());
  // Arguments rejected by Configure reach the caller as an Internal error, with the original
  // reason in its text.
  if (auto st = Configure(limited, std::move(nodeIds), req.mgmconnectionstring(), req.allowbenchmarks()); !st.ok()) {
    return Internal(base::Sprintf("failed configuring files for MySQLd; reason: %v", st.error()));
  }

  Log->Infof("Initializing MySQLd");
  const std::string dataDir = configuration::GetString(configuration::VIRELO_DATA_DIR_MYSQLD);
  // The owner decides which account runs the initialisation, so that the new files belong to the
  // user who owns the directory.
  auto owner = executor_->GetOwner(dataDir);
  if (!owner.ok()) {
    return Internal(base::Sprintf("failed to init start MySQLd; could not find user; reason: %v", owner.error()));
  }
  std::string user;
  if (!configuration::IsDetached()) {
    auto name = userName(owner->uid);
    if (!name.ok()) {
      return Internal(base::Sprintf("failed to init start MySQLd; could not find username; reason: %v", name.error()));
    }
    user = *name;
  }

  // Emptied rather than removed: the directory keeps the owner and mode that
  // the next start looks up, also when this initialisation fails. A data
  // directory reached through a symbolic link is emptied where it lies; the
  // refusals apply to that place, not to the name of the link.
  // A path that does not resolve has nothing to empty.
  std::string resolved = dataDir;
  // With a null second argument realpath allocates the result, so it has to be freed once copied.
  if (char* real = ::realpath(dataDir.c_str(), nullptr); real != nullptr) {
    resolved = real;
    std::free(real);
  }
  // Both names are tested: "/data/.." is cleaned to "/", and a link that points to "/" looks
  // harmless by its own name but is caught in its resolved form.
  for (const std::string& path : {dataDir, resolved}) {
    if (const std::string clean = base::path::Clean(path); clean.empty() || clean == "/" || clean == ".") {
      return Internal(
          base::Sprintf("failed to init start MySQLd; refusing to empty the data directory '%s'", dataDir));
    }
  }
  // The returns above leave the old data untouched; from here on it is gone. mysqld refuses to
  // initialise a directory that has files in it, so an entry that could not be removed surfaces as
  // a failed initialisation.
  emptyDirectory(resolved);

  // `su -c` hands this text to a shell, hence the quoting of both paths. mysqld accepts
  // --defaults-file only as its first option, so it has to stay in front.
  const std::string initText = base::Sprintf(
      "%s --defaults-file=%s --initialize-insecure --explicit_defaults_for_timestamp",
      shellQuote(configuration::GetString(configuration::MYSQLD_BIN)),
      shellQuote(configuration::GetString(configuration::MYSQL_CONF_FILE)));
  auto init = utils::CreateSystemCommand(utils::WithExecutable("su"), utils::WithArguments(user, "-c", initText),
                                         utils::WithContext(limited));
  if (!init.ok()) {
    return Internal(base::Sprintf("failed to initialize MySQLd; could not construct command; reason: %v", init.error()));
  }
  Log->Debugf("executing command: %s", init->String());
  if (auto out = executor_->Execute(*init, false); !out.ok()) {
    return Internal(base::Sprintf("failed to execute initialize MySQLd; reason: %v", out.error()));
  }
  Log->Infof("finished MySQLd initialization");

  std::vector<utils::SystemCommandOptionsFunc> startOpts = {utils::WithContext(limited),
                                                            utils::WithTimeoutPerRetry(180s), utils::WithMaxRetries(5)};
  auto stopAfterFailure = buildCommand(unitCommand("stop"), {utils::WithContext(limited),
                                                             utils::WithTimeoutPerRetry(300s)});
  // Adds a stop as the handler for a failed start command. If the stop command cannot be built,
  // the start goes ahead without the handler.
  if (stopAfterFailure.ok()) {
    // The handler captures copies of the executor pointer and the command, so it depends neither
    // on this object nor on the locals of this method.
    utils::SysExecutorPtr executor = executor_;
    utils::SystemCommand stop = *stopAfterFailure;
    startOpts.push_back(utils::WithOnCommandErrorFunc([executor, stop](const base::ContextPtr&) {
      return executor->Execute(stop, false).status;
    }));
  }
  auto start = buildCommand(unitCommand("start"), std::move(startOpts));
  if (!start.ok()) {
    return Internal(base::Sprintf("failed to start MySQLd; could not construct command; reason: %v", start.error()));
  }
  if (auto out = executor_->Execute(*start, true); !out.ok()) {
    return Internal(base::Sprintf("failed to start MySQLd; reason: %v", out.error()));
  }
  ::fa_v1::GenericReply reply;
  reply.set_message("Successfully started MySQLd service");
  return reply;
}

}  // namespace merrow::mysqlds
