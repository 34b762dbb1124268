#include "agent_state/link_probe.h"

#include "http/exchange.h"

namespace merrow::agent_state {

namespace {

// Whether `url` is an absolute http or https URL with a host. User
// information in it is sent to that host (as the download does); the probe
// follows no redirect, so it reaches no other host.
bool Usable(const std::string& url) {
  auto parts = http::ParseUrl(url);
  if (!parts.ok()) return false;
  if (parts->scheme != "http" && parts->scheme != "https") return false;
  return !parts->host.empty();
}

}  // namespace

base::Status DownloadLinkProbe::Check(const std::string& url) {
  if (Responds(url)) return base::Ok();
  return base::Error("no response");
}

bool HttpHeadProbe::Responds(const std::string& url) { return Check(url).ok(); }

base::Status HttpHeadProbe::Check(const std::string& url) {
  if (!Usable(url)) return base::Error("not an http or https URL with a host");
  http::Request req;
  req.method = "HEAD";
  req.url = url;
  req.connect_timeout = options_.connect_timeout;
  req.timeout = options_.total_timeout;
  req.max_redirects = 0;  // credentials in the link go to its own host only
  http::StringReceiver receiver;
  http::Outcome out = http::Exchange(nullptr, req, receiver);
  // Any status is an answer.
  if (out.head && out.head->status > 0) return base::Ok();
  if (out.error) return *out.error;
  return base::Error("no HTTP status in the response");
}

}  // namespace merrow::agent_state
