// HttpClient: the agent's one client of the management service (the "cloud
// endpoint"), the implementation of ManagementService. Every request goes to
// leader.cloud-base-endpoint + "/v2/" + the endpoint name, carries
// "Content-Type: application/json" (GET included) and "x-api-key" with
// http.api-key, and has a time limit per exchange (connection, request, reply
// headers and reply body; 60 s).
//
// Retries: a transport failure (no connection, time-out, any error before a
// reply status arrives) is retried up to 50 times, 5 s apart; a reply status
// other than 200 sends the whole request again, 5 s apart, up to 50 times,
// each time with a fresh count of transport attempts. Every attempt sends the
// same method, URL, headers and body, byte for byte, except the heartbeat,
// whose body is the public state read for that attempt. Before every attempt
// of an acceptance, a decline or a heartbeat (the first one too), and
// outside the mutex below, the caller's check or state reader is asked; its
// error ends the request at once. There is no overall limit.
//
// Threads: one instance is shared by the whole agent and may be called from
// any thread. One mutex lets one request at a time onto the wire: it is held
// while a request is sent and until the headers of its final (non-1xx) reply
// have arrived, and released before the reply body is read; the pauses
// between attempts run outside it.
//
// The API key is sent only as the header value; it never appears in a log
// line or an error text.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/result.h"
#include "http/exchange.h"
#include "http_client/management_service.h"

namespace merrow::http_client {

// Settings for tests; production uses the defaults.
struct Options {
  // Time limit of one exchange.
  base::Duration exchange_timeout = std::chrono::seconds(60);
};

class HttpClient final : public ManagementService {
 public:
  // Builds the seven endpoint URLs from the configuration and reads
  // http.api-key; an empty key fails with "missing API key in configuration".
  // The waits between attempts go through `sleeper`, which must outlive the
  // client.
  static base::Result<std::shared_ptr<HttpClient>> New(base::LoggerPtr log, base::Sleeper& sleeper,
                                                       Options options = {});

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  ~HttpClient() override = default;

  // GET desired_state. A body of null gives no desired state, Id 0 and no
  // error. A document that does not decode as a desired state (also one that
  // leaves out an enumeration member, which could never be stored) gives the
  // decoding error with the Id read first.
  DesiredStateReply GetDesiredState() override;
  // POST accept_desired_state with {"Id":<id>}.
  base::Status AcceptDesiredState(agent_state::LogicalClock id, const AttemptCheck& check) override;
  // POST decline_desired_state with {"Id":<id>,"Reason":<reason>}.
  base::Status DeclineDesiredState(agent_state::LogicalClock id, const std::string& reason,
                                   const AttemptCheck& check) override;
  // POST current_state with the whole public state as JSON, read for each
  // attempt.
  base::Status PostCurrentState(const StateReader& read) override;
  // POST desired_vms with {"desiredVms":[...]}.
  base::Status PostDesiredVms(const agent_state::DesiredVms& desired_vms) override;
  // GET current_vms: {"CurrentState":{"CurrentVms":[...]|null},
  // "ReconciliationState":<text>|null}. A reply that names a host whose
  // VireloInstallation is missing or unknown is refused with an error naming
  // that host, since such a host could not be stored in the state.
  base::Result<CurrentVmsReply> GetCurrentVms() override;
  // GET all_participating_hosts: a JSON list of host names; null gives an
  // empty list.
  base::Result<std::vector<std::string>> GetAllParticipatingHosts() override;

 private:
  struct Request {
    const char* method;  // "GET" or "POST"
    const std::string* url;
    std::string body;  // empty for GET
    // Asked before every attempt; it may replace the body. An error ends the
    // request with that error. Empty: none.
    std::function<base::Status(std::string& body)> before_attempt;
  };
  struct Exchange;

  HttpClient(base::LoggerPtr log, base::Sleeper& sleeper, Options options, std::string api_key);

  // Checks that the request can be sent; the error wraps the cause in
  // "cannot create request to <what>; reason: %v".
  base::Status CheckRequest(const Request& request, const char* what) const;
  // Up to 50 sends of the whole request; the reply body of a 200 answer.
  base::Result<std::string> DoHttpRequest(Request& request);
  // Up to 50 attempts against transport failures; an exchange with a status.
  Exchange DoWithRetry(Request& request);
  // One exchange; the mutex is held until the final reply's headers arrive.
  Exchange DoWithLock(const Request& request) EXCLUDES(mu_);
  base::Status Post(const std::string& url, std::string body, const char* what,
                    std::function<base::Status(std::string& body)> before_attempt = nullptr);
  base::Result<std::string> Get(const std::string& url, const char* what);

  base::LoggerPtr log_;
  base::Sleeper& sleeper_;
  Options options_;
  http::Client client_;  // a new connection for each exchange
  base::Mutex mu_;  // one exchange on the wire at a time; guards no field
  std::string api_key_;
  std::string get_desired_state_endpoint_;
  std::string post_accept_desired_state_endpoint_;
  std::string post_decline_desired_state_endpoint_;
  std::string post_current_state_endpoint_;
  std::string post_desired_vms_endpoint_;
  std::string get_current_vms_endpoint_;
  std::string get_all_participating_hosts_endpoint_;
};

// The number of attempts of each retry loop and the pause between attempts.
inline constexpr int kMaxAttempts = 50;
inline constexpr base::Duration kRetryPause = std::chrono::seconds(5);

}  // namespace merrow::http_client
