#include "http_client/testing/fake_management_service.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <thread>

namespace merrow::http_client::testing {
namespace {

TEST(FakeManagementServiceTest, AnUnscriptedCallFailsTheTest) {
  FakeManagementService service;
  base::Status st;
  EXPECT_NONFATAL_FAILURE(st = service.AcceptDesiredState(4, nullptr),
                          "unscripted call to AcceptDesiredState of the management service");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "unscripted call to AcceptDesiredState of the management service");
  // Scripting one operation leaves the others unscripted.
  service.post_current_state.Always(base::Ok());
  DesiredStateReply reply;
  EXPECT_NONFATAL_FAILURE(reply = service.GetDesiredState(), "unscripted call to GetDesiredState");
  EXPECT_FALSE(reply.status.ok());
  EXPECT_FALSE(reply.desired_state.has_value());
  // Also from another thread, as the worker calls the service.
  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(std::thread([&] { (void)service.GetAllParticipatingHosts(); }).join(),
                                         "unscripted call to GetAllParticipatingHosts");
  // Once the queued answers are used up, a further call is unscripted too.
  service.get_current_vms.Then(CurrentVmsReply{});
  EXPECT_TRUE(service.GetCurrentVms().ok());
  EXPECT_NONFATAL_FAILURE((void)service.GetCurrentVms(), "unscripted call to GetCurrentVms");
}

TEST(FakeManagementServiceTest, QueuedAnswersComeFirstInOrderThenTheStandingOne) {
  FakeManagementService service;
  service.decline_desired_state.Then(base::Error("first")).Then(base::Ok()).Always(base::Error("later"));
  std::vector<std::string> got;
  for (agent_state::LogicalClock id = 1; id <= 4; ++id) {
    base::Status st = service.DeclineDesiredState(id, "reason " + std::to_string(id), nullptr);
    got.push_back(st.ok() ? "ok" : st.error().Text());
  }
  EXPECT_EQ(got, (std::vector<std::string>{"first", "ok", "later", "later"}));
  auto calls = service.decline_desired_state.Calls();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[2], std::make_tuple(agent_state::LogicalClock{3}, std::string("reason 3")));

  // A computed answer sees the call's arguments.
  service.accept_desired_state.Always([](agent_state::LogicalClock id) {
    return id == 7 ? base::Ok() : base::Status(base::Error("not 7"));
  });
  EXPECT_TRUE(service.AcceptDesiredState(7, nullptr).ok());
  EXPECT_FALSE(service.AcceptDesiredState(8, nullptr).ok());
  EXPECT_EQ(service.accept_desired_state.CallCount(), 2u);
  // Clear forgets both the answers and the record.
  service.accept_desired_state.Then(base::Ok());
  EXPECT_TRUE(service.accept_desired_state.Pending());
  service.accept_desired_state.Clear();
  EXPECT_FALSE(service.accept_desired_state.Pending());
  EXPECT_EQ(service.accept_desired_state.CallCount(), 0u);
  EXPECT_NONFATAL_FAILURE((void)service.AcceptDesiredState(7, nullptr), "unscripted call to AcceptDesiredState");
}

}  // namespace
}  // namespace merrow::http_client::testing
