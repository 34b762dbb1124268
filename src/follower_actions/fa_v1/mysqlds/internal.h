// What the source files of the Mysqld service share.
#pragma once

#include <string>
#include <utility>

#include "grpctools/status.h"

namespace merrow::mysqlds::internal {

inline base::Error Internal(std::string message) {
  return grpctools::StatusError(grpc::StatusCode::INTERNAL, std::move(message));
}
inline base::Error InvalidArgument(std::string message) {
  return grpctools::StatusError(grpc::StatusCode::INVALID_ARGUMENT, std::move(message));
}

}  // namespace merrow::mysqlds::internal
