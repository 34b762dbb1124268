/*
 * Gets and keeps access tokens for HTTP services and builds signed assertions with which they can
 * be requested. A token source calls the cache with a fetch function, which can send its request
 * through the form POST; the cache parses the reply and holds the token until shortly before its
 * end. The signer turns two JSON texts into a compact JWT that fits into one field of such a form.
 * The cached token and its expiry are shared state under one mutex.
 */
#include "sinks/access_token.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace merrow::sinks::http {

// The lock is held across the fetch, so callers that arrive meanwhile wait and then find the new
// token. A failure returns before token_ and expires_ are written, so the next call tries again.
base::Result<std::string> AccessTokenCache::Get(const std::function<base::Result<Response>()>& fetch) {
  base::MutexLock lock(mu_);
  // With a window of 120 seconds and a lifetime of 3600, the held token is handed out for just
  // under 3480 seconds. The steady clock keeps this right when the wall clock is set.
  if (!token_.empty() && std::chrono::steady_clock::now() + expiry_window_ < expires_) return token_;
  auto resp = fetch();
  if (!resp.ok()) return base::Errorf("failed to get %s from %s; reason: %w", what_, source_, resp.error());
  if (!resp->Ok()) {
    return base::Errorf("failed to get %s from %s; reason: the token endpoint answered %d", what_, source_,
                        resp->status);
  }
  // Exceptions are off, so a body that is not JSON comes back as a discarded value and ends in the
  // error below.
  auto j = nlohmann::json::parse(resp->body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("access_token") || !j["access_token"].is_string()) {
    return base::Errorf("failed to get %s from %s; reason: the reply holds no access token", what_, source_);
  }
  token_ = j["access_token"].get<std::string>();
  // A text that does not start with a number gives 0, and a null or fractional value keeps 3600.
  // With 0 this caller still gets the token, but the next call fetches again.
  int64_t ttl = 3600;
  if (j.contains("expires_in")) {
    if (j["expires_in"].is_string()) ttl = std::strtoll(j["expires_in"].get<std::string>().c_str(), nullptr, 10);
    if (j["expires_in"].is_number_integer()) ttl = j["expires_in"].get<int64_t>();
  }
  expires_ = std::chrono::steady_clock::now() + std::chrono::seconds(ttl);
  return token_;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += "&";
    out += UriEncode(k, false) + "=" + UriEncode(v, false);
  }
  return out;
}

base::Result<Response> PostForm(Client& client, const base::ContextPtr& ctx, const std::string& url,
                                const std::vector<std::pair<std::string, std::string>>& form) {
  const std::string text = FormEncode(form);
  MemoryBody body(text);
  Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The request only points at body, so body and text have to live until Do returns.
  req.body = &body;
  req.idempotent = true;
  return client.Do(ctx, req);
}

std::string Base64Url(std::string_view data) {
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes: 20 bytes need 28 + 1. Stripping the padding then leaves 27.
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  for (auto& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

base::Result<JwtSigner> JwtSigner::FromPem(const std::string& pem, std::string whose) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ERR_clear_error();
  if (key == nullptr) return base::Errorf("%s cannot be read", whose);
  JwtSigner signer(key, std::move(whose));
  EVP_PKEY_free(key);
  return signer;
}

JwtSigner::JwtSigner(EVP_PKEY* key, std::string whose) : whose_(std::move(whose)) {
  // The caller keeps its own reference and must free it, as FromPem does. Copies of the signer
  // share this one through key_.
  EVP_PKEY_up_ref(key);
  key_.reset(key, EVP_PKEY_free);
}

base::Result<std::string> JwtSigner::Sign(std::string_view header_json, std::string_view claims_json) const {
  const std::string data = Base64Url(header_json) + "." + Base64Url(claims_json);
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  size_t len = 0;
  std::string sig;
  // The first EVP_DigestSign has no output buffer and yields the largest signature size; the
  // second signs and sets len to the size used, hence the second resize.
  bool ok = md != nullptr && EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, key_.get()) == 1 &&
            EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  if (ok) {
    sig.resize(len);
    ok = EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    sig.resize(len);
  }
  EVP_MD_CTX_free(md);
  ERR_clear_error();
  if (!ok) return base::Errorf("signing with %s failed", whose_);
  return data + "." + Base64Url(sig);
}

}  // namespace merrow::sinks::http
