// Installation of agent and database versions on hosts.
#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/follower_call.h"
#include "state_manager/state_manager.h"
#include "utils/timer_log.h"

namespace merrow::base_actor {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kAgentInstallLimit = 900s;
constexpr base::Duration kAgentInstallCallLimit = 840s;
constexpr base::Duration kVireloInstallLimit = 6000s;
constexpr base::Duration kVireloInstallCallLimit = 1800s;

::fa_v1::InstallNewSoftwareParams InstallParams(const std::string& downloadLink, const std::string& version) {
  ::fa_v1::InstallNewSoftwareParams p;
  p.set_softwareversion(version);
  p.set_downloadlink(downloadLink);
  return p;
}

// The agent install on one host; the connection goes with the call.
base::Status InstallNewAgent(BaseActor& actor, const std::string& ip, const std::string& downloadLink,
                             const std::string& version) {
  if (configuration::IsStateTransformationTest()) return actor.StateManager->SetInstalledAgentVersion(ip, version);
  base::Result<::fa_v1::GenericReply> reply = CallFollower<fa_v1::ClusterClient>(
      actor, ip, actor.Walk(), kAgentInstallCallLimit, [&](fa_v1::ClusterClient& c, const base::ContextPtr& limit) {
        return c.InstallNewAgent(limit, InstallParams(downloadLink, version));
      });
  if (!reply.ok()) return reply.error();
  actor.Log->Infof("message from '%s': %s", ip, reply->message());
  return actor.StateManager->SetInstalledAgentVersion(ip, version);
}

// The database install on one host.
base::Status InstallNewVireloNode(BaseActor& actor, const std::string& ip, const std::string& downloadLink,
                                  const std::string& version) {
  if (configuration::IsStateTransformationTest()) return actor.StateManager->SetInstalledVireloVersion(ip, version);
  base::Result<::fa_v1::GenericReply> reply = CallFollower<fa_v1::ClusterClient>(
      actor, ip, actor.Walk(), kVireloInstallCallLimit, [&](fa_v1::ClusterClient& c, const base::ContextPtr& limit) {
        return c.InstallNewVirelo(limit, InstallParams(downloadLink, version));
      });
  if (!reply.ok()) return reply.error();
  actor.Log->Infof("Message from host '%s': %s", ip, reply->message());
  return actor.StateManager->SetInstalledVireloVersion(ip, version);
}

base::Status InstallNewVireloParallel(const std::shared_ptr<BaseActor>& self, const std::vector<std::string>& ips,
                                      const std::string& downloadLink, const std::string& version) {
  base::Status st = FanOut(*self, ips, base::Context::WithTimeout(self->Walk(), kVireloInstallLimit),
                           [downloadLink, version](BaseActor& actor, const std::string& ip) {
                             actor.Log->Infof("Installing new Virelo on host '%s'", ip);
                             base::Status installed = InstallNewVireloNode(actor, ip, downloadLink, version);
                             if (installed.ok()) actor.Log->Infof("Successfully installed new Virelo on host '%s'", ip);
                             return installed;
                           });
  if (!st.ok()) return base::Errorf("failed to install new Virelo; reason: %w", st.error());
  return base::Ok();
}

base::Status InstallNewVireloSerial(BaseActor& actor, const std::vector<std::string>& ips,
                                    const std::string& downloadLink, const std::string& version) {
  for (const std::string& ip : ips) {
    actor.Log->Infof("Installing new Virelo on host '%s'", ip);
    if (base::Status st = InstallNewVireloNode(actor, ip, downloadLink, version); !st.ok()) {
      return base::Errorf("failed to install new Virelo on host '%s'; reason: %w", ip, st.error());
    }
    actor.Log->Infof("Successfully installed new Virelo on host '%s'", ip);
  }
  return base::Ok();
}

}  // namespace

base::Status BaseActor::InstallNewAgentParallel(const std::vector<std::string>& ips, const std::string& downloadLink,
                                                const std::string& version) {
  LogToUserf("Installing new merrow of version %s on hosts %v", version, ips);
  base::Status st = FanOut(*this, ips, base::Context::WithTimeout(Walk(), kAgentInstallLimit),
                           [downloadLink, version](BaseActor& actor, const std::string& ip) {
                             actor.Log->Infof("Installing new merrow on host '%s'", ip);
                             base::Status installed = InstallNewAgent(actor, ip, downloadLink, version);
                             if (installed.ok()) actor.Log->Infof("Installed new merrow on host '%s'", ip);
                             return installed;
                           });
  if (!st.ok()) return base::Errorf("failed to install new merrow; reason: %w", st.error());
  LogToUserf("Finished installing new merrow on hosts %v", ips);
  return base::Ok();
}

base::Status BaseActor::InstallNewVireloAll(const std::vector<std::string>& ips, const std::string& downloadLink,
                                            const std::string& version) {
  utils::TimerLog timing(Log, base::Sprintf("Installing Virelo on %d hosts", ips.size()), Clock());
  LogToUserf("Installing new Virelo version '%s' on hosts %v", version, ips);
  const bool serial =
      configuration::GetBool(configuration::DOCKER_TEST) && !configuration::GetBool(configuration::DETACHED_FROM_VIRELO);
  base::Status st = serial ? InstallNewVireloSerial(*this, ips, downloadLink, version)
                           : InstallNewVireloParallel(shared_from_this(), ips, downloadLink, version);
  if (!st.ok()) return st;
  LogToUserf("Finished installing Virelo version '%s' on hosts %v", version, ips);
  return base::Ok();
}

}  // namespace merrow::base_actor
