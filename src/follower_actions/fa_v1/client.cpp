/*
 * Turns each method of the follower protocol into a blocking unary gRPC call. Macros generate,
 * from the service list, one hidden class per service that owns a stub, plus the factory that
 * hands it out as its interface. The generated methods go through Call, which refuses a context
 * that has ended, ties deadline and cancellation to the gRPC call, and turns the final status into
 * a result.
 */
#include "follower_actions/fa_v1/client.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <utility>

#include "grpctools/deadline.h"
#include "grpctools/status.h"
#include "proto/fa_v1.grpc.pb.h"

namespace merrow::fa_v1 {

namespace {

// Makes one unary call through `invoke(ClientContext*, Reply*)` under `ctx`.
template <class Reply, class Invoke>
base::Result<Reply> Call(const base::ContextPtr& ctx, Invoke&& invoke) {
  // A null context is accepted and means no deadline and no cancellation; the later uses of ctx
  // are guarded the same way.
  if (ctx != nullptr) {
    if (std::optional<base::Error> ended = ctx->Err()) {
      const bool deadline = ended->Is<base::DeadlineExceededError>();
      return grpctools::StatusError(deadline ? grpc::StatusCode::DEADLINE_EXCEEDED : grpc::StatusCode::CANCELLED,
                                    ended->Text());
    }
  }
  // Shared with the cancellation callback, which may still run after the call.
  auto cctx = std::make_shared<grpc::ClientContext>();
  uint64_t on_done = 0;
  if (ctx != nullptr) {
    grpctools::SetDeadline(*cctx, *ctx);
    // A passed deadline is gRPC's own to report (DeadlineExceeded); only a
    // cancellation cuts the call from here.
    std::weak_ptr<base::Context> weak = ctx;
    // The callback holds the context weakly, since the context holds the callback and a strong
    // pointer would let it keep itself alive. If the context is gone, err stays empty and nothing
    // is cancelled.
    on_done = ctx->OnDone([cctx, weak] {
      base::ContextPtr c = weak.lock();
      std::optional<base::Error> err = c != nullptr ? c->Err() : std::nullopt;
      if (err && !err->Is<base::DeadlineExceededError>()) cctx->TryCancel();
    });
  }
  Reply reply;
  grpc::Status status = std::forward<Invoke>(invoke)(cctx.get(), &reply);
  if (ctx != nullptr) ctx->RemoveOnDone(on_done);
  if (!status.ok()) return grpctools::ErrorFromStatus(status);
  return reply;
}

// The lambda captures by reference, which holds because Call runs it before returning and does not
// keep it.
#define MERROW_FA_V1_CLIENT_METHOD(M, Req, Rep)                                                     \
  base::Result<::fa_v1::Rep> M(const base::ContextPtr& ctx, const ::fa_v1::Req& req) override {     \
    return Call<::fa_v1::Rep>(ctx, [&](grpc::ClientContext* c, ::fa_v1::Rep* reply) {                \
      return stub_->M(c, req, reply);                                                                \
    });                                                                                              \
  }

#define MERROW_FA_V1_CLIENT_DEFINE(S, METHODS)                                                       \
  class S##ClientImpl final : public S##Client {                                                     \
   public:                                                                                           \
    explicit S##ClientImpl(std::shared_ptr<grpc::Channel> conn) : stub_(::fa_v1::S::NewStub(conn)) {} \
    METHODS(MERROW_FA_V1_CLIENT_METHOD)                                                              \
                                                                                                     \
   private:                                                                                          \
    std::unique_ptr<::fa_v1::S::Stub> stub_;                                                         \
  };

MERROW_FA_V1_SERVICES(MERROW_FA_V1_CLIENT_DEFINE)

}  // namespace

#define MERROW_FA_V1_CLIENT_NEW(S, METHODS)                                        \
  std::unique_ptr<S##Client> New##S##Client(std::shared_ptr<grpc::Channel> conn) { \
    return std::make_unique<S##ClientImpl>(std::move(conn));                       \
  }

// Expanded outside the unnamed namespace, because the header declares these factories for other
// sources to link to; the classes they create stay private to this source.
MERROW_FA_V1_SERVICES(MERROW_FA_V1_CLIENT_NEW)

}  // namespace merrow::fa_v1
