// OAuth 2.0 pieces shared by the cloud sinks' token sources: a cached access
// token, form-encoded token requests and RS256-signed JSON Web Tokens.
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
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
  base::Mutex mu_;
  std::string token_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point expires_ GUARDED_BY(mu_){};
};

// application/x-www-form-urlencoded text of the pairs, in order.
std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& form);

// POSTs `form` to a token endpoint (idempotent: retried like a GET).
base::Result<Response> PostForm(Client& client, const base::ContextPtr& ctx, const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& form);

// Base64url without padding.
std::string Base64Url(std::string_view data);

// An RSA private key that signs JSON Web Tokens with RS256. `whose` names the
// key in errors ("the service account's private key"); the key's material
// never enters an error text.
class JwtSigner {
 public:
  // From a PEM private key.
  static base::Result<JwtSigner> FromPem(const std::string& pem, std::string whose);
  // Takes a reference of `key`.
  JwtSigner(EVP_PKEY* key, std::string whose);

  // "<header>.<claims>.<signature>", each part base64url; `header_json` and
  // `claims_json` are JSON objects as text.
  base::Result<std::string> Sign(std::string_view header_json, std::string_view claims_json) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
  std::string whose_;
};

}  // namespace merrow::sinks::http
