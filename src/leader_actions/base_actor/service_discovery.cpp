// MySQL server discovery of BaseActor: the MySQL servers that service
// discovery knows, added to the ones the caller took from the cluster state.
#include <set>

#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"

namespace merrow::base_actor {

namespace {

// The hosts of this deployment: those with an agent record.
std::optional<std::set<std::string>> DeploymentHosts(const base::Result<agent_state::PublicState>& state) {
  if (!state.ok()) return std::nullopt;
  std::set<std::string> out;
  if (state->InternalState && state->InternalState->MerrowInfoPerIp) {
    for (const auto& [ip, info] : *state->InternalState->MerrowInfoPerIp) out.insert(ip);
  }
  return out;
}

}  // namespace

base::Result<std::vector<std::string>> BaseActor::LoadMySQLdWithServiceDiscovery(
    const std::vector<std::string>& mysqldIps) {
  Log->Infof("Loading MySQLd servers from config.ini %v and service discovery", mysqldIps);
  if (!configuration::GetBool(configuration::FALLBACK_SERVICE_DISCOVERY)) {
    Log->Warnf("Will load MySQLd only from config.ini, service discovery is disabled");
    return mysqldIps;
  }
  const std::string name = configuration::GetMySQLdServiceDiscoveryDomain();
  Log->Infof("Finding MySQLd registered with Service Discovery under domain name %s", name);
  base::Result<std::vector<std::string>> found = resolve_(name);
  if (!found.ok()) {
    Log->Errorf("Failed to discover any MySQLd registered with %s\t{\"error\": %q}", name, found.error().Text());
    return mysqldIps;
  }
  if (found->empty()) {
    Log->Debugf("Did not find any MySQLd server registered with service discovery");
    return mysqldIps;
  }
  Log->Debugf("found MySQLds with hostnames %v using service Discovery", *found);

  base::Result<agent_state::PublicState> state = GetState();
  const std::optional<std::set<std::string>> ours = DeploymentHosts(state);
  if (!ours) {
    Log->Errorf("Cannot tell the hosts of this deployment, so no MySQLd found through service discovery is used; "
                "reason: %v",
                state.error());
    return mysqldIps;
  }
  std::vector<std::string> out = mysqldIps;
  std::set<std::string> seen;
  for (const std::string& ip : mysqldIps) {
    if (!ip.empty()) seen.insert(ip);
  }
  for (const std::string& ip : *found) {
    if (!seen.insert(ip).second) continue;
    if (!ours->contains(ip)) {
      Log->Warnf("Ignoring address %s from service Discovery: it is not a host of this deployment", ip);
      continue;
    }
    out.push_back(ip);
    Log->Debugf("Found additional mysqld node with ip: %s from service Discovery", ip);
  }
  return out;
}

}  // namespace merrow::base_actor
