/*
 * Runs one HTTP request with retries for the cloud sinks and supplies the bodies and targets it
 * works with. Client::Do copies the request into the shared exchange layer, and an AttemptReceiver
 * sorts each reply into the caller's target or the response. Backoff spaces the attempts. Bodies
 * and targets are addressed by offset and keep no position, so an attempt can start over from byte
 * 0.
 */
#include "sinks/http.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <random>

#include "base/format.h"
#include "base/os_error.h"

namespace merrow::sinks::http {

namespace {

// Takes one attempt's reply: the body of a 2xx reply into the request's
// target when it has one, every other body into the response.
class AttemptReceiver final : public ::merrow::http::Receiver {
 public:
  AttemptReceiver(const Request& req, Response& resp) : req_(req), resp_(resp) {}
  bool OnHead(const ::merrow::http::Head& head) override {
    // Assigns just the Head part; the status must be in place before OnBody asks Ok().
    static_cast<::merrow::http::Head&>(resp_) = head;
    return true;
  }
  base::Status OnBody(const char* data, size_t n) override {
    if (req_.target != nullptr && resp_.Ok()) {
      MERROW_RETURN_IF_ERROR(req_.target->WriteAt(written_, data, n));
      written_ += static_cast<int64_t>(n);
      return base::Ok();
    }
    resp_.body.append(data, n);
    return base::Ok();
  }

 private:
  const Request& req_;
  Response& resp_;
  int64_t written_ = 0;  // bytes of a 2xx body handed to the target
};

bool RetryableStatus(long status) { return status == 429 || (status >= 500 && status <= 599); }

// Picks a random pause from zero up to a doubling cap, so clients that failed together spread out.
// With the defaults the cap is 100 ms, then 200 ms; from attempt 8 on, 25.6 s is cut to 20 s. The
// shift stops at 20 to keep the product from overflowing.
base::Duration Backoff(const ClientOptions& o, int attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  base::Duration cap = o.base_backoff * (int64_t{1} << std::min(attempt, 20));
  cap = std::min(cap, o.max_backoff);
  if (cap.count() <= 0) return base::Duration{0};
  std::uniform_int_distribution<int64_t> d(0, cap.count());
  return base::Duration{d(rng)};
}

}  // namespace

base::Result<size_t> FileRegionBody::ReadAt(int64_t offset, char* buf, size_t n) const {
  if (offset < 0 || offset >= length_) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - offset));
  for (;;) {
    ssize_t r = ::pread(fd_, buf, want, offset_ + offset);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::PathError("read", path_, errno);
    // The region was promised as Size() bytes, so an early end of file is an error, not a short
    // body.
    if (r == 0) return base::Errorf("read %s: file shorter than expected", path_);
    return static_cast<size_t>(r);
  }
}

base::Status FileTarget::WriteAt(int64_t offset, const char* data, size_t n) {
  int64_t at = base_ + offset;
  while (n > 0) {
    ssize_t w = ::pwrite(fd_, data, n, at);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::PathError("write", path_, errno);
    data += w;
    at += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}

base::Status BufferTarget::WriteAt(int64_t offset, const char* data, size_t n) {
  base::MutexLock lock(buffer_->mu);
  size_t at = static_cast<size_t>(base_ + offset);
  // Only grows, so parts may arrive in any order; a gap stays zero until its part is written.
  if (buffer_->data.size() < at + n) buffer_->data.resize(at + n);
  std::memcpy(buffer_->data.data() + at, data, n);
  return base::Ok();
}

Client::Client(ClientOptions options)
    : options_(std::move(options)), client_(::merrow::http::ClientOptions{.keep_connections = 16}) {}

Client::~Client() = default;

base::Result<Response> Client::Do(const base::ContextPtr& ctx, const Request& req) {
  ::merrow::http::Request x;
  x.method = req.method;
  x.url = req.url;
  x.headers = req.headers;
  x.body = req.body;
  x.bypass_proxy = req.bypass_proxy;
  x.timeout = req.timeout;
  x.ca_file = options_.ca_file;
  x.low_speed_bytes = options_.low_speed_bytes;
  x.low_speed_time = options_.low_speed_time;

  using Failure = ::merrow::http::Outcome::Failure;
  // A request that is not idempotent goes out once, as a repeat could apply it twice.
  const int attempts = req.idempotent ? std::max(1, options_.max_attempts) : 1;
  for (int attempt = 0;; ++attempt) {
    // New for each attempt, so a failed one leaves no partial body behind and target offsets
    // restart at 0.
    Response resp;
    AttemptReceiver receiver(req, resp);
    ::merrow::http::Outcome out = client_.Do(ctx, x, receiver);
    const bool last = attempt + 1 >= attempts;
    if (!out.ok()) {
      if (out.failure != Failure::kTransport || last || !out.retryable) {
        return base::Errorf("%s %q: %w", req.method, req.url, *out.error);
      }
    } else {
      if (out.head) resp.status = out.head->status;
      // When attempts run out, a 503 is returned as a reply, not as an error; callers must check
      // the status.
      if (last || !RetryableStatus(resp.status)) return resp;
    }
    // An ended context ends the pause; the next round reports it.
    options_.sleeper.get().Sleep(Backoff(options_, attempt), ctx.get());
  }
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
  // Unsigned, because a negative char would be invalid for isalnum and as an index into `hex`.
  // Byte 0xC3 becomes "%C3".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace merrow::sinks::http
