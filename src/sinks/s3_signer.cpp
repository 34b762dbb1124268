#include "sinks/s3_signer.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "base/strconv.h"
#include "sinks/http.h"

namespace merrow::sinks::s3 {

namespace {

std::string Digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string Hmac(std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &len);
  return std::string(reinterpret_cast<const char*>(out), len);
}

// Trims the value and folds inner runs of blanks into one.
std::string CanonicalValue(std::string_view v) {
  std::string out;
  bool blank = false;
  for (char c : v) {
    if (c == ' ' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out.push_back(' ');
    blank = false;
    out.push_back(c);
  }
  return out;
}

std::string FormatTime(base::WallTime t, const char* fmt) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, fmt, &tm);
  return buf;
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  std::string d = Digest(EVP_sha256(), data);
  return base::HexEncode(d);
}

std::string Md5Base64(std::string_view data) {
  std::string d = Digest(EVP_md5(), data);
  unsigned char out[64];
  int n = EVP_EncodeBlock(out, reinterpret_cast<const unsigned char*>(d.data()), static_cast<int>(d.size()));
  return std::string(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
}

std::string CanonicalQuery(const Query& query) {
  std::vector<std::pair<std::string, std::string>> enc;
  enc.reserve(query.size());
  for (const auto& [k, v] : query) enc.emplace_back(http::UriEncode(k, false), http::UriEncode(v, false));
  std::sort(enc.begin(), enc.end());
  std::string out;
  for (const auto& [k, v] : enc) {
    if (!out.empty()) out += "&";
    out += k + "=" + v;
  }
  return out;
}

void SignV4(Headers& headers, std::string_view method, std::string_view host, std::string_view encoded_path,
            const Query& query, std::string_view payload_hash, const Credentials& creds, std::string_view region,
            std::string_view service, base::WallTime now) {
  const std::string amz_date = FormatTime(now, "%Y%m%dT%H%M%SZ");
  const std::string day = amz_date.substr(0, 8);
  headers.emplace_back("x-amz-date", amz_date);
  headers.emplace_back("x-amz-content-sha256", std::string(payload_hash));
  if (!creds.SessionToken.empty()) headers.emplace_back("x-amz-security-token", creds.SessionToken);

  std::vector<std::pair<std::string, std::string>> canon;
  canon.emplace_back("host", std::string(host));
  for (const auto& [k, v] : headers) {
    std::string name = base::Lower(k);
    std::string value = CanonicalValue(v);
    auto it = std::find_if(canon.begin(), canon.end(), [&](const auto& p) { return p.first == name; });
    if (it != canon.end()) {
      it->second += "," + value;
    } else {
      canon.emplace_back(name, value);
    }
  }
  std::sort(canon.begin(), canon.end());
  std::string canonical_headers, signed_headers;
  for (const auto& [k, v] : canon) {
    canonical_headers += k + ":" + v + "\n";
    if (!signed_headers.empty()) signed_headers += ";";
    signed_headers += k;
  }
  const std::string canonical_request = std::string(method) + "\n" + std::string(encoded_path) + "\n" +
                                        CanonicalQuery(query) + "\n" + canonical_headers + "\n" + signed_headers +
                                        "\n" + std::string(payload_hash);
  const std::string scope = day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  const std::string to_sign = "AWS4-HMAC-SHA256\n" + amz_date + "\n" + scope + "\n" + Sha256Hex(canonical_request);
  std::string key = Hmac("AWS4" + creds.SecretAccessKey, day);
  key = Hmac(key, region);
  key = Hmac(key, service);
  key = Hmac(key, "aws4_request");
  const std::string sig = Hmac(key, to_sign);
  headers.emplace_back("Authorization",
                       "AWS4-HMAC-SHA256 Credential=" + creds.AccessKeyId + "/" + scope +
                           ",SignedHeaders=" + signed_headers + ",Signature=" +
                           base::HexEncode(sig));
}

}  // namespace merrow::sinks::s3
