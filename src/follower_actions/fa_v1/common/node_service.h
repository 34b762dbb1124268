// What the node services of a host share when they configure and drive a
// service unit: the checks of values that go into a line of a file, the
// rewriting of the unit's environment file, the node directory, and the
// command that starts or stops the unit.
//
// Environment files are created outside the agent; only existing lines are
// rewritten (a missing line stays missing) and none is ever added.
//
// Stateless functions; any thread may call them. The configuration is read
// at each call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/logger.h"
#include "base/regex.h"
#include "base/result.h"
#include "utils/command.h"
#include "utils/executor.h"

namespace merrow::fa_v1::common {

// Errors that a node service answers with the gRPC status InvalidArgument or
// Internal and `message`.
base::Error InvalidArgument(std::string message);
base::Error Internal(std::string message);

// Fails with "<what> cannot hold a line break or NUL character" when `value`
// holds CR, LF or NUL: such a value would add lines of its own to the file
// it is written into.
base::Status CheckSingleLine(std::string_view what, std::string_view value);

// A node's address is an IPv4 address or a host name: the management
// client's status output is read with an IPv4 pattern, and neither config.ini
// nor a connection string written as "<host>:<port>" has a form for an IPv6
// literal. Fails with "<what> "<value>" is an IPv6 address; node addresses are
// IPv4 addresses or host names" or "<what> "<value>" is neither an IPv4
// address nor a host name" (the value cut to a few hundred bytes).
base::Status CheckNodeAddress(std::string_view what, std::string_view value);
// A management connection string as the services write it: comma-separated
// entries, each a node address (CheckNodeAddress) with an optional ":<port>"
// (1 to 65535). Fails with "<what> entry "<entry>" ..." for the first entry
// that is not one.
base::Status CheckConnectionString(std::string_view what, std::string_view value);

// NDB's node ids run from 1 to 255.
inline constexpr int64_t kHighestNodeId = 255;
// Fails with "nodeId <id> is outside 1 to 255" for an id no node of a cluster
// can have.
base::Status CheckNodeId(int64_t id);

// The replacement text (base::Regex expansion) that writes "<key>=<value>"
// literally: every "$" of the value is doubled.
std::string EnvLineReplacement(std::string_view key, std::string_view value);

// The values of an environment file: SERVICE_NAME, INITIAL_START ("1" or
// empty), MGM_CONN_STRING and the node-id line `nodeIdKey` (matched by
// `nodeIdPattern`, "<nodeIdKey>=.*").
struct EnvFileValues {
  std::string serviceName;
  bool initial = false;
  std::string mgmConnectionString;
  std::string nodeIdKey;
  const base::Regex* nodeIdPattern = nullptr;
  int32_t nodeId = 0;
};

// Rewrites the four lines of the environment file at `file` through
// executor.Sed, in the order SERVICE_NAME, INITIAL_START, MGM_CONN_STRING,
// node id. Fails with status Internal: "failed seding env file '<file>' for
// INITIAL_START; reason: <err>" for the INITIAL_START line, the error's own
// text for the others. The caller has checked the values with
// CheckSingleLine.
base::Status RewriteEnvFile(utils::SysExecutor& executor, const base::LoggerPtr& log, const std::string& file,
                            const EnvFileValues& values);

// Creates `dir` (mode 0750, missing parents included) with the owner of
// `ownerDir` when it does not exist; an existing one is left as it is.
// Fails with status Internal: "failed to get owner of directory '<ownerDir>';
// reason: ...", "failed to create directory '<dir>'; reason: ..." or
// "unexpected error checking dir '<dir>'; reason: ...".
base::Status CreateNodeDirectory(utils::SysExecutor& executor, const base::LoggerPtr& log, const std::string& dir,
                                 const std::string& ownerDir);

// Backup staging. The staging root (general.backup-staging-directory, by
// default $TMPDIR or /tmp) may be a directory that every local user can
// write to, while what is staged below it is run by the MySQL client as root
// and handed to ndb_restore. So:
// - the root is refused when users other than its owner may write to it and
//   it has no sticky bit, or when its owner is neither root nor the agent;
// - every directory from "backup-<id>" down to `sub` ("sql", "virelo/<node>")
//   is created with mode 0700, or, when it exists, must be a directory (not
//   a symbolic link) owned by the agent's user that no other user may write
//   to; a wider mode without write access for others is narrowed to 0700.
// Each component is opened relative to its parent without following links,
// so the check holds for the directories later used by path: nobody else can
// rename, replace or add entries in them.
//
// PrepareStagingDirectory creates what is missing (the root too, 0700) and
// returns the path; CheckStagingDirectory creates nothing and fails when a
// directory is missing. Errors are plain: "backup staging directory <path>
// <reason>".
base::Result<std::string> PrepareStagingDirectory(uint32_t backupId, std::string_view sub);
base::Status CheckStagingDirectory(uint32_t backupId, std::string_view sub);

// The command that runs `verb` ("start", "stop") on the service unit `unit`:
// systemctl <verb> <unit>, or under test.docker-test supervisorctl <verb>
// virelo:<unit>. Runs once, under `ctx`.
base::Result<utils::SystemCommand> ServiceUnitCommand(std::string_view verb, std::string_view unit,
                                                      const base::ContextPtr& ctx);

}  // namespace merrow::fa_v1::common
