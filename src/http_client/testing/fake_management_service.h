// FakeManagementService: the one fake of the management service for tests.
// Every operation answers from a script the test writes beforehand; a call
// that finds no answer fails the running test (a GoogleTest failure naming the
// operation) and returns an error, so that nothing a test did not plan for
// passes unseen.
//
//   http_client::testing::FakeManagementService service;
//   service.get_desired_state.Then(reply);               // the next call
//   service.post_current_state.Always(base::Ok());       // every call after the queued ones
//   service.get_current_vms.Always([&] { return vms; });  // computed at each call
//   ... run the code under test ...
//   EXPECT_EQ(service.accept_desired_state.Calls(), (std::vector<std::tuple<LogicalClock>>{{5}}));
//
// A call of AcceptDesiredState, DeclineDesiredState or PostCurrentState is
// one attempt: as the client does before each attempt, it first asks the
// call's check (or reads the state to post); when that refuses, the call
// ends with its error, and the script is neither asked nor the call recorded.
//
// Threads: the fake may be called from any thread, and scripted from the test
// thread while it is called. A computed answer runs outside the fake's lock,
// so it may call the fake or block on the test.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "http_client/management_service.h"

namespace merrow::http_client::testing {

namespace internal {
// Records a GoogleTest failure for an unscripted call of `operation` and
// returns the error the call answers.
base::Error Unscripted(const std::string& operation);
template <class Reply>
Reply ErrorReply(base::Error e) {
  if constexpr (std::is_same_v<Reply, DesiredStateReply>) {
    return DesiredStateReply{std::nullopt, 0, std::move(e)};
  } else {
    return Reply(std::move(e));
  }
}
}  // namespace internal

// The script of one operation: answers queued with Then are used once each,
// in order; after them the answer set with Always serves every call. Every
// call's arguments are recorded, the unscripted ones included.
template <class Reply, class... Args>
class Script {
 public:
  using Answer = std::function<Reply(const Args&...)>;

  explicit Script(std::string operation) : operation_(std::move(operation)) {}
  Script(const Script&) = delete;
  Script& operator=(const Script&) = delete;

  Script& Then(Reply reply) { return Then(Constant(std::move(reply))); }
  Script& Then(Answer answer) {
    std::lock_guard l(mu_);
    queued_.push_back(std::move(answer));
    return *this;
  }
  Script& Always(Reply reply) { return Always(Constant(std::move(reply))); }
  Script& Always(Answer answer) {
    std::lock_guard l(mu_);
    always_ = std::move(answer);
    return *this;
  }
  // Forgets the answers and the record of calls.
  void Clear() {
    std::lock_guard l(mu_);
    queued_.clear();
    always_ = nullptr;
    calls_.clear();
  }

  std::vector<std::tuple<Args...>> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  size_t CallCount() const {
    std::lock_guard l(mu_);
    return calls_.size();
  }
  // Whether queued answers are still waiting for their calls.
  bool Pending() const {
    std::lock_guard l(mu_);
    return !queued_.empty();
  }

  // One call of the operation.
  Reply operator()(const Args&... args) {
    Answer answer;
    {
      std::lock_guard l(mu_);
      calls_.emplace_back(args...);
      if (!queued_.empty()) {
        answer = std::move(queued_.front());
        queued_.pop_front();
      } else {
        answer = always_;
      }
    }
    if (!answer) return internal::ErrorReply<Reply>(internal::Unscripted(operation_));
    return answer(args...);
  }

 private:
  static Answer Constant(Reply reply) {
    return [reply = std::move(reply)](const Args&...) { return reply; };
  }

  const std::string operation_;
  mutable std::mutex mu_;
  std::deque<Answer> queued_;
  Answer always_;
  std::vector<std::tuple<Args...>> calls_;
};

class FakeManagementService final : public ManagementService {
 public:
  Script<DesiredStateReply> get_desired_state{"GetDesiredState"};
  Script<base::Status, agent_state::LogicalClock> accept_desired_state{"AcceptDesiredState"};
  Script<base::Status, agent_state::LogicalClock, std::string> decline_desired_state{"DeclineDesiredState"};
  Script<base::Status, agent_state::PublicState> post_current_state{"PostCurrentState"};
  Script<base::Status, agent_state::DesiredVms> post_desired_vms{"PostDesiredVms"};
  Script<base::Result<CurrentVmsReply>> get_current_vms{"GetCurrentVms"};
  Script<base::Result<std::vector<std::string>>> get_all_participating_hosts{"GetAllParticipatingHosts"};

  DesiredStateReply GetDesiredState() override { return get_desired_state(); }
  base::Status AcceptDesiredState(agent_state::LogicalClock id, const AttemptCheck& check) override {
    if (check) MERROW_RETURN_IF_ERROR(check());
    return accept_desired_state(id);
  }
  base::Status DeclineDesiredState(agent_state::LogicalClock id, const std::string& reason,
                                   const AttemptCheck& check) override {
    if (check) MERROW_RETURN_IF_ERROR(check());
    return decline_desired_state(id, reason);
  }
  base::Status PostCurrentState(const StateReader& read) override {
    base::Result<agent_state::PublicState> state = read();
    if (!state.ok()) return state.error();
    return post_current_state(*state);
  }
  base::Status PostDesiredVms(const agent_state::DesiredVms& desired_vms) override {
    return post_desired_vms(desired_vms);
  }
  base::Result<CurrentVmsReply> GetCurrentVms() override { return get_current_vms(); }
  base::Result<std::vector<std::string>> GetAllParticipatingHosts() override {
    return get_all_participating_hosts();
  }
};

}  // namespace merrow::http_client::testing
