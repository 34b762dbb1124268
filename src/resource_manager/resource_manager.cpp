/*
 * Sorts each answer of the management service into failed, still working or settled, and asks
 * again only while it is still working. PollCurrentVms owns the loop, the context check and the
 * wait; GetReadyCurrentVms sends one request and judges the reconciliation state in its reply.
 * Nothing is remembered between calls, so every poll starts afresh.
 */
#include "resource_manager/resource_manager.h"

#include <chrono>
#include <utility>

#include "base/format.h"
#include "configuration/configuration.h"

namespace merrow::resource_manager {

using agent_state::ReconciliationState;
using namespace std::chrono_literals;

ResourceManager::ResourceManager(base::LoggerPtr log, std::shared_ptr<http_client::ManagementService> http_client,
                                 base::Sleeper& sleeper)
    : log_(std::move(log)), http_client_(std::move(http_client)), sleeper_(sleeper) {}

base::Status ResourceManager::PostDesiredVms(const agent_state::DesiredVms& desired_vms) {
  if (configuration::IsStateTransformationTest()) return base::Ok();
  return http_client_->PostDesiredVms(desired_vms);
}

base::Result<ResourceManager::Query> ResourceManager::GetReadyCurrentVms() {
  auto reply = http_client_->GetCurrentVms();
  if (!reply.ok()) return base::Errorf("failed getting current VMs from VM manager; reason: %w", reply.error());
  Query out;
  if (reply->current_vms) log_->Debugf("Received current VMs: %v", *reply->current_vms);
  // Must precede the dereference below. A reply without a state is an error even if it lists
  // hosts.
  if (!reply->reconciliation_state) return base::Error("reconciliationState cannot be nil");
  const ReconciliationState state = *reply->reconciliation_state;
  switch (state) {
    case ReconciliationState::WORKING_TOWARDS_DESIRED_STATE:
      log_->Infof("Received reconciliation state: %s", state);
      // Hosts listed in such a reply are not handed on; the caller sees only the flag and asks
      // again.
      out.waiting = true;
      return out;
    case ReconciliationState::AT_DESIRED_STATE:
      log_->Debugf("Received reconciliation state: %s", state);
      out.current_vms = std::move(reply->current_vms);
      return out;
    case ReconciliationState::ERROR_STATE:
      log_->Warnf("Received reconciliation state: %s", state);
      out.current_vms = std::move(reply->current_vms);
      return out;
  }
  // Reached by a value outside the three cases, which would otherwise run off the end of the
  // function.
  return base::Errorf("unknown reconciliation state %s", state);
}

base::Result<std::optional<agent_state::Vms>> ResourceManager::PollCurrentVms(const base::ContextPtr& ctx) {
  for (;;) {
    if (auto err = ctx->Err()) return *err;
    auto query = GetReadyCurrentVms();
    if (!query.ok()) return query.error();
    // Settled: the hosts are moved out of the local result, which ends here.
    if (!query->waiting) return std::move(query->current_vms);
    configuration::SleepIfNotDetached(5s, 1s, sleeper_);
  }
}

}  // namespace merrow::resource_manager
