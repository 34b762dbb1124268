// The HTTP layer of the cloud sinks, over the agent's one HTTP exchange
// (http/exchange.h, which gives the deadline, cancellation, TLS verification
// and proxy handling): one request with a body taken from memory or from a
// region of a file, a reply body collected in memory or written into a file
// at an offset, and retries with back-off of idempotent requests on 5xx, 429
// and dropped connections.
//
// A Client may be used from several threads at once; it keeps a small pool of
// connections. Nothing of a request (headers, body) is ever written into an
// error text or a log line: only the method and the URL, which never carry a
// secret.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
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
#include "http/exchange.h"

namespace merrow::sinks::http {

// A request body that can be read again from any offset (a retry starts over).
using Body = ::merrow::http::Body;
// A body held in memory; `data` must outlive the request.
using MemoryBody = ::merrow::http::MemoryBody;

// `length` bytes of an open file from `offset`, read with pread; the file
// descriptor must stay open for the request.
class FileRegionBody : public Body {
 public:
  FileRegionBody(int fd, int64_t offset, int64_t length, std::string path)
      : fd_(fd), offset_(offset), length_(length), path_(std::move(path)) {}
  int64_t Size() const override { return length_; }
  base::Result<size_t> ReadAt(int64_t offset, char* buf, size_t n) const override;

 private:
  int fd_;
  int64_t offset_;
  int64_t length_;
  std::string path_;
};

// Where the body of a successful (2xx) reply goes instead of Response::body.
class Target {
 public:
  virtual ~Target() = default;
  // Writes `n` bytes at `offset` counted from the start of this reply's body.
  virtual base::Status WriteAt(int64_t offset, const char* data, size_t n) = 0;
};

// Writes into another target, shifted by `base` (a ranged part of a larger
// download); `t` must outlive it.
class ShiftedTarget : public Target {
 public:
  ShiftedTarget(Target* t, int64_t base) : t_(t), base_(base) {}
  base::Status WriteAt(int64_t offset, const char* data, size_t n) override { return t_->WriteAt(base_ + offset, data, n); }

 private:
  Target* t_;
  int64_t base_;
};

// Writes into an open file at `base + offset` with pwrite.
class FileTarget : public Target {
 public:
  FileTarget(int fd, int64_t base, std::string path) : fd_(fd), base_(base), path_(std::move(path)) {}
  base::Status WriteAt(int64_t offset, const char* data, size_t n) override;

 private:
  int fd_;
  int64_t base_;
  std::string path_;
};

// Writes into a shared in-memory buffer at `base + offset`, growing it as
// needed; several targets over one buffer may write from several threads.
class BufferTarget : public Target {
 public:
  struct Buffer {
    base::Mutex mu;
    // Under mu while targets write; its owner reads and sizes it before and
    // after them without (not annotated, which would ask a lock there too).
    std::string data;
  };
  BufferTarget(Buffer* buffer, int64_t base) : buffer_(buffer), base_(base) {}
  base::Status WriteAt(int64_t offset, const char* data, size_t n) override;

 private:
  Buffer* buffer_;
  int64_t base_;
};

struct Request {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  std::string method = "GET";
  std::string url;
  Headers headers;
  const Body* body = nullptr;  // none: an empty body
  Target* target = nullptr;    // none: a 2xx body goes into Response::body
  // Sent again after a 5xx or 429 reply or a dropped connection.
  bool idempotent = false;
  // Connect directly, whatever the proxy settings of the environment say.
  bool bypass_proxy = false;
  // A limit of the request's own, on top of the caller's deadline (0: none).
  base::Duration timeout{0};
};

// The status and headers (names in lower case, in the order received) of
// the final reply, with Header(name) to look one up.
struct Response : ::merrow::http::Head {
  // The body of a reply that was not written to the request's target.
  std::string body;

  bool Ok() const { return status >= 200 && status < 300; }
};

struct ClientOptions {
  // Takes the pauses between attempts (in the agent the one the start-up
  // made). Must outlive the client.
  std::reference_wrapper<base::Sleeper> sleeper;
  // Attempts of an idempotent request, the first included.
  int max_attempts = 3;
  base::Duration base_backoff = std::chrono::milliseconds(100);
  base::Duration max_backoff = std::chrono::seconds(20);
  // Certificate authorities to trust instead of the system's (tests only).
  std::string ca_file{};
  // A store that stops sending or reading fails the transfer once it moves
  // fewer than `low_speed_bytes` bytes a second for `low_speed_time`, long
  // before the overall limits of hours end it.
  long low_speed_bytes = 1024;
  base::Duration low_speed_time = std::chrono::minutes(1);
};

class Client {
 public:
  explicit Client(ClientOptions options);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends the request and returns the reply whatever its status; an error
  // only when no reply came (transport failure, the context ended, the body
  // could not be read or the target not written). `ctx` may be null.
  base::Result<Response> Do(const base::ContextPtr& ctx, const Request& req);

 private:
  ClientOptions options_;
  ::merrow::http::Client client_;
};

// Percent-encodes every byte except the unreserved ones (A-Z a-z 0-9 - . _ ~);
// with keep_slash, "/" stays as it is.
std::string UriEncode(std::string_view s, bool keep_slash);

}  // namespace merrow::sinks::http
