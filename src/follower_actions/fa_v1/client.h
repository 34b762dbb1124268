// Client side of the follower protocol: one client per service over one
// connection (ClusterClient, ApiClient, MgmdClient, NdbdClient, MysqldClient),
// made with New<Service>Client wherever a call is made. Each is an interface,
// so that a caller can be handed a substitute.
//
// The connection is a grpctools::GrpcConn from CreateAuthenticatedGrpcConn;
// it adds the call metadata ("authorization", and "raft-id" when dialled with
// a Raft node). A client holds nothing but the connection, keeps it alive
// while it lives, and may carry several calls at once from several threads.
//
// Every method sends the request as one unary call on "/fa_v1.<Service>/<Method>"
// and returns the reply, or the call's error and no reply: an Error from
// grpctools::ErrorFromStatus ("rpc error: code = <Code> desc = <message>",
// with the GrpcStatus payload for callers that branch on the code). A
// follower's error that carried no status arrives as code Unknown with the
// error's text. The call ends at the context's deadline (DeadlineExceeded) or
// when the context is cancelled (Canceled); a context that has already ended
// sends nothing.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "follower_actions/fa_v1/methods.h"
#include "follower_actions/fa_v1/types.h"

namespace grpc {
class Channel;
}

namespace merrow::fa_v1 {

#define MERROW_FA_V1_CLIENT_PURE(M, Req, Rep) \
  virtual base::Result<::fa_v1::Rep> M(const base::ContextPtr& ctx, const ::fa_v1::Req& req) = 0;

#define MERROW_FA_V1_CLIENT_DECLARE(S, METHODS)                                  \
  class S##Client {                                                              \
   public:                                                                       \
    virtual ~S##Client() = default;                                              \
    METHODS(MERROW_FA_V1_CLIENT_PURE)                                            \
  };                                                                             \
  std::unique_ptr<S##Client> New##S##Client(std::shared_ptr<grpc::Channel> conn);

MERROW_FA_V1_SERVICES(MERROW_FA_V1_CLIENT_DECLARE)

#undef MERROW_FA_V1_CLIENT_DECLARE
#undef MERROW_FA_V1_CLIENT_PURE

}  // namespace merrow::fa_v1
