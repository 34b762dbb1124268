// Test support for gRPC-facing packages (linked by tests only).
//
// WalkEveryMethod calls every method of every service that a started server
// serves, without any call metadata, so that a test can expect the refusal of
// call authorisation for each and no effect of any handler:
//
//   auto results = grpctools::testing::WalkEveryMethod(*server, "127.0.0.1:" + port);
//   for (const auto& r : results) {
//     EXPECT_EQ(r.code, grpc::StatusCode::UNAUTHENTICATED) << r.method;
//     EXPECT_EQ(r.message, "authorization token is not supplied") << r.method;
//   }
//
// Methods come from the protobuf descriptors of the services' .proto files,
// so the test binary must link the generated code of every service on the
// server (it does when it registers them).
#pragma once

#include <grpcpp/support/status.h>

#include <mutex>
#include <string>
#include <vector>

#include "grpctools/leader_view.h"
#include "grpctools/server.h"

namespace merrow::grpctools::testing {

struct MethodCall {
  std::string method;  // "/package.Service/Method"
  grpc::StatusCode code = grpc::StatusCode::OK;
  std::string message;
};

// One entry per method; a service that no linked descriptor describes gives
// one entry with method "/<service>/?" and code NOT_FOUND. Each call sends one
// empty message and has a 5 s deadline.
std::vector<MethodCall> WalkEveryMethod(const GrpcServer& server, const std::string& target);

// A leader view holding a value that a test can change at any time.
class FixedLeaderView : public LeaderView {
 public:
  explicit FixedLeaderView(std::string id = "") : id_(std::move(id)) {}
  std::string LeaderId() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return id_;
  }
  void Set(std::string id) {
    std::lock_guard<std::mutex> lock(mu_);
    id_ = std::move(id);
  }

 private:
  mutable std::mutex mu_;
  std::string id_;
};

}  // namespace merrow::grpctools::testing
