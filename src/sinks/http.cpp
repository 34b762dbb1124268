#include "sinks/http.h"

#include <curl/curl.h>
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

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The state of one attempt, shared with libcurl's callbacks.
struct Attempt {
  const Request* req = nullptr;
  const base::Context* ctx = nullptr;
  Response* resp = nullptr;
  int64_t read_pos = 0;
  int64_t written = 0;  // bytes of a 2xx body handed to the target
  std::optional<base::Error> failure;  // reading the body or writing the target
};

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  if (a->req->body == nullptr) return 0;
  auto got = a->req->body->ReadAt(a->read_pos, buf, size * n);
  if (!got.ok()) {
    a->failure = got.error();
    return CURL_READFUNC_ABORT;
  }
  a->read_pos += static_cast<int64_t>(*got);
  return *got;
}

int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* a = static_cast<Attempt*>(user);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  a->read_pos = offset;
  return CURL_SEEKFUNC_OK;
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new reply (an interim 100 Continue comes before the real one).
    a->resp->headers.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) a->resp->status = std::strtol(std::string(line.substr(sp + 1)).c_str(), nullptr, 10);
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    a->resp->headers.emplace_back(Lower(Trim(line.substr(0, colon))), std::string(Trim(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* a = static_cast<Attempt*>(user);
  size_t total = size * n;
  if (a->req->target != nullptr && a->resp->Ok()) {
    auto st = a->req->target->WriteAt(a->written, data, total);
    if (!st.ok()) {
      a->failure = st.error();
      return 0;
    }
    a->written += static_cast<int64_t>(total);
    return total;
  }
  a->resp->body.append(data, total);
  return total;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* a = static_cast<Attempt*>(user);
  return (a->ctx != nullptr && a->ctx->Done()) ? 1 : 0;
}

bool RetryableStatus(long status) { return status == 429 || (status >= 500 && status <= 599); }

bool RetryableTransport(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

base::Duration Backoff(const ClientOptions& o, int attempt) {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  base::Duration cap = o.base_backoff * (int64_t{1} << std::min(attempt, 20));
  cap = std::min(cap, o.max_backoff);
  if (cap.count() <= 0) return base::Duration{0};
  std::uniform_int_distribution<int64_t> d(0, cap.count());
  return base::Duration{d(rng)};
}

}  // namespace

base::Result<size_t> MemoryBody::ReadAt(int64_t offset, char* buf, size_t n) const {
  if (offset < 0 || offset >= Size()) return size_t{0};
  size_t k = std::min(n, data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data_.data() + offset, k);
  return k;
}

base::Result<size_t> FileRegionBody::ReadAt(int64_t offset, char* buf, size_t n) const {
  if (offset < 0 || offset >= length_) return size_t{0};
  size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), length_ - offset));
  for (;;) {
    ssize_t r = ::pread(fd_, buf, want, offset_ + offset);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::PathError("read", path_, errno);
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
  std::lock_guard lock(buffer_->mu);
  size_t at = static_cast<size_t>(base_ + offset);
  if (buffer_->data.size() < at + n) buffer_->data.resize(at + n);
  std::memcpy(buffer_->data.data() + at, data, n);
  return base::Ok();
}

std::string Response::Header(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

Client::Client(ClientOptions options) : options_(std::move(options)) { GlobalInit(); }

Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

void* Client::Acquire() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void Client::Release(void* handle) {
  std::lock_guard lock(mu_);
  if (idle_.size() < 16) {
    idle_.push_back(handle);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

base::Result<Response> Client::Do(const base::ContextPtr& ctx, const Request& req) {
  CURL* h = static_cast<CURL*>(Acquire());
  if (h == nullptr) return base::Errorf("%s %q: cannot create an HTTP client", req.method, req.url);
  struct Return {
    Client* c;
    CURL* h;
    ~Return() { c->Release(h); }
  } give_back{this, h};

  const int attempts = req.idempotent ? std::max(1, options_.max_attempts) : 1;
  for (int attempt = 0;; ++attempt) {
    if (ctx) {
      if (auto e = ctx->Err()) return base::Errorf("%s %q: %w", req.method, req.url, *e);
    }
    Response resp;
    Attempt a;
    a.req = &req;
    a.ctx = ctx.get();
    a.resp = &resp;
    char errbuf[CURL_ERROR_SIZE];
    errbuf[0] = '\0';

    curl_easy_reset(h);
    curl_slist* headers = nullptr;
    for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
    // No "Expect: 100-continue" round trip before a body.
    headers = curl_slist_append(headers, "Expect:");
    struct FreeList {
      curl_slist* l;
      ~FreeList() { curl_slist_free_all(l); }
    } free_list{headers};

    curl_easy_setopt(h, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options_.ca_file.c_str());
    if (req.bypass_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &a);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &a);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &a);
    curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);

    if (req.method == "HEAD") {
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (req.body != nullptr || req.method == "PUT" || req.method == "POST") {
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->Size() : 0));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(h, CURLOPT_READDATA, &a);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &a);
      if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    }

    std::optional<base::Duration> limit;
    if (req.timeout.count() > 0) limit = req.timeout;
    if (ctx) {
      if (auto left = ctx->Remaining()) limit = limit ? std::min(*limit, *left) : *left;
    }
    if (limit) {
      long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*limit).count());
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));
    }

    CURLcode rc = curl_easy_perform(h);
    if (a.failure) return base::Errorf("%s %q: %w", req.method, req.url, *a.failure);
    const bool last = attempt + 1 >= attempts;
    if (rc != CURLE_OK) {
      if (ctx && ctx->Done()) {
        return base::Errorf("%s %q: %w", req.method, req.url, ctx->Err().value_or(base::Error(base::kContextCanceled)));
      }
      if (rc == CURLE_OPERATION_TIMEDOUT && req.timeout.count() == 0 && ctx && ctx->Deadline()) {
        // The limit taken from the deadline may fire a moment before the context ends.
        return base::Errorf("%s %q: %w", req.method, req.url,
                            base::Error::WithKind(base::kDeadlineExceeded, base::DeadlineExceededError{}));
      }
      std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      if (last || !RetryableTransport(rc)) return base::Errorf("%s %q: %s", req.method, req.url, why);
    } else {
      long code = 0;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
      if (code != 0) resp.status = code;
      if (last || !RetryableStatus(resp.status)) return resp;
    }
    // An ended context ends the pause; the next round reports it.
    base::Sleeper& sleeper = options_.sleeper != nullptr ? *options_.sleeper : base::RealSleeper();
    sleeper.Sleep(Backoff(options_, attempt), ctx.get());
  }
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size() * 3);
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
