// The benchmark actors: the benchmark MySQL user, created once on one MySQL
// server, and the benchmark files of the API hosts, rewritten whenever the
// MySQL servers or management servers they name change.
//
// The benchmark user's password is stored nowhere: it is derived afresh
// whenever it is needed (BenchmarkUserPassword), from the agents' shared API
// key, so that every leader derives the same one. It never appears in a log
// line, a message or the replicated state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "leader_actions/reconciliation_actions/ordered_actors.h"

namespace merrow::reconciliation_actions {

// The benchmark user's password: 20 characters from the seeded password
// generator, seeded with the CRC-32 (IEEE) of the bytes of http.api-key.
base::Result<std::string> BenchmarkUserPassword();

// Creates the benchmark user (general.benchmark-db-user) on the first MySQL
// server found once the desired state asks for benchmarking privileges, and
// records that it exists.
class GrantBenchmarkingPrivilegesActor final : public ActorOnBase {
 public:
  GrantBenchmarkingPrivilegesActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("GrantBenchmarkingPrivilegesActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;

 private:
  // Creates the user through the MySQL server on `ip`, under a limit of 120 s.
  base::Status addMySQLUser(const std::string& ip, const std::string& username, const std::string& password);
  // One Mysqld.CreateUser call (60 s); none under the state-transformation test.
  static base::Status addMySQLUserInternal(base_actor::BaseActor& base, const std::string& ip,
                                           const std::string& username, const std::string& password);
};

// Writes the benchmark files of every active API host (naming the active
// MySQL-server hosts and management servers) and records what they name.
class ConfigureBenchFilesActor final : public ActorOnBase {
 public:
  ConfigureBenchFilesActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("ConfigureBenchFilesActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;

 private:
  // All API hosts at once, under one limit of 300 s.
  base::Status configureApisBenchmark(const std::vector<std::string>& apiIps,
                                      const std::vector<std::string>& mySQLdIps,
                                      const std::vector<std::string>& mgmdIps, int64_t numMysqldSlotsPerVm);
  // One Api.BenchmarkConfiguration call (120 s); none under the
  // state-transformation test.
  static base::Status configureApiBenchmark(base_actor::BaseActor& base, const std::string& apiIp,
                                            const std::vector<std::string>& mgmdIps,
                                            const std::vector<std::string>& mysqldIps,
                                            const std::string& benchUserPassword, int64_t numMysqldSlotsPerVm);
};

}  // namespace merrow::reconciliation_actions
