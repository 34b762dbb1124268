// Failures of follower calls that a caller must tell apart from every other
// failure of the same call. The follower protocol carries each as a gRPC
// status code that neither the gRPC library nor the call authorisation
// answers, so a caller tells it by the code of the error it received, never
// by its text.
//
// Stateless functions; any thread may call them.
#pragma once

#include <string>

#include "base/error.h"

namespace merrow::fa_v1 {

// Mgmd.ShutdownCluster: the management client reached no management server,
// so nothing could be shut down through it (status NotFound with `message`).
base::Error NoManagementServer(std::string message);
// Whether `err`, or an error in its cause chain, is one made by
// NoManagementServer and received over a call.
bool IsNoManagementServer(const base::Error& err);

}  // namespace merrow::fa_v1
