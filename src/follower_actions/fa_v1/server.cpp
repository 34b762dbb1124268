#include "follower_actions/fa_v1/server.h"

#include <grpcpp/server_context.h>

#include <chrono>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "grpctools/server.h"
#include "grpctools/status.h"
#include "proto/fa_v1.grpc.pb.h"

namespace merrow::fa_v1 {

namespace {

// The context handed to an implementation: it ends at the caller's deadline.
base::ContextPtr CallContext(const grpc::ServerContext& sctx) {
  const auto deadline = sctx.deadline();
  const auto now = std::chrono::system_clock::now();
  // gRPC reports "no deadline" as the largest time point; anything beyond a
  // year is treated the same, which also keeps the sum below from overflowing.
  if (deadline - now > std::chrono::hours(24 * 365)) return base::Context::WithCancel(base::Context::Background());
  const auto left = std::chrono::duration_cast<base::Duration>(deadline - now);
  return base::Context::WithDeadline(base::Context::Background(), std::chrono::steady_clock::now() + left);
}

// Runs one implementation call and turns its outcome into the call's answer.
template <class Reply, class Call>
grpc::Status Serve(grpc::ServerContext* sctx, Reply* reply, Call&& call) {
  base::ContextPtr ctx = CallContext(*sctx);
  base::Result<Reply> result = std::forward<Call>(call)(ctx);
  ctx->Cancel();
  if (!result.ok()) return grpctools::StatusFromError(result.error());
  *reply = std::move(*result);
  return grpc::Status::OK;
}

#define MERROW_FA_V1_ADAPT(M, Req, Rep)                                                                   \
  grpc::Status M(grpc::ServerContext* sctx, const ::fa_v1::Req* req, ::fa_v1::Rep* reply) override {      \
    return guard_.Run(sctx, [&] {                                                                         \
      return Serve(sctx, reply, [&](const base::ContextPtr& ctx) { return impl_->M(ctx, *req); });        \
    });                                                                                                   \
  }

// The service gRPC calls for S: the call guard, then the implementation.
#define MERROW_FA_V1_SERVICE_DEFINE(S, METHODS)                                                  \
  namespace {                                                                                    \
  class S##Service final : public ::fa_v1::S::Service {                                          \
   public:                                                                                       \
    S##Service(std::shared_ptr<S##Server> impl, grpctools::CallGuard guard)                      \
        : impl_(std::move(impl)), guard_(std::move(guard)) {}                                    \
    METHODS(MERROW_FA_V1_ADAPT)                                                                  \
                                                                                                 \
   private:                                                                                      \
    std::shared_ptr<S##Server> impl_;                                                            \
    grpctools::CallGuard guard_;                                                                 \
  };                                                                                             \
  }                                                                                              \
  base::Status Register##S##Server(grpctools::GrpcServer& server, std::shared_ptr<S##Server> impl) { \
    if (impl == nullptr) return base::Error("no implementation given for fa_v1." #S);           \
    return server.RegisterService(std::make_shared<S##Service>(std::move(impl), server.guard())); \
  }

}  // namespace

base::Error NotImplemented(std::string_view method) {
  return grpctools::StatusError(grpc::StatusCode::UNIMPLEMENTED, base::Sprintf("method %s not implemented", method));
}

MERROW_FA_V1_SERVICES(MERROW_FA_V1_SERVICE_DEFINE)

}  // namespace merrow::fa_v1
