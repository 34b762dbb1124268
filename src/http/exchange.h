// One HTTP exchange over libcurl, the one way this agent speaks HTTP: the
// management-service client, the object stores of the sinks, downloads and
// the download-link probe are all built on it.
//
// An exchange sends one request (its body read from a Body, so that it can
// start over) and hands the final reply to a Receiver as it arrives: first its
// head (status and headers, parsed here and nowhere else), then its body in
// pieces. It sets up libcurl for the process once, and every exchange uses the
// same transport settings:
//   - http and https only; the server certificate of https is always verified;
//   - a time limit: the sooner of the request's own limit and the caller's
//     deadline (base::Context), and the caller's cancellation ends the
//     exchange; without either limit a transfer that moves no byte for
//     `stall_limit` fails;
//   - redirects followed only when the request allows them, at most
//     `max_redirects`, only to http or https, and never from https to
//     anything but https;
//   - proxies as the environment sets them (http_proxy, https_proxy,
//     no_proxy), unless the request bypasses them;
//   - no "Expect: 100-continue" round trip before a body, no netrc
//     credentials, no signals.
//
// Nothing of a request (headers, body) is written into an error text: errors
// name neither the method nor the URL, which the caller adds as it wants.
//
// Threads: a Client may be used from several threads at once; one exchange
// runs on its caller's thread, and its Receiver and Body are called there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/mutex.h"
#include "base/result.h"

namespace merrow::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// A request body that can be read again from any offset (a followed redirect
// or a retry starts over).
class Body {
 public:
  virtual ~Body() = default;
  virtual int64_t Size() const = 0;
  // Copies up to `n` bytes from `offset` into `buf`; 0 only at the end.
  virtual base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const = 0;
};

// A body held in memory; `data` must outlive the exchange.
class MemoryBody : public Body {
 public:
  explicit MemoryBody(std::string_view data) : data_(data) {}
  int64_t Size() const override { return static_cast<int64_t>(data_.size()); }
  base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const override;

 private:
  std::string_view data_;
};

struct Request {
  // GET, HEAD, POST, PUT, DELETE, ...; POST and PUT always send a body (an
  // empty one without `body`), other methods but HEAD when one is given.
  std::string method = "GET";
  std::string url;
  Headers headers;
  const Body* body = nullptr;  // none: an empty body
  // A limit of the request's own, on top of the caller's deadline (0: none).
  base::Duration timeout{0};
  // The limit of making the connection (0: libcurl's own, 300 s).
  base::Duration connect_timeout{0};
  // When neither the request nor the caller sets a limit: a transfer that
  // moves no byte for this long (in whole seconds) fails (0: never).
  base::Duration stall_limit{0};
  // A transfer that moves fewer than `low_speed_bytes` bytes a second for
  // `low_speed_time` (whole seconds) fails, whatever the other limits, with
  // "the transfer stalled: ..." (0 in either: no such limit).
  long low_speed_bytes = 0;
  base::Duration low_speed_time{0};
  // Redirects followed; 0: a redirect is the reply.
  int max_redirects = 0;
  // Connect directly, whatever the proxy settings of the environment say
  // (metadata endpoints of the host).
  bool bypass_proxy = false;
  // Certificate authorities to trust instead of the system's (tests only).
  std::string ca_file;
};

// The status line and headers of a reply.
struct Head {
  long status = 0;
  // The status line after the protocol version: "404 Not Found"; for a
  // server that sends no reason (HTTP/2) the code and its usual reason.
  std::string status_text;
  // Names in lower case, in the order received.
  Headers headers;

  // The first value of the header (name in any case), or "".
  std::string Header(std::string_view name) const;
};

// Takes the final reply of an exchange as it arrives. Informational replies
// (1xx) and redirects that are followed are not handed on.
class Receiver {
 public:
  virtual ~Receiver() = default;
  // The final reply's head. Returning false ends the exchange without
  // reading the body, which is no failure.
  virtual bool OnHead(const Head& head) = 0;
  // A piece of the body; an error ends the exchange with it.
  virtual base::Status OnBody(const char* data, size_t n) = 0;
};

// Keeps the body in memory.
class StringReceiver : public Receiver {
 public:
  bool OnHead(const Head&) override { return true; }
  base::Status OnBody(const char* data, size_t n) override {
    body.append(data, n);
    return base::Ok();
  }
  std::string body;
};

struct Outcome {
  enum class Failure {
    kNone,
    // No reply, or the reply broke off: the connection, TLS, the time limit
    // of the request, a malformed reply.
    kTransport,
    // The caller's context ended (its error, kind kept) or its deadline
    // passed (DeadlineExceededError).
    kEnded,
    // The request body could not be read or the receiver refused the body
    // (their error, unchanged).
    kLocal,
    // A redirect that is not followed: too many, or to a place not allowed.
    kRedirect,
  };

  // The final reply's head, when it arrived (also when its body then failed).
  // After a redirect that could not be followed for want of a usable
  // location, that redirect's head.
  std::optional<Head> head;
  // The URL of the last request sent (the request's own unless redirected).
  std::string url;
  Failure failure = Failure::kNone;
  std::optional<base::Error> error;  // set with every failure
  // A transport failure worth another attempt: no connection, or one that
  // dropped.
  bool retryable = false;

  bool ok() const { return failure == Failure::kNone; }
};

struct ClientOptions {
  // Connections kept open for reuse between exchanges (0: a new connection
  // for each exchange).
  size_t keep_connections = 0;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs one exchange. `ctx` may be null. The reply's head and body go to
  // `receiver`; the outcome says how far the exchange got.
  Outcome Do(const base::ContextPtr& ctx, const Request& request, Receiver& receiver);

 private:
  void* Acquire() EXCLUDES(mu_);
  void Release(void* handle) EXCLUDES(mu_);

  const ClientOptions options_;
  base::Mutex mu_;
  std::vector<void*> idle_ GUARDED_BY(mu_);
};

// One exchange on a connection of its own.
Outcome Exchange(const base::ContextPtr& ctx, const Request& request, Receiver& receiver);

// The parts of a URL as libcurl reads it.
struct UrlParts {
  std::string scheme;  // lower case
  std::string host;
  std::string user;
  std::string password;
};
// Parses an absolute URL. Without `any_scheme` only schemes libcurl was built
// for are accepted. The error reads "parse \"<url>\": <libcurl's reason>".
base::Result<UrlParts> ParseUrl(const std::string& url, bool any_scheme = false);

}  // namespace merrow::http
