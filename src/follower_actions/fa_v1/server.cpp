/*
 * Adapts gRPC's generated service classes to the implementation interfaces of this protocol. A
 * call enters the generated method, passes through the guard, and goes on to Serve, which derives
 * a context, runs the implementation and writes either the reply or an error status. Two macros
 * stamp this path out for the whole schema, so the adapter classes and their registration
 * functions follow the method lists. The adapters hold shared ownership of their implementation
 * and keep a call guard of their own, but no per-call state, since handlers run concurrently.
 */
#include "follower_actions/fa_v1/server.h"

#include <grpcpp/server_context.h>

#include <chrono>
#include <utility>

#include "base/clock.h"
#include "base/format.h"
#include "grpctools/deadline.h"
#include "grpctools/server.h"
#include "grpctools/status.h"
#include "proto/fa_v1.grpc.pb.h"

namespace merrow::fa_v1 {

namespace {

// Runs one implementation call and turns its outcome into the call's answer.
template <class Reply, class Call>
grpc::Status Serve(grpc::ServerContext* sctx, Reply* reply, Call&& call) {
  // The context handed to an implementation ends at the caller's deadline.
  base::ContextPtr ctx = grpctools::CallContext(*sctx);
  base::Result<Reply> result = std::forward<Call>(call)(ctx);
  // The implementation has returned, so the context is ended here on success and failure alike;
  // anything still holding it must not count on it past this point.
  ctx->Cancel();
  // Returning before the assignment below leaves the reply message untouched on failure.
  if (!result.ok()) return grpctools::StatusFromError(result.error());
  *reply = std::move(*result);
  return grpc::Status::OK;
}

// For Ping, taking Empty and returning GenericReply, this yields an override of the generated Ping
// that forwards to impl_->Ping. M must therefore name the method in both classes, and `override`
// turns a signature that differs from the schema into a compile error. Capturing by reference
// relies on guard_.Run finishing the lambda before it returns.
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

// Built as a status error so that Serve passes the code on: "Ping" gives UNIMPLEMENTED with
// "method Ping not implemented", where a plain error would arrive as Unknown.
base::Error NotImplemented(std::string_view method) {
  return grpctools::StatusError(grpc::StatusCode::UNIMPLEMENTED, base::Sprintf("method %s not implemented", method));
}

// Each adapter class sits in an unnamed namespace, while its Register function stays outside to
// match the header's declaration. A null implementation is turned down before the server is
// touched.
MERROW_FA_V1_SERVICES(MERROW_FA_V1_SERVICE_DEFINE)

}  // namespace merrow::fa_v1
