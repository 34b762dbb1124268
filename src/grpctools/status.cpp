/*
 * Translates between gRPC statuses and Errors in both directions. A status becomes an Error with a
 * readable text and a GrpcStatus payload that keeps the bare code and message. On the way back the
 * payload is used, not the text, so the "rpc error:" prefix never ends up inside the message of an
 * answered status.
 */
#include "grpctools/status.h"

#include "base/format.h"

namespace merrow::grpctools {

std::string_view CodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    default: break;
  }
  return "Unknown";
}

namespace {

// CodeName says "Unknown" both for the real UNKNOWN and for values outside its list, so the code
// is compared as well: a status with code 42 reads "Code(42)", not "Unknown".
std::string CodeText(grpc::StatusCode code) {
  std::string_view name = CodeName(code);
  if (name == "Unknown" && code != grpc::StatusCode::UNKNOWN) {
    return base::Sprintf("Code(%d)", static_cast<int>(code));
  }
  return std::string(name);
}

}  // namespace

base::Error ErrorFromStatus(const grpc::Status& status) {
  return base::Error::WithKind(
      base::Sprintf("rpc error: code = %s desc = %s", CodeText(status.error_code()), status.error_message()),
      GrpcStatus{status.error_code(), status.error_message()});
}

// Built through ErrorFromStatus so that a locally made error has the same text and payload as one
// received from a call.
base::Error StatusError(grpc::StatusCode code, std::string message) {
  return ErrorFromStatus(grpc::Status(code, std::move(message)));
}

grpc::Status StatusFromError(const base::Error& err) {
  // Only a status carried by the error itself counts; an error that wraps a
  // failed call in a text of its own answers Unknown with that whole text.
  const GrpcStatus* s = StatusOf(err);
  // As() searches the cause chain too. If the cause finds the very same payload object, the
  // payload lies deeper than `err`, which is then only a wrapper.
  if (s != nullptr && (err.Cause() == nullptr || err.Cause()->As<GrpcStatus>() != s)) {
    return grpc::Status(s->code, s->message);
  }
  return grpc::Status(grpc::StatusCode::UNKNOWN, err.Text());
}

grpc::Status Unimplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, base::Sprintf("method %s not implemented", method));
}

}  // namespace merrow::grpctools
