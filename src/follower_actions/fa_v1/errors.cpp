#include "follower_actions/fa_v1/errors.h"

#include <grpcpp/support/status.h>

#include <utility>

#include "grpctools/status.h"

namespace merrow::fa_v1 {

base::Error NoManagementServer(std::string message) {
  return grpctools::StatusError(grpc::StatusCode::NOT_FOUND, std::move(message));
}

bool IsNoManagementServer(const base::Error& err) {
  const grpctools::GrpcStatus* status = grpctools::StatusOf(err);
  return status != nullptr && status->code == grpc::StatusCode::NOT_FOUND;
}

}  // namespace merrow::fa_v1
