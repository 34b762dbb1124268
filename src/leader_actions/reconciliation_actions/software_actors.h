// The software actors: the desired database version onto hosts that carry
// no node yet, and onto every available host when a started node runs
// another version than the desired one (the rolling restart later in the
// walk then starts the nodes on it).
#pragma once

#include <cstdint>
#include <memory>

#include "agent_state/link_probe.h"
#include "leader_actions/reconciliation_actions/ordered_actors.h"

namespace merrow::reconciliation_actions {

// Asks every host outside the config.ini for its installed database version,
// records the answers (a host that answers is recorded available), and
// installs the desired version where another one is reported. Hosts recorded
// unavailable are asked apart from the others: one of them that fails to
// answer is logged and skipped, while any other host's failure fails the
// action.
class SoftwareUpDowngradeNewVmsActor final : public ActorOnBase {
 public:
  SoftwareUpDowngradeNewVmsActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("SoftwareUpDowngradeNewVmsActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;
};

// Checks that the desired download link answers (any HTTP status will do;
// at most 30 s) and installs the desired database version on every host
// whose agent is available.
class InstallNewVireloActor final : public ActorOnBase {
 public:
  // `linkProbe` null: an HTTP HEAD request.
  InstallNewVireloActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base,
                        std::shared_ptr<agent_state::DownloadLinkProbe> linkProbe = nullptr);
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;

 private:
  std::shared_ptr<agent_state::DownloadLinkProbe> link_probe_;
};

}  // namespace merrow::reconciliation_actions
