#include "follower_actions/fa_v1/common/node_service.h"

#include <fcntl.h>
#include <grpcpp/support/status.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/strconv.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/common/common.h"
#include "grpctools/status.h"
#include "utils/host.h"

namespace merrow::fa_v1::common {

base::Error InvalidArgument(std::string message) {
  return grpctools::StatusError(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

base::Error Internal(std::string message) {
  return grpctools::StatusError(grpc::StatusCode::INTERNAL, std::move(message));
}

base::Status CheckSingleLine(std::string_view what, std::string_view value) {
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return base::Errorf("%s cannot hold a line break or NUL character", what);
  }
  return base::Ok();
}

base::Status CheckNodeAddress(std::string_view what, std::string_view value) {
  if (utils::IsIPv4(value) || utils::IsHostName(value)) return base::Ok();
  if (utils::IsIPv6(value)) {
    return base::Errorf("%s %s is an IPv6 address; node addresses are IPv4 addresses or host names", what,
                        base::QuoteClipped(value));
  }
  return base::Errorf("%s %s is neither an IPv4 address nor a host name", what, base::QuoteClipped(value));
}

base::Status CheckConnectionString(std::string_view what, std::string_view value) {
  size_t pos = 0;
  for (;;) {
    const size_t comma = value.find(',', pos);
    const std::string_view entry = value.substr(pos, comma == std::string_view::npos ? value.npos : comma - pos);
    const size_t colon = entry.find(':');
    const std::string_view host = entry.substr(0, colon);
    bool ok = utils::IsIPv4(host) || utils::IsHostName(host);
    if (ok && colon != std::string_view::npos) {
      const std::string_view port = entry.substr(colon + 1);
      long number = 0;
      ok = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
      for (char c : port) number = number * 10 + (c - '0');
      ok = ok && number >= 1 && number <= 65535;
    }
    if (!ok) {
      if (utils::IsIPv6(entry) || (entry.starts_with('[') && entry.find(']') != std::string_view::npos)) {
        return base::Errorf("%s entry %s is an IPv6 address; node addresses are IPv4 addresses or host names", what,
                            base::QuoteClipped(entry));
      }
      return base::Errorf("%s entry %s is not a host name or IPv4 address with an optional :port", what,
                          base::QuoteClipped(entry));
    }
    if (comma == std::string_view::npos) return base::Ok();
    pos = comma + 1;
  }
}

namespace {

base::Error stagingError(const std::string& path, const std::string& reason) {
  return base::Errorf("backup staging directory %s %s", path, reason);
}

base::Result<std::string> walkStaging(uint32_t backupId, std::string_view sub, bool create) {
  const std::string root = configuration::GetString(configuration::BACKUP_STAGING_DIRECTORY);
  const std::string rootPath = root.empty() ? std::string(".") : root;
  if (create) {
    if (base::Status made = base::MkdirP(rootPath, 0700); !made.ok()) return made.error();
  }
  base::UniqueFd dir;
  do {
    dir.Reset(::open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  } while (dir.get() < 0 && errno == EINTR);
  if (dir.get() < 0) return base::PathError("open", rootPath, errno);
  struct stat st {};
  if (::fstat(dir.get(), &st) != 0) return base::PathError("stat", rootPath, errno);
  const uid_t me = ::geteuid();
  if (st.st_uid != 0 && st.st_uid != me) {
    return stagingError(rootPath, base::Sprintf("(the root) is owned by uid %d, neither root nor the agent (uid %d)",
                                                st.st_uid, me));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return stagingError(rootPath, base::Sprintf("(the root, mode %04o) may be written by other users and has no "
                                                "sticky bit",
                                                st.st_mode & 07777));
  }

  std::vector<std::string> names = {"backup-" + std::to_string(backupId)};
  size_t pos = 0;
  while (pos <= sub.size() && !sub.empty()) {
    const size_t slash = sub.find('/', pos);
    const std::string_view name = sub.substr(pos, slash == std::string_view::npos ? sub.npos : slash - pos);
    if (!name.empty()) names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  std::string path = root;
  for (const std::string& name : names) {
    path = base::path::Join(path, name);
    if (name == "." || name == "..") return stagingError(path, "names no directory of its own");
    if (create && ::mkdirat(dir.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
      return base::PathError("mkdir", path, errno);
    }
    int next;
    do {
      next = ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (next < 0 && errno == EINTR);
    if (next < 0) {
      if (errno == ELOOP || errno == ENOTDIR) return stagingError(path, "is a symbolic link or not a directory");
      return base::PathError("open", path, errno);
    }
    dir.Reset(next);
    if (::fstat(dir.get(), &st) != 0) return base::PathError("stat", path, errno);
    if (st.st_uid != me) {
      return stagingError(path, base::Sprintf("is owned by uid %d, not by the agent (uid %d)", st.st_uid, me));
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return stagingError(path, base::Sprintf("(mode %04o) may be written by other users", st.st_mode & 07777));
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(dir.get(), 0700) != 0) return base::PathError("chmod", path, errno);
  }
  return path;
}

}  // namespace

base::Result<std::string> PrepareStagingDirectory(uint32_t backupId, std::string_view sub) {
  return walkStaging(backupId, sub, true);
}

base::Status CheckStagingDirectory(uint32_t backupId, std::string_view sub) {
  base::Result<std::string> path = walkStaging(backupId, sub, false);
  if (!path.ok()) return path.error();
  return base::Ok();
}

base::Status CheckNodeId(int64_t id) {
  if (id < 1 || id > kHighestNodeId) return base::Errorf("nodeId %d is outside 1 to %d", id, kHighestNodeId);
  return base::Ok();
}

std::string EnvLineReplacement(std::string_view key, std::string_view value) {
  std::string out(key);
  out += '=';
  for (char c : value) {
    if (c == '$') out += '$';
    out += c;
  }
  return out;
}

base::Status RewriteEnvFile(utils::SysExecutor& executor, const base::LoggerPtr& log, const std::string& file,
                            const EnvFileValues& values) {
  log->Infof("configuring env file '%s' with: node id: '%d' service name: '%s' mgmConnectionString '%s'", file,
             values.nodeId, values.serviceName, values.mgmConnectionString);
  base::Status st = executor.Sed(file, EnvLineReplacement("SERVICE_NAME", values.serviceName), RegexServiceName());
  if (!st.ok()) return Internal(st.error().Text());

  log->Infof("configuring env file such that initial start is %v", values.initial);
  st = executor.Sed(file, values.initial ? "INITIAL_START=1" : "INITIAL_START=", RegexInitialStart());
  if (!st.ok()) {
    return Internal(base::Sprintf("failed seding env file '%s' for INITIAL_START; reason: %v", file, st.error()));
  }

  st = executor.Sed(file, EnvLineReplacement("MGM_CONN_STRING", values.mgmConnectionString), RegexMgmConnString());
  if (!st.ok()) return Internal(st.error().Text());

  st = executor.Sed(file, base::Sprintf("%s=%d", values.nodeIdKey, values.nodeId), *values.nodeIdPattern);
  if (!st.ok()) return Internal(st.error().Text());
  return base::Ok();
}

base::Status CreateNodeDirectory(utils::SysExecutor& executor, const base::LoggerPtr& log, const std::string& dir,
                                 const std::string& ownerDir) {
  log->Infof("creating directory '%s' if it does not exist yet; setting same owner as dir '%s'", dir, ownerDir);
  base::Result<struct stat> st = base::Stat(dir);
  if (st.ok()) {
    log->Infof("directory '%s' already exists, so no need to create it", dir);
    return base::Ok();
  }
  if (!base::IsNotExist(st.error())) {
    return Internal(base::Sprintf("unexpected error checking dir '%s'; reason: %v", dir, st.error()));
  }
  base::Result<utils::Owner> owner = executor.GetOwner(ownerDir);
  if (!owner.ok()) {
    return Internal(base::Sprintf("failed to get owner of directory '%s'; reason: %v", ownerDir, owner.error()));
  }
  base::Status made = executor.MkdirAll(dir, owner->uid, owner->gid, 0750);
  if (!made.ok() && !base::IsExist(made.error())) {
    return Internal(base::Sprintf("failed to create directory '%s'; reason: %v", dir, made.error()));
  }
  return base::Ok();
}

base::Result<utils::SystemCommand> ServiceUnitCommand(std::string_view verb, std::string_view unit,
                                                      const base::ContextPtr& ctx) {
  if (configuration::GetBool(configuration::DOCKER_TEST)) {
    return utils::CreateSystemCommand(utils::WithExecutable("supervisorctl"),
                                      utils::WithArguments(std::string(verb), base::Sprintf("virelo:%s", unit)),
                                      utils::WithContext(ctx));
  }
  return utils::CreateSystemCommand(utils::WithExecutable("systemctl"),
                                    utils::WithArguments(std::string(verb), std::string(unit)),
                                    utils::WithContext(ctx));
}

}  // namespace merrow::fa_v1::common
