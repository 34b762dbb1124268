// The AWS default credential chain and region resolution, as AWS users know
// them: the environment's keys (with a session token), web identity through
// STS, the shared credentials and config files with their profile, container
// credentials and the instance metadata service (version 2). The source is
// chosen once from what the environment and files hold; credentials that
// expire are fetched again shortly before they do.
//
// Secrets stay in memory: no error text or log line carries a key, a token or
// the body of a reply that holds them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"
#include "sinks/http.h"
#include "sinks/s3_signer.h"

namespace merrow::sinks::s3 {

struct CredentialOptions {
  // Calendar time, for expiry (in the agent the start-up's clock).
  std::reference_wrapper<const base::Clock> clock;
  // Reads an environment variable; null reads the process environment.
  std::function<std::optional<std::string>(const std::string&)> getenv{};
  // The metadata endpoints; tests point them at local servers.
  std::string imds_endpoint = "http://169.254.169.254";
  std::string container_endpoint = "http://169.254.170.2";
  // The STS endpoint; empty: https://sts.<region>.amazonaws.com.
  std::string sts_endpoint{};
};

// What the shared files say for the active profile.
struct SharedProfile {
  std::string name;
  std::string region;
  std::string access_key_id, secret_access_key, session_token;
  std::string role_arn, web_identity_token_file, role_session_name;
};

// Reads the active profile (AWS_PROFILE, else "default") from the config file
// (AWS_CONFIG_FILE, else ~/.aws/config; section "[profile <name>]" or
// "[default]") and the credentials file (AWS_SHARED_CREDENTIALS_FILE, else
// ~/.aws/credentials; section "[<name>]"), the latter winning. Missing files
// are no error.
SharedProfile LoadSharedProfile(const CredentialOptions& options);

// `explicit_region` when not empty, else AWS_REGION, AWS_DEFAULT_REGION, the
// profile's region; "" when none is set.
std::string ResolveRegion(const CredentialOptions& options, const std::string& explicit_region);

class CredentialsProvider {
 public:
  virtual ~CredentialsProvider() = default;
  // Current credentials; thread-safe.
  virtual base::Result<Credentials> Retrieve(const base::ContextPtr& ctx) = 0;
  // Where they come from ("environment", "shared files", ...), for messages.
  virtual std::string Source() const = 0;
};

// The default chain for the region; never fails (a source that cannot give
// credentials fails at Retrieve).
std::shared_ptr<CredentialsProvider> NewDefaultCredentials(CredentialOptions options, const std::string& region,
                                                           std::shared_ptr<http::Client> client);

// Parses RFC 3339 UTC times such as "2026-12-17T05:00:00Z".
std::optional<base::WallTime> ParseRfc3339(const std::string& text);

}  // namespace merrow::sinks::s3
