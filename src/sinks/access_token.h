// A cached OAuth 2.0 access token, shared by the cloud sinks' token sources.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "sinks/http.h"

namespace merrow::sinks::http {

// Holds one access token from a JSON token reply ("access_token", and
// "expires_in" in seconds as a number or a decimal text; 3600 when absent) and
// fetches a new one once the held token is within `expiry_window` of its end.
// Failures read "failed to get <what> from <source>; reason: ...". Thread-safe:
// concurrent callers wait for one fetch.
class AccessTokenCache {
 public:
  AccessTokenCache(std::string what, std::string source, base::Duration expiry_window)
      : what_(std::move(what)), source_(std::move(source)), expiry_window_(expiry_window) {}

  // The held token, or one from `fetch` (which sends the token request).
  base::Result<std::string> Get(const std::function<base::Result<Response>()>& fetch);

 private:
  const std::string what_;
  const std::string source_;
  const base::Duration expiry_window_;
  std::mutex mu_;
  std::string token_;
  std::chrono::steady_clock::time_point expires_{};
};

}  // namespace merrow::sinks::http
