// HTTP download behind SysExecutor::DownloadFile, with the settings that tests
// need to reach a local TLS server.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace merrow::utils {

struct DownloadOptions {
  // Certificate authorities to trust instead of the system's (tests only).
  std::string ca_file;
  int max_redirects = 10;
  // Without a deadline, a transfer that moves no byte for this long (whole
  // seconds) fails.
  base::Duration stall_limit = std::chrono::minutes(2);
};

// Creates or truncates `filepath` (mode 0666 before the umask), then GETs
// `url` into it. Redirects are followed, but never from https to http; the
// server certificate of a TLS URL is verified; `ctx` (may be null) bounds the
// whole download, and without a deadline a stalled transfer fails after
// `stall_limit`. Failures wrap their cause ("Get \"<url>\": <cause>"), so a
// download ended by its context carries the context's error kind. A status other than 200 fails with "bad status: <status
// line>", e.g. "bad status: 404 Not Found". After a failure the file stays as
// it is (empty or partial).
base::Status DownloadToFile(const base::ContextPtr& ctx, const std::string& filepath, const std::string& url,
                            const DownloadOptions& options = {});

}  // namespace merrow::utils
