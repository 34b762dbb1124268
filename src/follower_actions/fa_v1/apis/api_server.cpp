/*
 * Turns one request into four rendered settings files. The request's values are checked first;
 * then the owner of the benchmarks home is looked up, the four directories are made, and two
 * built-in templates are each rendered twice. The order matters: the later helpers rely on the
 * earlier checks, for instance that list entries are not empty and that the benchmarks home is
 * set. The first failure ends the call and leaves what was written before it in place. The helpers
 * keep no changeable state between calls, so simultaneous calls meet only in the file system.
 */
#include "follower_actions/fa_v1/apis/api_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/strconv.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/path.h"
#include "configuration/configuration.h"
#include "grpctools/status.h"
#include "resources/benchmarks.h"
#include "template/template.h"
#include "utils/command.h"
#include "utils/host.h"

namespace merrow::apis {

namespace {

// Template data of the benchmark files.
struct benchmarkConfigurationTemplate {
  std::string InstallDir;
  std::string MgmdHosts;
  std::string MysqlHosts;
  std::string MysqlUser;
  std::string MysqlPassword;  // escaped to stand between single quotes
  uint32_t MysqldSlotsPerVm = 0;
  // The order given here is also the order in which the "benchmarkSpecs" log line prints the
  // values.
  MERROW_FIELDS(benchmarkConfigurationTemplate, InstallDir, MgmdHosts, MysqlHosts, MysqlUser, MysqlPassword,
                MysqldSlotsPerVm)
};

// Adds the instance count: 1 for the single file, the number of MySQL addresses in the request for
// the multi file.
struct sysbenchConfigurationTemplate : benchmarkConfigurationTemplate {
  int64_t SysbenchInstances = 0;
  // Names the inherited fields again, so a field added to the base must be added here and in the
  // DBT2 type as well.
  MERROW_FIELDS(sysbenchConfigurationTemplate, InstallDir, MgmdHosts, MysqlHosts, MysqlUser, MysqlPassword,
                MysqldSlotsPerVm, SysbenchInstances)
};

struct dbt2ConfigurationTemplate : benchmarkConfigurationTemplate {
  // A path that is written into the file; the directory itself is not created here.
  std::string Dbt2DataDir;
  MERROW_FIELDS(dbt2ConfigurationTemplate, InstallDir, MgmdHosts, MysqlHosts, MysqlUser, MysqlPassword,
                MysqldSlotsPerVm, Dbt2DataDir)
};

constexpr std::string_view kSysbenchTemplate = "autobench_sysbench.conf";
constexpr std::string_view kDbt2Template = "autobench_dbt2.conf";

const std::map<std::string_view, std::string_view>& benchNameToTemplate() {
  // A function-local static is built once, on first use, even when several threads arrive
  // together; afterwards it is only read, so it needs no lock. The keys are views of the string
  // constants above and stay valid for the whole run.
  static const std::map<std::string_view, std::string_view> table = {
      {kSysbenchTemplate, resources::AutobenchSysbench},
      {kDbt2Template, resources::AutobenchDbt2},
  };
  return table;
}

std::string getBenchAbsDirPath(std::string_view dirname) {
  // Reads the setting anew at each call. BenchmarkConfiguration refuses an empty home before it
  // comes here.
  return base::path::Join(configuration::GetString(configuration::BENCHMARKS_TARGET_HOME), dirname);
}

std::string buildSemicolonSeparatedList(const google::protobuf::RepeatedPtrField<std::string>& someString) {
  std::string out;
  for (const std::string& s : someString) {
    // An empty `out` marks the first entry. This holds because each entry has passed
    // IsHostAddress, which refuses the empty string.
    if (!out.empty()) out += ';';
    out += s;
  }
  return out;
}

// ---- Checks of the request's values -----------------------------------------

bool IsPort(std::string_view s) {
  // Five digits at most keep `v` at or below 99999, so the sum below cannot overflow. "65535"
  // passes; "65536", "0" and "" do not.
  if (s.empty() || s.size() > 5) return false;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v >= 1 && v <= 65535;
}

// An IP literal or a host name, optionally followed by ":port"; an IPv6
// literal takes a port only in brackets ("[::1]:1186").
bool IsHostAddress(const std::string& s) {
  if (!s.empty() && s.front() == '[') {
    const size_t close = s.find(']');
    // For "[::1]:1186" `close` is 4, so the text tested is the three characters "::1" and `rest`
    // is ":1186".
    if (close == std::string::npos || !utils::IsIPv6(s.substr(1, close - 1))) return false;
    const std::string_view rest = std::string_view(s).substr(close + 1);
    return rest.empty() || (rest.front() == ':' && IsPort(rest.substr(1)));
  }
  const size_t colon = s.find(':');
  if (colon != std::string::npos && s.find(':', colon + 1) != std::string::npos) return utils::IsIPv6(s);
  // Without a colon `colon` is npos and substr takes the whole text. With "db:3306" the host is
  // "db"; "db:" fails in the next line, since an empty port is refused.
  const std::string host = s.substr(0, colon);
  if (colon != std::string::npos && !IsPort(std::string_view(s).substr(colon + 1))) return false;
  return utils::IsIPv4(host) || utils::IsHostName(host);
}

bool IsUserName(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    // The cast is needed because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

// The text that, between single quotes, a shell reads back as `s`.
std::string EscapeSingleQuoted(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\'') {
      // Closes the quoted string, adds an escaped quote and opens the string again: it's becomes
      // it'\''s. A shell takes everything else between single quotes literally, line breaks
      // included.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out;
}

base::Error InvalidArgument(std::string message) {
  return grpctools::StatusError(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}
base::Error Internal(std::string message) {
  return grpctools::StatusError(grpc::StatusCode::INTERNAL, std::move(message));
}

// ---- Files -------------------------------------------------------------------

// Creates `dir` (mode 0750 less the umask; an existing one keeps its mode) and
// gives it the owner uid:gid. A symbolic link in its place is refused, so
// that no directory elsewhere changes owner.
base::Status MakeBenchDir(const std::string& dir, int uid, int gid) {
  base::Status made = base::MkdirP(dir, 0750);
  base::UniqueFd fd;
  if (made.ok()) {
    // O_NOFOLLOW together with O_DIRECTORY makes the open fail when the last part of the path is a
    // symbolic link, even one that names a directory. Links further up the path are still
    // followed.
    fd.Reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) made = base::PathError("open", dir, errno);
  }
  if (!made.ok()) {
    return Internal(base::Sprintf("failed to create benchmarking directory '%s'; reason: %v", dir, made.error()));
  }
  // Works on the open descriptor, not on the path, so the directory that changes owner is the one
  // opened above even if the path is replaced in between.
  if (::fchown(fd.get(), static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    return Internal(base::Sprintf("failed to set ownership to %d:%d for file '%s'; reason: %v", uid, gid, dir,
                                  base::PathError("chown", dir, errno)));
  }
  return base::Ok();
}

// Puts `text` at `path` with mode 0750 (less the umask) and the owner uid:gid,
// through a temporary file beside it that is renamed into place.
base::Status WriteBenchFile(const std::string& path, std::string_view text, int uid, int gid) {
  auto tmp = base::CreateTempBeside(path, 0750);
  if (!tmp.ok()) return base::Errorf("failed to write file '%s'; reason: %w", path, tmp.error());
  // write may take fewer bytes than offered, so the loop drops what was taken and goes on with the
  // rest. An empty text skips the loop and yields an empty file.
  while (!text.empty()) {
    const ssize_t n = ::write(tmp->fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The error is built before DiscardTemp, whose own system calls could overwrite errno.
      const base::Error cause = base::PathError("write", path, errno);
      base::DiscardTemp(*tmp);
      return base::Errorf("failed to write file '%s'; reason: %w", path, cause);
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  // The owner is set before the rename, so the file never appears at `path` with the wrong one.
  if (::fchown(tmp->fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid)) != 0) {
    const base::Error cause = base::PathError("chown", path, errno);
    base::DiscardTemp(*tmp);
    return base::Errorf("failed to set ownership to %d:%d for file '%s'; reason: %w", uid, gid, path, cause);
  }
  base::Status committed = base::CommitTemp(*tmp, path);
  if (!committed.ok()) return base::Errorf("failed to write file '%s'; reason: %w", path, committed.error());
  return base::Ok();
}

template <class Settings>
base::Status saveBenchmarkFile(const base::LoggerPtr& log, std::string_view templateName, const Settings& benchmarkSpecs,
                               const std::string& fileOutputPath, int uid, int gid) {
  // The log gets a copy with the password masked; the template below is rendered from the unmasked
  // original.
  Settings shown = benchmarkSpecs;
  shown.MysqlPassword = std::string(utils::kSecretMask);
  log->Infof("Creating benchmarking file at '%s'; benchmarkSpecs for template '%s': %v", fileOutputPath, templateName,
             shown);

  const auto& table = benchNameToTemplate();
  auto entry = table.find(templateName);
  if (entry == table.end()) {
    return base::Errorf("failed creating template '%s'; reason: %w", templateName,
                        base::Errorf("no built-in template %q", templateName));
  }
  auto parsed = templating::Template::Parse(std::string(templateName), entry->second);
  if (!parsed.ok()) return base::Errorf("failed creating template '%s'; reason: %w", templateName, parsed.error());
  // The whole text is rendered in memory first, so a template error leaves an existing file
  // untouched.
  auto text = parsed->ExecuteToString(templating::ToValue(benchmarkSpecs));
  if (!text.ok()) return base::Errorf("failed executing template '%s'; reason: %w", templateName, text.error());
  return WriteBenchFile(fileOutputPath, *text, uid, gid);
}

}  // namespace

ApiServer::ApiServer(base::LoggerPtr log, utils::SysExecutorPtr executor)
    : Log(std::move(log)), executor_(std::move(executor)) {}

std::shared_ptr<ApiServer> NewApiServer(base::LoggerPtr log, utils::SysExecutorPtr executor) {
  return std::make_shared<ApiServer>(std::move(log), std::move(executor));
}

base::Result<::fa_v1::GenericReply> ApiServer::BenchmarkConfiguration(const base::ContextPtr&,
                                                                      const ::fa_v1::ApiBenchmarkConfigParams& req) {
  Log->Infof("starting to generate the benchmark configuration files");

  if (req.mgmdips().empty()) return InvalidArgument("we need mgmd IPs to setup benchmarking");
  if (req.mysqldips().empty()) return InvalidArgument("we need mysqld IPs to setup benchmarking");
  std::string user = req.mysqluser();
  if (user.empty()) {
    // The name from the configuration goes through the same IsUserName check below as one from the
    // request.
    user = configuration::GetString(configuration::BENCHMARK_DB_USER);
    if (user.empty()) return InvalidArgument("we need a MySQL benchmarking user");
  }
  if (req.mysqldslotspervm() == 0) return InvalidArgument("we need to specify the number of MySQLd slots per VM");
  for (const std::string& ip : req.mgmdips()) {
    if (!IsHostAddress(ip)) return InvalidArgument(base::Sprintf("invalid mgmd address %s", base::QuoteClipped(ip)));
  }
  for (const std::string& ip : req.mysqldips()) {
    if (!IsHostAddress(ip)) return InvalidArgument(base::Sprintf("invalid mysqld address %s", base::QuoteClipped(ip)));
  }
  if (!IsUserName(user)) {
    return InvalidArgument(base::Sprintf(
        "invalid MySQL benchmarking user %q; allowed are letters, digits, '_', '.' and '-'", user));
  }

  const std::string mgmdHosts = buildSemicolonSeparatedList(req.mgmdips());
  const std::string mysqldHosts = buildSemicolonSeparatedList(req.mysqldips());

  const std::string benchRoot = configuration::GetString(configuration::BENCHMARKS_TARGET_HOME);
  if (benchRoot.empty()) return Internal("benchmarks home directory has not been set in configuration");
  // Directories and files are given this owner, so they match the home they stand in whatever
  // account the service runs as.
  auto owner = executor_->GetOwner(benchRoot);
  if (!owner.ok()) {
    return Internal(base::Sprintf("could not identify ownership of %s; reason: %v", benchRoot, owner.error()));
  }
  const int uid = owner->uid, gid = owner->gid;
  Log->Infof("ownership of benchRoot '%s': %d:%d", benchRoot, uid, gid);

  benchmarkConfigurationTemplate common;
  // Outside the test modes the file names the service discovery domain, and the request's MySQL
  // addresses count only by their number, as SysbenchInstances below.
  common.MysqlHosts = configuration::IsTest() ? mysqldHosts : configuration::GetMySQLdServiceDiscoveryDomain();
  common.InstallDir = configuration::GetString(configuration::VIRELO_BIN_DIR);
  common.MgmdHosts = mgmdHosts;
  common.MysqlUser = user;
  common.MysqlPassword = EscapeSingleQuoted(req.mysqlpassword());
  common.MysqldSlotsPerVm = req.mysqldslotspervm();

  const std::string sysbenchSingle = getBenchAbsDirPath("sysbench_single");
  const std::string sysbenchMulti = getBenchAbsDirPath("sysbench_multi");
  const std::string dbt2Single = getBenchAbsDirPath("dbt2_single");
  const std::string dbt2Multi = getBenchAbsDirPath("dbt2_multi");
  // All four directories come before the first file, so one that is refused ends the call with no
  // file written.
  for (const std::string& dir : {sysbenchSingle, sysbenchMulti, dbt2Single, dbt2Multi}) {
    MERROW_RETURN_IF_ERROR(MakeBenchDir(dir, uid, gid));
  }

  const std::string fileName = configuration::GetString(configuration::AUTOBENCH_CONF);
  sysbenchConfigurationTemplate sysbench;
  // Assigns just the inherited part; the fields that the derived type adds are set separately.
  static_cast<benchmarkConfigurationTemplate&>(sysbench) = common;
  dbt2ConfigurationTemplate dbt2;
  static_cast<benchmarkConfigurationTemplate&>(dbt2) = common;
  dbt2.Dbt2DataDir = getBenchAbsDirPath("dbt2_data");

  sysbench.SysbenchInstances = 1;
  base::Status st = saveBenchmarkFile(Log, kSysbenchTemplate, sysbench, base::path::Join(sysbenchSingle, fileName),
                                      uid, gid);
  if (!st.ok()) return Internal(base::Sprintf("failed to template single sysbench; reason: %v", st.error()));
  // The same object serves both sysbench files, so the count must be changed between the two
  // saves. Three MySQL addresses give 3.
  sysbench.SysbenchInstances = req.mysqldips_size();
  st = saveBenchmarkFile(Log, kSysbenchTemplate, sysbench, base::path::Join(sysbenchMulti, fileName), uid, gid);
  if (!st.ok()) return Internal(base::Sprintf("failed to template multi sysbench; reason: %v", st.error()));
  st = saveBenchmarkFile(Log, kDbt2Template, dbt2, base::path::Join(dbt2Single, fileName), uid, gid);
  if (!st.ok()) return Internal(base::Sprintf("failed to template single dbt2; reason: %v", st.error()));
  // Both DBT2 files are rendered from the same values and differ only in their directory.
  st = saveBenchmarkFile(Log, kDbt2Template, dbt2, base::path::Join(dbt2Multi, fileName), uid, gid);
  if (!st.ok()) return Internal(base::Sprintf("failed to template multi dbt2; reason: %v", st.error()));

  ::fa_v1::GenericReply reply;
  reply.set_message("Successfully templated benchmark files");
  return reply;
}

}  // namespace merrow::apis
