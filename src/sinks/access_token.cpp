#include "sinks/access_token.h"

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace merrow::sinks::http {

base::Result<std::string> AccessTokenCache::Get(const std::function<base::Result<Response>()>& fetch) {
  std::lock_guard lock(mu_);
  if (!token_.empty() && std::chrono::steady_clock::now() + expiry_window_ < expires_) return token_;
  auto resp = fetch();
  if (!resp.ok()) return base::Errorf("failed to get %s from %s; reason: %w", what_, source_, resp.error());
  if (!resp->Ok()) {
    return base::Errorf("failed to get %s from %s; reason: the token endpoint answered %d", what_, source_,
                        resp->status);
  }
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("access_token") || !j["access_token"].is_string()) {
    return base::Errorf("failed to get %s from %s; reason: the reply holds no access token", what_, source_);
  }
  token_ = j["access_token"].get<std::string>();
  int64_t ttl = 3600;
  if (j.contains("expires_in")) {
    if (j["expires_in"].is_string()) ttl = std::strtoll(j["expires_in"].get<std::string>().c_str(), nullptr, 10);
    if (j["expires_in"].is_number_integer()) ttl = j["expires_in"].get<int64_t>();
  }
  expires_ = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
  return token_;
}

}  // namespace merrow::sinks::http
