#include "agent_state/link_probe.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace merrow::agent_state {

namespace {

struct CurlUrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Whether `url` is an absolute http or https URL with a host and without
// user information.
bool Usable(const std::string& url) {
  std::unique_ptr<CURLU, CurlUrlFree> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  auto part = [&](CURLUPart which) -> std::string {
    char* v = nullptr;
    if (curl_url_get(u.get(), which, &v, 0) != CURLUE_OK || v == nullptr) return {};
    std::string s(v);
    curl_free(v);
    return s;
  };
  const std::string scheme = part(CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") return false;
  if (part(CURLUPART_HOST).empty()) return false;
  return part(CURLUPART_USER).empty() && part(CURLUPART_PASSWORD).empty();
}

size_t Discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

base::Status DownloadLinkProbe::Check(const std::string& url) {
  if (Responds(url)) return base::Ok();
  return base::Error("no response");
}

bool HttpHeadProbe::Responds(const std::string& url) { return Check(url).ok(); }

base::Status HttpHeadProbe::Check(const std::string& url) {
  static std::once_flag curl_init;
  std::call_once(curl_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (!Usable(url)) return base::Error("not an http or https URL with a host and without user information");
  std::unique_ptr<CURL, CurlFree> c(curl_easy_init());
  if (!c) return base::Error("cannot make an HTTP request");
  CURL* h = c.get();
  char detail[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_NETRC, static_cast<long>(CURL_NETRC_IGNORED));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.total_timeout.count()));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Discard);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Discard);
  if (CURLcode code = curl_easy_perform(h); code != CURLE_OK) {
    return base::Error(detail[0] != 0 ? std::string(detail) : std::string(curl_easy_strerror(code)));
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  if (status <= 0) return base::Error("no HTTP status in the response");
  return base::Ok();
}

}  // namespace merrow::agent_state
