// HTTP download behind SysExecutor::DownloadFile, with the settings that tests
// need to reach a local TLS server.
#pragma once

#include <string>

#include "base/context.h"
#include "base/result.h"

namespace merrow::utils {

struct DownloadOptions {
  // Certificate authorities to trust instead of the system's (tests only).
  std::string ca_file;
  int max_redirects = 10;
};

// Creates or truncates `filepath` (mode 0666 before the umask), then GETs
// `url` into it. Redirects are followed, but never from https to http; the
// server certificate of a TLS URL is verified; `ctx` (may be null) bounds the
// whole download. A status other than 200 fails with "bad status: <status
// line>", e.g. "bad status: 404 Not Found". After a failure the file stays as
// it is (empty or partial).
base::Status DownloadToFile(const base::ContextPtr& ctx, const std::string& filepath, const std::string& url,
                            const DownloadOptions& options = {});

}  // namespace merrow::utils
