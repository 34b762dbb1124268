/*
 * Performs HTTP requests with libcurl and streams each reply to a Receiver. A Client lends an easy
 * handle to one call at a time; Run follows redirects itself, and RunHop sends one request per
 * hop. The callbacks share a Hop, where they record the reply's head and why a transfer was cut
 * short. RunHop reads those flags together with libcurl's result code to tell a deliberate stop, a
 * local error, an ended context and a transport failure apart. ParseUrl splits URLs with libcurl's
 * own parser.
 */
#include "http/exchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/scope_guard.h"
#include "base/strconv.h"

namespace merrow::http {

namespace {

using base::Lower;

// A header line's name or value without the blanks and line ends around it.
std::string_view TrimHeader(std::string_view s) { return base::Trim(s, " \t\r\n"); }

// libcurl needs its global setup before other use. Both the Client constructor and ParseUrl come
// through here, and call_once makes concurrent first callers wait until the setup is done.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Fills in the text for status lines that carry none, as in HTTP/2. An unlisted code gives "", and
// OnHeader then strips the blank left behind the number.
const char* ReasonPhrase(long code) {
  switch (code) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 410: return "Gone";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

// Other 3xx codes, such as 304, are not followed and go to the receiver like any final reply.
bool IsRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

// Marks failures of the connection or stream that another try may get past. Timeouts, name lookup
// and TLS errors fall under default and are not marked. Nothing here retries; the answer only sets
// Outcome's retryable flag.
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

std::string SchemeOf(const std::string& url) {
  size_t colon = url.find("://");
  return colon == std::string::npos ? "" : Lower(url.substr(0, colon));
}

// The state of one request of an exchange (one hop), shared with libcurl's
// callbacks.
struct Hop {
  const Request* req = nullptr;
  const base::Context* ctx = nullptr;
  Receiver* receiver = nullptr;
  bool follow = false;  // redirects of this hop are followed, not handed on
  // Next body offset to send: OnRead advances it and OnSeek resets it, so the body object itself
  // holds no position.
  int64_t read_pos = 0;
  Head head;                 // of the reply being read
  bool final_head = false;   // the final reply's head is complete
  bool redirecting = false;  // the final reply is a redirect that is followed
  bool declined = false;     // no body wanted: not read, no failure
  std::optional<base::Error> local;  // reading the body or the receiver
};

// Returning 0 tells libcurl that the body has ended. A read error is kept in `local`, because the
// abort code alone would lose its cause.
size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  if (h->req->body == nullptr) return 0;
  auto got = h->req->body->ReadAt(h->read_pos, buf, size * n);
  if (!got.ok()) {
    h->local = got.error();
    return CURL_READFUNC_ABORT;
  }
  h->read_pos += static_cast<int64_t>(*got);
  return *got;
}

// libcurl calls this to rewind when it has to send the body again, for instance after a reused
// connection turned out to be dead. Only absolute positions are supported.
int OnSeek(void* user, curl_off_t offset, int origin) {
  auto* h = static_cast<Hop*>(user);
  if (origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
  h->read_pos = offset;
  return CURL_SEEKFUNC_OK;
}

// libcurl passes one complete header line per call, line end included. Any return value other than
// the full size aborts the transfer, so lines that are ignored are still reported as consumed.
size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new reply (an informational one comes before the real one).
    h->head = Head{};
    line = TrimHeader(line);
    size_t sp = line.find(' ');
    std::string rest = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    h->head.status = std::strtol(rest.c_str(), nullptr, 10);
    // With no reason phrase the text is built here: "HTTP/2 404" leaves rest "404", which becomes
    // "404 Not Found"; code 299 becomes "299 " and is trimmed to "299".
    if (rest.find(' ') == std::string::npos) {
      rest = base::Sprintf("%d %s", h->head.status, ReasonPhrase(h->head.status));
      while (!rest.empty() && rest.back() == ' ') rest.pop_back();
    }
    h->head.status_text = std::move(rest);
    return size * n;
  }
  if (line == "\r\n" || line == "\n") {
    // The blank line ends a head. Codes below 200 are interim replies and are skipped; final_head
    // limits OnHead to one call per hop.
    if (h->head.status >= 200 && !h->final_head) {
      h->final_head = true;
      // A redirect without a Location, or one met while redirects are off, is handed to the
      // receiver as an ordinary reply.
      if (h->follow && IsRedirect(h->head.status) && !h->head.Header("location").empty()) {
        h->redirecting = true;  // its body is not read
      } else if (!h->receiver->OnHead(h->head)) {
        h->declined = true;
      }
    }
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    h->head.headers.emplace_back(Lower(TrimHeader(line.substr(0, colon))), std::string(TrimHeader(line.substr(colon + 1))));
  }
  return size * n;
}

// Taking fewer bytes than offered makes curl_easy_perform fail with CURLE_WRITE_ERROR. RunHop
// looks at the Hop to see whether that was a wanted stop or an error from the receiver.
size_t OnWrite(char* data, size_t size, size_t n, void* user) {
  auto* h = static_cast<Hop*>(user);
  if (h->redirecting || h->declined) return 0;  // stop reading: not a failure
  auto st = h->receiver->OnBody(data, size * n);
  if (!st.ok()) {
    h->local = st.error();
    return 0;
  }
  return size * n;
}

// A non-zero return aborts the transfer; RunHop then finds the context done and reports kEnded.
// libcurl calls this about once a second while nothing moves, so a cancellation can take that long
// to be noticed.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* h = static_cast<Hop*>(user);
  return (h->ctx != nullptr && h->ctx->Done()) ? 1 : 0;
}

// To libcurl a timeout of 0 means none or its default, so a limit that is tiny or already used up
// is raised to 1 ms: 0.4 ms truncates to 0 and becomes 1.
long Millis(base::Duration d) {
  long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  return std::max(ms, 1L);
}

// Falls back to "canceled" if the context gives no error of its own.
base::Error EndedError(const base::Context& ctx) {
  return ctx.Err().value_or(base::Error::WithKind(base::kContextCanceled, base::ContextCanceledError{}));
}

// Sends one request to `url` on `h` and reads its reply into `hop`.
Outcome RunHop(CURL* h, const base::ContextPtr& ctx, const Request& req, const std::string& url, Hop& hop) {
  Outcome out;
  out.url = url;
  // A context that has already ended sends nothing, which also covers one that ends between two
  // redirects.
  if (ctx) {
    if (auto e = ctx->Err()) {
      out.failure = Outcome::Failure::kEnded;
      out.error = *e;
      return out;
    }
  }
  char errbuf[CURL_ERROR_SIZE];
  errbuf[0] = '\0';
  // Drops all options of the previous request, including pointers to its Hop and error buffer,
  // which no longer exist. Open connections and cached DNS entries survive the reset, so reuse
  // still works.
  curl_easy_reset(h);
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) headers = curl_slist_append(headers, (k + ": " + v).c_str());
  // An empty "Expect:" stops libcurl from adding "Expect: 100-continue", which could hold back an
  // upload while it waits for the server's go-ahead.
  headers = curl_slist_append(headers, "Expect:");
  // libcurl does not copy the list, so it has to live until the transfer is over.
  base::ScopeGuard free_list([headers] { curl_slist_free_all(headers); });

  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which do not suit a process with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed hop by hop
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  // A proxy's answer to CONNECT is not the reply.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!req.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, req.ca_file.c_str());
  // "*" matches every host, so proxies named in the environment are bypassed too.
  if (req.bypass_proxy) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &hop);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnWrite);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &hop);
  // Without this libcurl never calls OnProgress, and cancelling the context would not interrupt a
  // transfer.
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &hop);

  if (req.method == "HEAD") {
    // Tells libcurl not to wait for a body, which a HEAD reply lacks even if it has a
    // Content-Length.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (req.body != nullptr || req.method == "PUT" || req.method == "POST") {
    // Upload mode makes the request a PUT; any other method gets its name through CUSTOMREQUEST
    // below. A PUT or POST without a body is sent with size 0, and OnRead ends it at once.
    curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.body ? req.body->Size() : 0));
    curl_easy_setopt(h, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(h, CURLOPT_READDATA, &hop);
    curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, OnSeek);
    curl_easy_setopt(h, CURLOPT_SEEKDATA, &hop);
    if (req.method != "PUT") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    if (req.method != "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // The limit: the sooner of the request's own and the caller's deadline.
  std::optional<base::Duration> limit;
  // Remembers which limit won, since a timeout is reported as kEnded for the caller's deadline but
  // as a transport failure for the request's own. With a timeout of 30 s and 10 s left on the
  // context, the limit is 10 s and this is true; a tie also counts as the deadline.
  bool deadline_limits = false;
  if (req.timeout.count() > 0) limit = req.timeout;
  if (ctx) {
    if (auto left = ctx->Remaining(); left && (!limit || *left <= *limit)) {
      limit = *left;
      deadline_limits = true;
    }
  }
  const bool low_speed = req.low_speed_bytes > 0 && req.low_speed_time.count() > 0;
  // libcurl takes whole seconds here, so 1.5 s is rounded up to 2, and never below 1, as 0 would
  // switch the check off.
  const long low_speed_secs =
      std::max(1L, static_cast<long>(std::chrono::ceil<std::chrono::seconds>(req.low_speed_time).count()));
  if (limit) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, Millis(*limit));
  if (low_speed) {
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, req.low_speed_bytes);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, low_speed_secs);
  } else if (!limit && req.stall_limit.count() > 0) {
    // Used only when neither an overall limit nor a low-speed rule applies, so that a silent peer
    // cannot hold the call forever: under 1 byte a second for this long ends it.
    long secs = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(req.stall_limit).count());
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(secs, 1L));
  }
  if (req.connect_timeout.count() > 0) curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, Millis(req.connect_timeout));

  // libcurl reports the overall and the low-speed limit with the same code, so the time taken
  // tells them apart. With a 30 s limit, a timeout after 12 s is a stall (12 + 1 < 30), while one
  // after 29.5 s counts as the overall limit.
  const auto started = std::chrono::steady_clock::now();
  CURLcode rc = curl_easy_perform(h);
  const auto took = std::chrono::steady_clock::now() - started;
  // The head is passed on even if the transfer fails later, so a caller can still see the status
  // of a reply that broke off in its body.
  if (hop.final_head) {
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0) hop.head.status = code;
    out.head = hop.head;
  }
  // Checked before libcurl's code, which would only say that a callback aborted and hide the real
  // error.
  if (hop.local) {
    out.failure = Outcome::Failure::kLocal;
    out.error = *hop.local;
    return out;
  }
  // The write error that OnWrite provokes on purpose counts as success. A skipped reply without a
  // body ends with CURLE_OK instead and needs no exception.
  const bool stopped = rc == CURLE_WRITE_ERROR && (hop.redirecting || hop.declined);
  if (rc != CURLE_OK && !stopped) {
    if (ctx && ctx->Done()) {
      out.failure = Outcome::Failure::kEnded;
      out.error = EndedError(*ctx);
    } else if (rc == CURLE_OPERATION_TIMEDOUT && low_speed && (!limit || took + std::chrono::seconds(1) < *limit)) {
      // The low-speed limit, not the overall one, ended the transfer.
      out.failure = Outcome::Failure::kTransport;
      out.error = base::Errorf("the transfer stalled: less than %d bytes a second for %d s", req.low_speed_bytes,
                               low_speed_secs);
    } else if (rc == CURLE_OPERATION_TIMEDOUT && deadline_limits) {
      // The limit taken from the deadline may fire a moment before the context ends.
      out.failure = Outcome::Failure::kEnded;
      out.error = base::Error::WithKind(base::kDeadlineExceeded, base::DeadlineExceededError{});
    } else {
      out.failure = Outcome::Failure::kTransport;
      // The buffer holds the more detailed message, but libcurl does not fill it for every
      // failure.
      out.error = base::Error(errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc)));
      out.retryable = RetryableTransport(rc);
    }
  }
  return out;
}

// Repeats RunHop until a reply is not a redirect to follow, or a hop fails. Intermediate redirects
// never reach the receiver.
Outcome Run(CURL* h, const base::ContextPtr& ctx, const Request& req, Receiver& receiver) {
  std::string url = req.url;
  for (int hop_number = 0;; ++hop_number) {
    // A new Hop per request restarts the body at offset 0 and clears the head and flags of the
    // previous reply.
    Hop hop;
    hop.req = &req;
    hop.ctx = ctx.get();
    hop.receiver = &receiver;
    hop.follow = req.max_redirects > 0;
    Outcome out = RunHop(h, ctx, req, url, hop);
    if (!out.ok() || !hop.redirecting) return out;
    char* next = nullptr;
    // libcurl resolves a relative Location against the current URL, so `next` is absolute. The
    // string belongs to the handle and is copied before the next hop resets it.
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
    if (next == nullptr) return out;  // no usable location: the redirect is the reply
    // A refusal still carries the head and URL of the redirect that was not followed.
    auto refuse = [&](std::string why) {
      out.failure = Outcome::Failure::kRedirect;
      out.error = base::Error(std::move(why));
      return out;
    };
    // With max_redirects 2, hops 0 and 1 may redirect (1 and 2 are not above 2); a redirect from
    // hop 2 gives 3 > 2 and is refused, so at most three requests are sent.
    if (hop_number + 1 > req.max_redirects) return refuse(base::Sprintf("stopped after %d redirects", req.max_redirects));
    std::string target = next;
    const std::string scheme = SchemeOf(target);
    if (scheme != "http" && scheme != "https") return refuse(base::Sprintf("redirect to unsupported protocol: %q", target));
    // Compared with the current hop's URL, not the first one: http to https is followed, but a
    // later step back to http is refused.
    if (SchemeOf(url) == "https" && scheme != "https") {
      return refuse(base::Sprintf("refusing redirect from https to http: %q", target));
    }
    url = std::move(target);
  }
}

}  // namespace

// An offset at or past the end reads 0 bytes, which OnRead passes on as the end of the body. With
// 10 bytes of data, offset 8 and n 16, the last 2 are copied.
base::Result<size_t> MemoryBody::ReadAt(int64_t offset, char* buf, size_t n) const {
  if (offset < 0 || offset >= Size()) return size_t{0};
  size_t k = std::min(n, data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data_.data() + offset, k);
  return k;
}

// Finds names in any case, as long as the stored ones are lower case, as OnHeader makes them. The
// first match wins, and a missing header looks the same as an empty one.
std::string Head::Header(std::string_view name) const {
  std::string want = Lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return "";
}

Client::Client(ClientOptions options) : options_(options) { GlobalInit(); }

// Frees idle handles only. A handle lent to a running Do is not in the list, so those calls must
// have returned before the client is destroyed.
Client::~Client() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Takes the handle returned last, whose connections are the most likely to be still open. A new
// one is made outside the lock; the result is null if libcurl cannot create it.
void* Client::Acquire() {
  {
    base::MutexLock lock(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

// Keeps at most keep_connections idle handles. A surplus one is cleaned up after the lock is
// released, since closing its connections may take time.
void Client::Release(void* handle) {
  {
    base::MutexLock lock(mu_);
    if (idle_.size() < options_.keep_connections) {
      idle_.push_back(handle);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

// The handle belongs to this call alone until the guard returns it, so concurrent calls on one
// client work on different handles.
Outcome Client::Do(const base::ContextPtr& ctx, const Request& request, Receiver& receiver) {
  CURL* h = static_cast<CURL*>(Acquire());
  if (h == nullptr) {
    Outcome out;
    out.url = request.url;
    out.failure = Outcome::Failure::kTransport;
    out.error = base::Error("cannot create an HTTP client");
    return out;
  }
  base::ScopeGuard give_back([this, h] { Release(h); });
  return Run(h, ctx, request, receiver);
}

// The client lives for this call only, so its connection is closed on return and not reused.
Outcome Exchange(const base::ContextPtr& ctx, const Request& request, Receiver& receiver) {
  Client one;
  return one.Do(ctx, request, receiver);
}

base::Result<UrlParts> ParseUrl(const std::string& url, bool any_scheme) {
  GlobalInit();
  CURLU* const u = curl_url();
  base::ScopeGuard free_url([u] { curl_url_cleanup(u); });
  if (u == nullptr) return base::Errorf("parse %q: out of memory", url);
  // Without any_scheme, a scheme that this libcurl does not support is an error.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), any_scheme ? CURLU_NON_SUPPORT_SCHEME : 0);
  if (rc != CURLUE_OK) return base::Errorf("parse %q: %s", url, curl_url_strerror(rc));
  // A part the URL lacks becomes "", so callers cannot tell a missing user from an empty one. No
  // decode flag is given, so percent escapes stay as written. The string from curl_url_get is ours
  // to free.
  auto part = [&](CURLUPart which) -> std::string {
    char* v = nullptr;
    if (curl_url_get(u, which, &v, 0) != CURLUE_OK || v == nullptr) return {};
    std::string s(v);
    curl_free(v);
    return s;
  };
  UrlParts parts;
  parts.scheme = Lower(part(CURLUPART_SCHEME));
  parts.host = part(CURLUPART_HOST);
  parts.user = part(CURLUPART_USER);
  parts.password = part(CURLUPART_PASSWORD);
  return parts;
}

}  // namespace merrow::http
