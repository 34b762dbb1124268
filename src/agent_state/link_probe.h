// Whether the download link of a database version answers at all. The error
// state asks it when the installed version is not the desired one: a link
// that gets no response means that the version can never be installed.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace merrow::agent_state {

class DownloadLinkProbe {
 public:
  virtual ~DownloadLinkProbe() = default;
  // True when a request to `url` gets any HTTP response, whatever its
  // status; false when the URL cannot be used, the connection fails or the
  // time runs out. Thread-safe; blocks for at most the probe's time limit.
  virtual bool Responds(const std::string& url) = 0;
  // Responds with the reason when no response came; by default "no response".
  virtual base::Status Check(const std::string& url);
};

// One HTTP HEAD request per call (http/exchange.h): http and https URLs only,
// redirects not followed (a redirect is a response), user information in the
// URL sent as basic credentials to the URL's own host only, the server
// certificate of an https URL verified.
class HttpHeadProbe final : public DownloadLinkProbe {
 public:
  struct Options {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds total_timeout{10000};
  };
  HttpHeadProbe() = default;
  explicit HttpHeadProbe(Options options) : options_(options) {}
  bool Responds(const std::string& url) override;
  // Fails with the URL's fault or the transfer's error.
  base::Status Check(const std::string& url) override;

 private:
  Options options_;
};

}  // namespace merrow::agent_state
