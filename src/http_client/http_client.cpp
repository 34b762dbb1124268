/*
 * Sends the agent's requests to the management service and turns the replies into agent state
 * types. A public call goes through Post or Get, which check the URL and enter two nested retry
 * loops: DoHttpRequest repeats on a status other than 200, DoWithRetry on a missing reply, and
 * DoWithLock runs a single exchange. The result travels back up in an Exchange, whose optional
 * errors tell the loops which case they have. Endpoints and key are set at construction and only
 * read afterwards; concurrent calls take turns on mu_, which is acquired afresh for each exchange.
 */
#include "http_client/http_client.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <utility>

#include "agent_state/enum_check.h"
#include "base/format.h"
#include "base/json.h"
#include "configuration/configuration.h"
#include "http/exchange.h"

namespace merrow::http_client {

namespace {

constexpr const char* kDesiredState = "desired_state";
constexpr const char* kAcceptDesiredState = "accept_desired_state";
constexpr const char* kDeclineDesiredState = "decline_desired_state";
constexpr const char* kCurrentState = "current_state";
constexpr const char* kDesiredVms = "desired_vms";
constexpr const char* kCurrentVms = "current_vms";
constexpr const char* kAllParticipatingHosts = "all_participating_hosts";

// "Get" or "Post", as transport errors name the request.
std::string MethodWord(const char* method) {
  std::string w(method);
  // Starts at the second character, so "POST" becomes "Post"; the word must not be empty, or
  // begin() + 1 would pass the end.
  std::transform(w.begin() + 1, w.end(), w.begin() + 1, [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return w;
}

// Collects the reply of one exchange and lets the next request onto the
// wire once the final reply's head is in.
class UnlockingReceiver final : public http::Receiver {
 public:
  explicit UnlockingReceiver(base::MutexLock& lock) : lock_(lock) {}
  // Releases the caller's lock, held by reference, which the analysis cannot
  // follow.
  bool OnHead(const http::Head&) override NO_THREAD_SAFETY_ANALYSIS {
    // OnHead runs on the thread that called Do, which is the thread that took the lock, so
    // unlocking here is allowed.
    if (lock_.owns_lock()) lock_.unlock();
    return true;
  }
  base::Status OnBody(const char* data, size_t n) override {
    body.append(data, n);
    return base::Ok();
  }
  std::string body;

 private:
  base::MutexLock& lock_;
};

}  // namespace

// The result of one attempt. With refused or transport_error set, status stays 0 and body is
// empty; body_error goes together with a status, and body may then hold the part that arrived.
struct HttpClient::Exchange {
  std::optional<base::Error> refused;          // the check before the attempt refused it; nothing was sent
  std::optional<base::Error> transport_error;  // no status arrived
  long status = 0;
  std::string body;
  std::optional<base::Error> body_error;  // the status arrived, the body did not
};

base::Result<std::shared_ptr<HttpClient>> HttpClient::New(base::LoggerPtr log, base::Sleeper& sleeper,
                                                          Options options) {
  std::string api_key = configuration::GetString(configuration::API_KEY);
  if (api_key.empty()) return base::Error("missing API key in configuration");
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(log), sleeper, options, std::move(api_key)));
}

// The endpoint URLs are built once here, so a later change of the configuration does not reach an
// existing client.
HttpClient::HttpClient(base::LoggerPtr log, base::Sleeper& sleeper, Options options, std::string api_key)
    : log_(std::move(log)),
      sleeper_(sleeper),
      options_(options),
      api_key_(std::move(api_key)),
      get_desired_state_endpoint_(configuration::GenerateFullCloudUrl(kDesiredState)),
      post_accept_desired_state_endpoint_(configuration::GenerateFullCloudUrl(kAcceptDesiredState)),
      post_decline_desired_state_endpoint_(configuration::GenerateFullCloudUrl(kDeclineDesiredState)),
      post_current_state_endpoint_(configuration::GenerateFullCloudUrl(kCurrentState)),
      post_desired_vms_endpoint_(configuration::GenerateFullCloudUrl(kDesiredVms)),
      get_current_vms_endpoint_(configuration::GenerateFullCloudUrl(kCurrentVms)),
      get_all_participating_hosts_endpoint_(configuration::GenerateFullCloudUrl(kAllParticipatingHosts)) {}

base::Status HttpClient::CheckRequest(const Request& request, const char* what) const {
  // Any scheme passes this check, which catches only URLs that do not parse. A scheme the exchange
  // does not support fails later, as a transport error, and goes through the retries.
  auto parsed = http::ParseUrl(*request.url, /*any_scheme=*/true);
  if (!parsed.ok()) return base::Errorf("cannot create request to %s; reason: %v", what, parsed.error());
  return base::Ok();
}

HttpClient::Exchange HttpClient::DoWithLock(const Request& request) {
  Exchange ex;
  // The body is a view of request.body, which must stay unchanged until Do returns; before_attempt
  // replaces it only between exchanges.
  http::MemoryBody body(request.body);
  http::Request req;
  req.method = request.method;
  req.url = *request.url;
  req.headers = {{"Content-Type", "application/json"}, {"x-api-key", api_key_}};
  if (req.method == "POST") req.body = &body;
  req.timeout = options_.exchange_timeout;

  // Waiting for the lock does not count against exchange_timeout, which is handed to the exchange
  // and starts with it.
  base::MutexLock lock(mu_);
  UnlockingReceiver receiver(lock);
  // No context is passed, so the request's timeout is the only limit and a running exchange cannot
  // be cancelled by the caller.
  http::Outcome out = client_.Do(nullptr, req, receiver);
  // Without a final head OnHead never ran and the lock is still held; it is released before the
  // error is put together.
  if (lock.owns_lock()) lock.unlock();

  // A head decides between the two kinds of failure. If a 200 arrives and the connection then
  // drops, status is 200 and body_error is set, which DoWithRetry does not repeat; if no head
  // arrives, it is a transport error, which it does.
  if (out.head) {
    ex.status = out.head->status;
    ex.body = std::move(receiver.body);
    if (!out.ok()) ex.body_error = *out.error;
  } else {
    ex.transport_error = base::Errorf("%s %q: %v", MethodWord(request.method), *request.url, *out.error);
  }
  return ex;
}

// When no attempt gets a reply, 50 attempts are made with 49 pauses between them, 245 s of waiting
// besides the exchanges themselves.
HttpClient::Exchange HttpClient::DoWithRetry(Request& request) {
  for (int attempt = 1;; ++attempt) {
    if (request.before_attempt) {
      // Runs before the lock is taken, so a slow check or state reader holds up no other request.
      // It may rewrite request.body in place, and the next exchange sends the new text.
      if (base::Status st = request.before_attempt(request.body); !st.ok()) {
        Exchange refused;
        refused.refused = st.error();
        return refused;
      }
    }
    Exchange ex = DoWithLock(request);
    // Any reply status ends this loop, also an error status; judging it is left to DoHttpRequest.
    if (!ex.transport_error) return ex;
    log_->Errorf("Failed on attempt %d/%d: Failed running HTTP request; reason: %v", attempt, kMaxAttempts,
                 *ex.transport_error);
    // The last attempt returns before the pause, so the caller does not wait another 5 s for a
    // result already known.
    if (attempt >= kMaxAttempts) return ex;
    log_->Infof("Waiting 5 seconds before retrying a request");
    sleeper_.Sleep(kRetryPause);
  }
}

// Each round calls DoWithRetry with a new count, so a service that keeps answering with errors
// after long outages can cost up to 50 times 50, or 2500, exchanges.
base::Result<std::string> HttpClient::DoHttpRequest(Request& request) {
  for (int attempt = 1;; ++attempt) {
    Exchange ex = DoWithRetry(request);
    if (ex.refused) return *ex.refused;
    // The transport attempts are used up at this point, so the outer loop does not start them
    // again.
    if (ex.transport_error) return *ex.transport_error;
    if (ex.status == 200) {
      // A 200 whose body broke off is returned as an error at once, without another send: the
      // service has already answered the request.
      if (ex.body_error) return base::Errorf("error reading response body; reason: %s", *ex.body_error);
      return std::move(ex.body);
    }
    // A 503 with the body "busy" gives "... is not 200 (503); content of response body: 'busy'".
    // The reply body thus ends up in the log and in the returned error.
    std::string status = base::Sprintf("HTTP status code for url '%s' with httpMethod %s is not 200 (%d)",
                                       *request.url, request.method, ex.status);
    std::string content = ex.body_error ? base::Sprintf("error reading response body; reason: %s", *ex.body_error)
                                        : base::Sprintf("content of response body: '%s'", ex.body);
    base::Error err(base::Sprintf("%s; %s", status, content));
    log_->Errorf("Failed on attempt %d/%d: %v", attempt, kMaxAttempts, err);
    if (attempt >= kMaxAttempts) return err;
    log_->Infof("Waiting 5 seconds before retrying a request");
    sleeper_.Sleep(kRetryPause);
  }
}

base::Status HttpClient::Post(const std::string& url, std::string body, const char* what,
                              std::function<base::Status(std::string& body)> before_attempt) {
  // The request keeps only a pointer to url, so the string must outlive the call; the callers pass
  // endpoint members of this client.
  Request request{"POST", &url, std::move(body), std::move(before_attempt)};
  MERROW_RETURN_IF_ERROR(CheckRequest(request, what));
  // The body of a 200 reply is dropped; for a POST the status alone means success.
  auto reply = DoHttpRequest(request);
  if (!reply.ok()) return reply.error();
  return base::Ok();
}

base::Result<std::string> HttpClient::Get(const std::string& url, const char* what) {
  Request request{"GET", &url, {}, nullptr};
  MERROW_RETURN_IF_ERROR(CheckRequest(request, what));
  return DoHttpRequest(request);
}

DesiredStateReply HttpClient::GetDesiredState() {
  DesiredStateReply out;
  auto body = Get(get_desired_state_endpoint_, "get desired state");
  if (!body.ok()) {
    out.status = body.error();
    return out;
  }
  auto doc = base::json::Document::Parse(*body);
  if (!doc.ok()) {
    out.status = doc.error();
    return out;
  }
  const base::json::Node root = doc->Root();
  if (root.IsNull()) return out;
  // The Id first, on its own, so that a state that fails to decode can still
  // be declined by its Id.
  if (!root.IsObject()) {
    out.status = base::json::detail::TypeError(root, "object", "DesiredStateId");
    return out;
  }
  agent_state::LogicalClock id = 0;
  // A document without an Id goes on with Id 0, while an Id that cannot be read ends the call
  // before out.id is set.
  if (auto n = root.Find("Id")) {
    auto st = base::json::ReadValue(*n, id, "Id");
    if (!st.ok()) {
      out.status = st;
      return out;
    }
  }
  // Set before the full decode, so each error return below still carries the Id.
  out.id = id;
  agent_state::DesiredState state;
  auto st = state.ReadJson(root);
  // A left-out enumeration reads as 0, which no table holds; such a state
  // could never be stored.
  if (st.ok()) st = agent_state::CheckEnumerations(state, "DesiredState");
  if (!st.ok()) {
    out.status = st;
    return out;
  }
  out.desired_state = std::move(state);
  return out;
}

namespace {

// The check before an attempt, in the form of a request's before_attempt.
std::function<base::Status(std::string&)> Checked(const AttemptCheck& check) {
  if (!check) return nullptr;
  // Holds the check by reference. That is sound because Post returns only after the last attempt,
  // while the caller's check is still alive.
  return [&check](std::string&) { return check(); };
}

}  // namespace

// The body is written once and reused for every attempt; the check can stop the request but does
// not get to change the body.
base::Status HttpClient::AcceptDesiredState(agent_state::LogicalClock id, const AttemptCheck& check) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("Id");
  w.Uint(id);
  w.EndObject();
  return Post(post_accept_desired_state_endpoint_, w.Take(), "accept desired state", Checked(check));
}

base::Status HttpClient::DeclineDesiredState(agent_state::LogicalClock id, const std::string& reason,
                                             const AttemptCheck& check) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("Id");
  w.Uint(id);
  w.Key("Reason");
  w.String(reason);
  w.EndObject();
  return Post(post_decline_desired_state_endpoint_, w.Take(), "decline desired state", Checked(check));
}

base::Status HttpClient::PostCurrentState(const StateReader& read) {
  // Read and encoded for the first attempt before anything is sent, then
  // again before every further one.
  auto encode = [&read](std::string& body) -> base::Status {
    // A failed read or encoding ends the whole request, including the remaining retries, with that
    // error.
    base::Result<agent_state::PublicState> state = read();
    if (!state.ok()) return state.error();
    auto encoded = agent_state::EncodePublicState(*state);
    if (!encoded.ok()) return encoded.error();
    body = std::move(*encoded);
    return base::Ok();
  };
  // The body starts empty because encode fills it before the first send.
  return Post(post_current_state_endpoint_, std::string(), "post current state", encode);
}

base::Status HttpClient::PostDesiredVms(const agent_state::DesiredVms& desired_vms) {
  base::json::Writer w;
  w.BeginObject();
  w.Key("desiredVms");
  base::json::WriteValue(w, desired_vms);
  w.EndObject();
  return Post(post_desired_vms_endpoint_, w.Take(), "post desired VMs");
}

namespace {

// These two types mirror the nesting of the reply. The optional members keep a null apart from a
// value, so "no list" and "an empty list" stay different.
struct CurrentVmsState {
  std::optional<agent_state::Vms> CurrentVms;
  MERROW_FIELDS(CurrentVmsState, CurrentVms)
};
struct CurrentVmsResponse {
  CurrentVmsState CurrentState;
  std::optional<agent_state::ReconciliationState> ReconciliationState;
  MERROW_FIELDS(CurrentVmsResponse, CurrentState, ReconciliationState)
};

}  // namespace

base::Result<CurrentVmsReply> HttpClient::GetCurrentVms() {
  auto body = Get(get_current_vms_endpoint_, "get current state of resources");
  if (!body.ok()) return body.error();
  auto decoded = base::json::Decode<CurrentVmsResponse>(*body);
  if (!decoded.ok()) return decoded.error();
  CurrentVmsReply out;
  out.current_vms = std::move(decoded->CurrentState.CurrentVms);
  out.reconciliation_state = decoded->ReconciliationState;
  // A null list is passed on as an empty optional and skips the check.
  if (out.current_vms) {
    for (const auto& vm : *out.current_vms) {
      auto st = agent_state::CheckEnumerations(vm, "VM");
      if (!st.ok()) {
        // One host that fails the check refuses the whole reply, so the caller never gets a
        // partial list.
        return base::Errorf("managed host %q in the reply of the management service cannot be stored; reason: %w",
                            vm.VmAlias, st.error());
      }
    }
  }
  return out;
}

base::Result<std::vector<std::string>> HttpClient::GetAllParticipatingHosts() {
  auto body = Get(get_all_participating_hosts_endpoint_, "get all participating hosts in cluster");
  if (!body.ok()) return body.error();
  std::vector<std::string> hosts;
  auto st = base::json::DecodeInto(*body, hosts);
  if (!st.ok()) return st.error();
  return hosts;
}

}  // namespace merrow::http_client
