// Registration of the local MySQL server with Consul: the two service files
// move between the agent user's home directory (staged) and Consul's
// service-definition directory (registered), then Consul is reloaded.
#include <chrono>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "base/path.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/common/node_service.h"
#include "follower_actions/fa_v1/mysqlds/mysqld_server.h"
#include "grpctools/status.h"
#include "utils/command.h"
#include "utils/files.h"

namespace merrow::mysqlds {

namespace {

using namespace std::chrono_literals;
using fa_v1::common::Internal;

// Both RPCs log this text and return it as the reply message when the activity check says no, so a
// caller gets an OK result with status NeverRegistered instead of an error.
constexpr std::string_view kConsulInactive = "Consul reload can be skipped, since the Consul service is inactive";


// The agent user's home directory, from the process environment.
base::Result<std::string> userHomeDir() {
  const char* home = std::getenv("HOME");
  // An empty HOME is refused like an unset one, so no staged path is ever built from an empty
  // directory.
  if (home == nullptr || *home == '\0') return base::Error("$HOME is not defined");
  return std::string(home);
}

// Each file keeps its name in both places and only the directory differs: mysql-consul.hcl is
// either <home>/mysql-consul.hcl or <Consul's directory>/mysql-consul.hcl. Register moves staged
// to registered and deregister moves the same pairs back, so each undoes the other.
struct ServiceFiles {
  std::string staged_mysql, staged_exporter;          // in the home directory
  std::string registered_mysql, registered_exporter;  // in Consul's directory
};

// Reads HOME and the configuration anew on each call. Its error already carries the INTERNAL
// status, so both RPCs return it unchanged.
base::Result<ServiceFiles> serviceFiles() {
  auto home = userHomeDir();
  if (!home.ok()) return Internal(base::Sprintf("could not get user's home; reason: %v", home.error()));
  const std::string dir = configuration::GetString(configuration::CONSUL_SERVICE_FILES_DIRECTORY);
  const std::string mysql = configuration::GetString(configuration::CONSUL_MYSQLD_SERVICE_FILENAME);
  const std::string exporter = configuration::GetString(configuration::CONSUL_MYSQL_EXPORTER_SERVICE_FILENAME);
  return ServiceFiles{base::path::Join(*home, mysql), base::path::Join(*home, exporter), base::path::Join(dir, mysql),
                      base::path::Join(dir, exporter)};
}

// Only builds the command, for example "systemctl reload consul"; the caller runs it through the
// executor. The deadline of ctx travels with the command.
base::Result<utils::SystemCommand> systemctlConsul(const base::ContextPtr& ctx, const char* verb) {
  return utils::CreateSystemCommand(utils::WithExecutable("systemctl"), utils::WithArguments(verb, "consul"),
                                    utils::WithContext(ctx));
}

}  // namespace

// An error comes back only when the command cannot be built. Every failure to run it, whatever the
// cause, counts as inactive and yields false.
base::Result<bool> MysqldServer::isConsulActive(const base::ContextPtr& ctx) {
  Log->Infof("Checking if Consul is active");
  // Reports active without running systemctl.
  if (configuration::GetBool(configuration::DOCKER_TEST)) return true;
  auto limited = base::Context::WithTimeout(ctx, 30s);
  auto cmd = systemctlConsul(limited, "is-active");
  if (!cmd.ok()) {
    return base::Errorf("failed to construct the command to check if Consul is active; reason: %w", cmd.error());
  }
  // systemctl is-active exits non-zero for a unit that is not active, so a failed run is an
  // expected answer here and is logged at debug level only.
  if (auto out = executor_->Execute(*cmd, false); !out.ok()) {
    Log->Debugf("Consul service is inactive; reason: %v", out.error());
    return false;
  }
  return true;
}

// Has its own 30 seconds within the call's deadline, separate from those of the activity check.
// Both failures are turned into INTERNAL here, which lets the RPCs pass the status straight on.
base::Status MysqldServer::reloadConsul(const base::ContextPtr& ctx) {
  auto limited = base::Context::WithTimeout(ctx, 30s);
  auto cmd = systemctlConsul(limited, "reload");
  if (!cmd.ok()) return Internal(cmd.error().Text());
  if (auto out = executor_->Execute(*cmd, false); !out.ok()) return Internal(out.error().Text());
  return base::Ok();
}

// Checks activity first, then moves the files, then reloads, since Consul picks up changed service
// definitions on a reload. A failing step ends the call without undoing earlier moves; a repeated
// call can still succeed, because a file already at its target is accepted.
base::Result<::fa_v1::ReregisterMySQLdConsulReply> MysqldServer::ReregisterMySQLdConsul(const base::ContextPtr& ctx,
                                                                                        const ::fa_v1::Empty&) {
  ::fa_v1::ReregisterMySQLdConsulReply reply;
  // Answers before any command or file access, and leaves the reply's message unset.
  if (configuration::IsTest()) {
    reply.set_consulstatus(::fa_v1::Registered);
    return reply;
  }
  auto active = isConsulActive(ctx);
  if (!active.ok()) {
    return Internal(base::Sprintf("failed checking whether Consul is active; reason %v", active.error()));
  }
  if (!*active) {
    Log->Warnf("%s", kConsulInactive);
    reply.mutable_message()->set_message(std::string(kConsulInactive));
    reply.set_consulstatus(::fa_v1::NeverRegistered);
    return reply;
  }
  Log->Debugf("Registering local MySQL service with Consul after start");
  auto files = serviceFiles();
  if (!files.ok()) return files.error();
  if (auto st = utils::Move(Log, *executor_, files->staged_mysql, files->registered_mysql); !st.ok()) {
    return Internal(base::Sprintf("failed moving MySQL Consul service file; reason: %v", st.error()));
  }
  if (auto st = utils::Move(Log, *executor_, files->staged_exporter, files->registered_exporter); !st.ok()) {
    return Internal(base::Sprintf("failed moving MySQL Consul service exporter file; reason: %v", st.error()));
  }
  // A failed reload returns here, with both files already in Consul's directory and without the
  // wait below.
  MERROW_RETURN_IF_ERROR(reloadConsul(ctx));
  sleep(5s, ctx);
  const std::string done = "Registered local MySQL service with Consul";
  Log->Infof("%s", done);
  reply.mutable_message()->set_message(done);
  reply.set_consulstatus(::fa_v1::Registered);
  return reply;
}

// Runs the steps of ReregisterMySQLdConsul with source and target swapped, under the same rules
// for failures and repeated calls.
base::Result<::fa_v1::DeregisterMySQLdConsulReply> MysqldServer::DeregisterMySQLdConsul(const base::ContextPtr& ctx,
                                                                                        const ::fa_v1::Empty&) {
  ::fa_v1::DeregisterMySQLdConsulReply reply;
  if (configuration::IsTest()) {
    reply.mutable_message()->set_message(
        "We're pretending that we successfully deregistered the MySQLd with Consul here");
    reply.set_consulstatus(::fa_v1::Deregistered);
    return reply;
  }
  auto active = isConsulActive(ctx);
  if (!active.ok()) {
    return Internal(base::Sprintf("failed checking whether Consul is active; reason %v", active.error()));
  }
  // The status depends on the activity check alone: NeverRegistered is returned even if the
  // service files lie in Consul's directory, and they stay there.
  if (!*active) {
    Log->Warnf("%s", kConsulInactive);
    reply.mutable_message()->set_message(std::string(kConsulInactive));
    reply.set_consulstatus(::fa_v1::NeverRegistered);
    return reply;
  }
  auto files = serviceFiles();
  if (!files.ok()) return files.error();
  if (auto st = utils::Move(Log, *executor_, files->registered_mysql, files->staged_mysql); !st.ok()) {
    return Internal(base::Sprintf("failed moving file MySQL Consul file '%s'; reason: %v", files->registered_mysql,
                                  st.error()));
  }
  if (auto st = utils::Move(Log, *executor_, files->registered_exporter, files->staged_exporter); !st.ok()) {
    return Internal(base::Sprintf("failed moving file MySQL Consul exporter file; reason: %v", st.error()));
  }
  MERROW_RETURN_IF_ERROR(reloadConsul(ctx));
  // Reached only after a successful reload; the wait is part of the call, so the caller gets its
  // reply after it.
  sleep(7s, ctx);
  const std::string done = "Deregistered local MySQL service from Consul";
  Log->Infof("%s", done);
  reply.mutable_message()->set_message(done);
  reply.set_consulstatus(::fa_v1::Deregistered);
  return reply;
}

}  // namespace merrow::mysqlds
