// gRPC status <-> Error.
//
// A failed call reaches the caller as an Error whose text is
// "rpc error: code = <Code> desc = <message>" (code names as "Unauthenticated",
// "FailedPrecondition", "DeadlineExceeded", ...) and whose payload GrpcStatus
// keeps code and message for callers that branch on the code.
//
// A handler answers an Error with the status that the Error itself carries
// (one made by StatusError, or one received from another call and passed on
// unchanged), else with Unknown and the Error's whole text.
#pragma once

#include <grpcpp/support/status.h>

#include <string>
#include <string_view>

#include "base/error.h"

namespace merrow::grpctools {

// Payload of an Error that stands for a gRPC status.
struct GrpcStatus {
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
};

// "OK", "Canceled", "Unknown", "InvalidArgument", ... "Unauthenticated".
std::string_view CodeName(grpc::StatusCode code);

// The Error of a failed call (see above). Must not be called with an OK status.
base::Error ErrorFromStatus(const grpc::Status& status);

// An Error that a handler answers with `code` and `message`.
base::Error StatusError(grpc::StatusCode code, std::string message);

// The status a handler answers for `err`.
grpc::Status StatusFromError(const base::Error& err);

// The answer of a method that an implementation does not serve:
// Unimplemented, "method <Name> not implemented".
grpc::Status Unimplemented(std::string_view method);

// The GrpcStatus payload of `err` (anywhere in its cause chain), or nullptr.
inline const GrpcStatus* StatusOf(const base::Error& err) { return err.As<GrpcStatus>(); }

}  // namespace merrow::grpctools
