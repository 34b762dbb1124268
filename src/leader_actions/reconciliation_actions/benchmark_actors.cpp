#include "leader_actions/reconciliation_actions/benchmark_actors.h"

#include <zlib.h>

#include "configuration/configuration.h"
#include "leader_actions/base_actor/follower_call.h"
#include "state_manager/state_manager.h"
#include "utils/password.h"

namespace merrow::reconciliation_actions {

namespace {

using namespace std::chrono_literals;
using base_actor::ActionOutput;

constexpr int kBenchmarkPasswordLength = 20;
constexpr base::Duration kAddUserLimit = 120s;
constexpr base::Duration kCreateUserCallLimit = 60s;
constexpr base::Duration kConfigureApisLimit = 300s;
constexpr base::Duration kBenchmarkConfigurationCallLimit = 120s;

ActionOutput BenchFailed(base::Error err) { return {"", std::move(err)}; }

}  // namespace

base::Result<std::string> BenchmarkUserPassword() {
  const std::string key = configuration::GetString(configuration::API_KEY);
  uLong crc = crc32(0L, Z_NULL, 0);
  crc = crc32(crc, reinterpret_cast<const Bytef*>(key.data()), static_cast<uInt>(key.size()));
  return utils::GeneratePseudoPassword(kBenchmarkPasswordLength, static_cast<int64_t>(static_cast<uint32_t>(crc)));
}

// ---- GrantBenchmarkingPrivilegesActor ----

bool GrantBenchmarkingPrivilegesActor::IsActionRequired(const agent_state::PublicState& state) {
  if (!state.DesiredState || !state.DesiredState->GrantUserPrivilegesApiBenchmarking) return false;
  if (state.InternalState && state.InternalState->UserPrivilegesApiBenchmarkingGranted) return false;
  Base().Log->Infof("it is requested to grant the user api benchmarking privileges");
  return true;
}

ActionOutput GrantBenchmarkingPrivilegesActor::PerformAction() {
  LogToUser("Starting to grant user API benchmarking privileges");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return BenchFailed(base::Errorf("failed to get state; reason: %w", state.error()));
  const std::vector<std::string> started =
      state->InternalState ? state->InternalState->GetStartedMysqldIps() : std::vector<std::string>{};
  base::Result<std::vector<std::string>> ips = Base().LoadMySQLdWithServiceDiscovery(started);
  if (!ips.ok() || ips->empty()) {
    return BenchFailed(base::Error(
        "we don't have any mysqld ips available to grant benchmarking access; also did not find any via service "
        "discovery"));
  }
  base::Result<std::string> password = BenchmarkUserPassword();
  if (!password.ok()) {
    return BenchFailed(base::Errorf("could not generate password for new user; reason %w", password.error()));
  }
  const std::string user = configuration::GetString(configuration::BENCHMARK_DB_USER);
  if (base::Status st = addMySQLUser(ips->front(), user, *password); !st.ok()) {
    return BenchFailed(base::Error(base::Sprintf("failed to add new MySQL user %s; reason: %s", user, st.error().Text())));
  }
  const bool granted = state->DesiredState && state->DesiredState->GrantUserPrivilegesApiBenchmarking;
  if (base::Status st = Base().StateManager->SetApiBenchmarkingPrivilegesGranted(granted); !st.ok()) {
    return BenchFailed(
        base::Errorf("failed to saving GrantUserPrivilegesApiBenchmarking to state; reason: %w", st.error()));
  }
  return {"Finished granting user api benchmarking privileges", std::nullopt};
}

base::Status GrantBenchmarkingPrivilegesActor::addMySQLUser(const std::string& ip, const std::string& username,
                                                            const std::string& password) {
  Base().Log->Debugf("Adding user %s", username);
  return base_actor::FanOut(Base(), {ip}, base::Context::WithTimeout(Base().Walk(), kAddUserLimit),
                            [username, password](base_actor::BaseActor& base, const std::string& host) {
                              base.Log->Infof("Adding user %s using MySQL@%s", username, host);
                              base::Status st = addMySQLUserInternal(base, host, username, password);
                              if (st.ok()) base.Log->Infof("Added MySQL user %s", username);
                              return st;
                            });
}

base::Status GrantBenchmarkingPrivilegesActor::addMySQLUserInternal(base_actor::BaseActor& base,
                                                                    const std::string& ip,
                                                                    const std::string& username,
                                                                    const std::string& password) {
  if (configuration::IsStateTransformationTest()) return base::Ok();
  ::fa_v1::CreateMysqlUserParams req;
  req.set_username(username);
  req.set_password(password);
  return base_actor::AskFollower<fa_v1::MysqldClient>(
      base, ip, base.Walk(), kCreateUserCallLimit,
      [&](fa_v1::MysqldClient& c, const base::ContextPtr& limit) { return c.CreateUser(limit, req); },
      base_actor::ReplyLog::kInfoIfNotEmpty);
}

// ---- ConfigureBenchFilesActor ----

bool ConfigureBenchFilesActor::IsActionRequired(const agent_state::PublicState& state) {
  // Before the first desired state there is nothing to configure.
  if (!state.DesiredState || !state.InternalState) return false;
  return !state.AreConfiguredBenchFilesAtDesired();
}

ActionOutput ConfigureBenchFilesActor::PerformAction() {
  LogToUser("Starting ConfigureBenchFilesActor");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return BenchFailed(base::Errorf("failed to get state; reason: %w", state.error()));
  const std::optional<agent_state::IniFile> noIni;
  const std::optional<agent_state::IniFile>& ini = state->InternalState ? state->InternalState->ConfigIni : noIni;
  const config_virelo::Slots active = config_virelo::GetAllSlots(ini).FilterByActive();
  const std::vector<std::string> apiIps = active.FilterByType(config_virelo::VireloNodeType::NDB_API).GetUniqueIps();
  const std::vector<std::string> mysqldIps =
      active.FilterByType(config_virelo::VireloNodeType::MYSQLD).GetUniqueIps();
  const std::vector<std::string> mgmdAddresses = ini ? ini->GetSliceOfActiveAddresses() : std::vector<std::string>{};
  const int64_t slotsPerVm = state->DesiredState ? state->DesiredState->NumMysqldSlotsPerVm : 0;

  if (base::Status st = configureApisBenchmark(apiIps, mysqldIps, mgmdAddresses, slotsPerVm); !st.ok()) {
    return BenchFailed(base::Errorf("failed to configure benchmarks at API nodes; reason: %w", st.error()));
  }
  agent_state::BenchConfigPerIp configs;
  for (const std::string& ip : apiIps) configs[ip] = agent_state::BenchConfig{mysqldIps, mgmdAddresses};
  if (base::Status st = Base().StateManager->SetAllBenchConfPerIP(configs); !st.ok()) {
    return BenchFailed(base::Errorf("failed setting all benchmark configs; reason: %w", st.error()));
  }
  return {"Finished templating all benchmarking files", std::nullopt};
}

base::Status ConfigureBenchFilesActor::configureApisBenchmark(const std::vector<std::string>& apiIps,
                                                              const std::vector<std::string>& mySQLdIps,
                                                              const std::vector<std::string>& mgmdIps,
                                                              int64_t numMysqldSlotsPerVm) {
  base::Result<std::string> password = BenchmarkUserPassword();
  if (!password.ok()) {
    return base::Errorf("failed to generate password for MySQL user; reason %w", password.error());
  }
  base::Status st = base_actor::FanOut(
      Base(), apiIps, base::Context::WithTimeout(Base().Walk(), kConfigureApisLimit),
      [mgmdIps, mySQLdIps, pw = *password, numMysqldSlotsPerVm](base_actor::BaseActor& base, const std::string& ip) {
        base.Log->Infof("Configuring benchmark at API node %s", ip);
        base::Status st = configureApiBenchmark(base, ip, mgmdIps, mySQLdIps, pw, numMysqldSlotsPerVm);
        if (st.ok()) base.Log->Infof("Successfully configured benchmark at API node %s", ip);
        return st;
      });
  if (!st.ok()) return st;
  Base().Log->Infof("Finished configuring apis");
  return base::Ok();
}

base::Status ConfigureBenchFilesActor::configureApiBenchmark(base_actor::BaseActor& base, const std::string& apiIp,
                                                             const std::vector<std::string>& mgmdIps,
                                                             const std::vector<std::string>& mysqldIps,
                                                             const std::string& benchUserPassword,
                                                             int64_t numMysqldSlotsPerVm) {
  if (configuration::IsStateTransformationTest()) return base::Ok();
  ::fa_v1::ApiBenchmarkConfigParams req;
  for (const std::string& a : mgmdIps) req.add_mgmdips(a);
  for (const std::string& ip : mysqldIps) req.add_mysqldips(ip);
  req.set_mysqluser(configuration::GetString(configuration::BENCHMARK_DB_USER));
  req.set_mysqlpassword(benchUserPassword);
  req.set_mysqldslotspervm(static_cast<uint32_t>(numMysqldSlotsPerVm));
  return base_actor::AskFollower<fa_v1::ApiClient>(
      base, apiIp, base.Walk(), kBenchmarkConfigurationCallLimit,
      [&](fa_v1::ApiClient& c, const base::ContextPtr& limit) { return c.BenchmarkConfiguration(limit, req); },
      base_actor::ReplyLog::kInfoIfNotEmpty);
}

}  // namespace merrow::reconciliation_actions
