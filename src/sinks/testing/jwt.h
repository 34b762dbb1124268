// Reads the RS256 JSON Web Tokens that the sinks send to token endpoints, for
// the tests' fakes of those endpoints.
#pragma once

#include <openssl/evp.h>

#include <nlohmann/json.hpp>
#include <string>

namespace merrow::sinks::testing {

inline std::string Base64UrlDecode(std::string s) {
  for (auto& c : s) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (s.size() % 4 != 0) s.push_back('=');
  std::string out(s.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  if (n < 0) return "";
  out.resize(static_cast<size_t>(n) - (s.ends_with("==") ? 2 : s.ends_with("=") ? 1 : 0));
  return out;
}

struct DecodedJwt {
  nlohmann::json header, claims;  // null when a part is not JSON
  bool signature_ok = false;      // an RS256 signature by `key` over the first two parts
};

inline DecodedJwt DecodeJwt(const std::string& jwt, EVP_PKEY* key) {
  DecodedJwt out;
  const size_t d1 = jwt.find('.'), d2 = jwt.rfind('.');
  if (d1 == std::string::npos || d2 == d1) return out;
  out.header = nlohmann::json::parse(Base64UrlDecode(jwt.substr(0, d1)), nullptr, false);
  out.claims = nlohmann::json::parse(Base64UrlDecode(jwt.substr(d1 + 1, d2 - d1 - 1)), nullptr, false);
  if (out.header.is_discarded()) out.header = nullptr;
  if (out.claims.is_discarded()) out.claims = nullptr;
  const std::string sig = Base64UrlDecode(jwt.substr(d2 + 1));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  out.signature_ok = EVP_DigestVerifyInit(md, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                     EVP_DigestVerify(md, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                                      reinterpret_cast<const unsigned char*>(jwt.data()), d2) == 1;
  EVP_MD_CTX_free(md);
  return out;
}

}  // namespace merrow::sinks::testing
