// AWS Signature Version 4 for S3 requests, and the hashes it needs.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"

namespace merrow::sinks::s3 {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Query = std::vector<std::pair<std::string, std::string>>;

// A set of AWS credentials. Never formatted into a log line or an error.
struct Credentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  std::optional<base::WallTime> Expires;
};

// Lower-case hex of SHA-256 and Base64 of MD5 of `data`.
std::string Sha256Hex(std::string_view data);
std::string Md5Base64(std::string_view data);
// SHA-256 of the empty text.
inline constexpr const char* kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The query in canonical form: names and values percent-encoded, sorted by
// name and then value, joined as "a=1&b=2".
std::string CanonicalQuery(const Query& query);

// Signs a request: adds x-amz-date, x-amz-content-sha256 (= payload_hash),
// x-amz-security-token (with a session token) and Authorization to
// `headers`, signing every header in `headers` plus host. `encoded_path` is
// the request path as sent (already percent-encoded).
void SignV4(Headers& headers, std::string_view method, std::string_view host, std::string_view encoded_path,
            const Query& query, std::string_view payload_hash, const Credentials& creds, std::string_view region,
            std::string_view service, base::WallTime now);

}  // namespace merrow::sinks::s3
