#include "utils/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <optional>

#include "base/format.h"
#include "utils/executor.h"
#include "utils/os_error.h"

namespace merrow::utils {

namespace {

std::string Lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string SchemeOf(const std::string& url) {
  size_t colon = url.find("://");
  return colon == std::string::npos ? "" : Lower(url.substr(0, colon));
}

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

struct Transfer {
  int fd = -1;
  std::string path;
  long code = 0;
  std::string status;  // "404 Not Found"
  int write_errno = 0;
  const base::Context* ctx = nullptr;
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.size() > 5 && line.substr(0, 5) == "HTTP/") {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    size_t sp = line.find(' ');
    std::string rest = sp == std::string_view::npos ? "" : std::string(line.substr(sp + 1));
    t->code = std::strtol(rest.c_str(), nullptr, 10);
    if (rest.find(' ') == std::string::npos) {
      const char* reason = ReasonPhrase(t->code);
      rest = base::Sprintf("%d %s", t->code, reason);
      while (!rest.empty() && rest.back() == ' ') rest.pop_back();
    }
    t->status = rest;
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  if (t->code != 200) return 0;  // not the body we want: stop reading it
  size_t total = size * n;
  const char* p = data;
  size_t left = total;
  while (left > 0) {
    ssize_t w = ::write(t->fd, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      t->write_errno = errno;
      return 0;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
  return total;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return (t->ctx != nullptr && t->ctx->Done()) ? 1 : 0;
}

bool IsRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

}  // namespace

base::Status DownloadToFile(const base::ContextPtr& ctx, const std::string& filepath, const std::string& url,
                            const DownloadOptions& options) {
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  int fd = ::open(filepath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return PathError("open", filepath, errno);
  struct Closer {
    int fd;
    CURL* h = nullptr;
    ~Closer() {
      if (h) curl_easy_cleanup(h);
      ::close(fd);
    }
  } closer{fd};

  CURL* h = curl_easy_init();
  if (h == nullptr) return base::Errorf("Get %q: cannot create an HTTP client", url);
  closer.h = h;

  Transfer t;
  t.fd = fd;
  t.path = filepath;
  t.ctx = ctx.get();
  char errbuf[CURL_ERROR_SIZE];

  std::string current = url;
  for (int hop = 0;; ++hop) {
    const bool tls = SchemeOf(current) == "https";
    curl_easy_reset(h);
    errbuf[0] = '\0';
    t.code = 0;
    t.status.clear();
    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);  // followed below, hop by hop
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    std::optional<base::Duration> left;
    if (ctx) {
      if (auto e = ctx->Err()) return base::Errorf("Get %q: %w", current, *e);
      left = ctx->Remaining();
    }
    if (left) {
      long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(*left).count());
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max(ms, 1L));
    } else {
      // Without a deadline, a transfer that has stalled is given up.
      long secs = static_cast<long>(std::chrono::ceil<std::chrono::seconds>(options.stall_limit).count());
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, std::max(secs, 1L));
    }

    CURLcode rc = curl_easy_perform(h);
    if (t.write_errno != 0) return PathError("write", filepath, t.write_errno);
    long code = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
    if (code != 0) t.code = code;
    const bool body_refused = rc == CURLE_WRITE_ERROR && t.code != 200;
    if (rc != CURLE_OK && !body_refused) {
      if (ctx && ctx->Done()) {
        return base::Errorf("Get %q: %w", current,
                            ctx->Err().value_or(base::Error::WithKind(base::kContextCanceled,
                                                                      base::ContextCanceledError{})));
      }
      // The time limit set from the deadline may fire a moment before the context ends.
      if (left && rc == CURLE_OPERATION_TIMEDOUT) {
        return base::Errorf("Get %q: %w", current,
                            base::Error::WithKind(base::kDeadlineExceeded, base::DeadlineExceededError{}));
      }
      std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      return base::Errorf("Get %q: %s", current, why);
    }
    if (IsRedirect(t.code)) {
      char* next = nullptr;
      curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &next);
      if (next != nullptr) {
        if (hop + 1 > options.max_redirects) return base::Errorf("Get %q: stopped after %d redirects", current, options.max_redirects);
        std::string target = next;
        const std::string scheme = SchemeOf(target);
        if (scheme != "http" && scheme != "https") return base::Errorf("Get %q: redirect to unsupported protocol: %q", current, target);
        if (tls && scheme != "https") return base::Errorf("Get %q: refusing redirect from https to http: %q", current, target);
        current = std::move(target);
        continue;
      }
    }
    if (t.code != 200) return base::Errorf("bad status: %s", t.status.empty() ? base::Sprintf("%d", t.code) : t.status);
    return base::Ok();
  }
}

base::Status SystemExecutor::DownloadFile(const base::ContextPtr& ctx, const std::string& filepath,
                                          const std::string& url) {
  return DownloadToFile(ctx, filepath, url);
}

}  // namespace merrow::utils
