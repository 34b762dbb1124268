// Server side of the follower protocol: one interface per service
// (ClusterServer, ApiServer, MgmdServer, NdbdServer, MysqldServer), its
// default (Unimplemented<Service>Server) and its registration.
//
// An implementation derives from the default and overrides the methods it
// serves, so that it stays complete when the schema gains methods:
//
//   class Pinger : public fa_v1::UnimplementedClusterServer {
//    public:
//     base::Result<::fa_v1::GenericReply> Ping(const base::ContextPtr& ctx, const ::fa_v1::Empty&) override {
//       ::fa_v1::GenericReply reply;
//       reply.set_message("pong");
//       return reply;
//     }
//   };
//   MERROW_RETURN_IF_ERROR(fa_v1::RegisterClusterServer(server, std::make_shared<Pinger>()));
//
// A method that is not overridden answers status Unimplemented with
// "method <Name> not implemented".
//
// Every method takes the call's context and its request and returns the reply
// or an error. The context ends at the caller's deadline (it never ends for a
// call without one). An error made by grpctools::StatusError, or received
// from another call and passed on unchanged, reaches the caller with its code
// and message; any other error reaches it as status Unknown with the error's
// whole text. On an error no reply travels.
//
// Registration wraps the implementation in the service that gRPC calls: every
// method first runs the server's call authorisation (grpctools::CallGuard),
// and only a call that passes it reaches the implementation. Methods run on
// gRPC's handler threads, concurrently with each other: an implementation
// guards what it shares itself.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "follower_actions/fa_v1/methods.h"
#include "follower_actions/fa_v1/types.h"

namespace merrow::grpctools {
class GrpcServer;
}

namespace merrow::fa_v1 {

// The error of a method that an implementation does not serve: status
// Unimplemented, "method <method> not implemented".
base::Error NotImplemented(std::string_view method);

#define MERROW_FA_V1_SERVER_PURE(M, Req, Rep) \
  virtual base::Result<::fa_v1::Rep> M(const base::ContextPtr& ctx, const ::fa_v1::Req& req) = 0;
#define MERROW_FA_V1_SERVER_DEFAULT(M, Req, Rep)                                                  \
  base::Result<::fa_v1::Rep> M(const base::ContextPtr&, const ::fa_v1::Req&) override { \
    return NotImplemented(#M);                                                                  \
  }

#define MERROW_FA_V1_SERVER_DECLARE(S, METHODS)                                       \
  class S##Server {                                                                   \
   public:                                                                            \
    virtual ~S##Server() = default;                                                   \
    METHODS(MERROW_FA_V1_SERVER_PURE)                                                 \
  };                                                                                  \
  class Unimplemented##S##Server : public S##Server {                                 \
   public:                                                                            \
    METHODS(MERROW_FA_V1_SERVER_DEFAULT)                                              \
  };                                                                                  \
  /* Adds the service "fa_v1.<S>" served by `impl` to `server` (before it starts). */ \
  base::Status Register##S##Server(grpctools::GrpcServer& server, std::shared_ptr<S##Server> impl);

MERROW_FA_V1_SERVICES(MERROW_FA_V1_SERVER_DECLARE)

#undef MERROW_FA_V1_SERVER_DECLARE
#undef MERROW_FA_V1_SERVER_DEFAULT
#undef MERROW_FA_V1_SERVER_PURE

}  // namespace merrow::fa_v1
