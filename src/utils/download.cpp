/*
 * Streams the body of an HTTP GET straight into a file. DownloadToFile opens the target, gives
 * http::Exchange a FileReceiver that writes each piece as it arrives, and then sorts the outcome
 * into a local write error, a failed request or a bad status. SystemExecutor::DownloadFile is the
 * same call with the default options.
 */
#include "utils/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"
#include "base/fs.h"
#include "http/exchange.h"
#include "utils/executor.h"
#include "utils/os_error.h"

namespace merrow::utils {

namespace {

// Writes the body of a 200 reply into the open file; no other body is read.
class FileReceiver final : public http::Receiver {
 public:
  // Borrows both the descriptor and the path, which must outlive the receiver.
  FileReceiver(int fd, const std::string& path) : fd_(fd), path_(path) {}
  bool OnHead(const http::Head& head) override { return head.status == 200; }
  base::Status OnBody(const char* data, size_t n) override {
    while (n > 0) {
      ssize_t w = ::write(fd_, data, n);
      if (w < 0) {
        // A signal came before any byte was written, so the same piece is tried again.
        if (errno == EINTR) continue;
        return PathError("write", path_, errno);
      }
      // write may take fewer bytes than offered; the loop goes on with the rest.
      data += w;
      n -= static_cast<size_t>(w);
    }
    return base::Ok();
  }

 private:
  int fd_;
  const std::string& path_;
};

}  // namespace

base::Status DownloadToFile(const base::ContextPtr& ctx, const std::string& filepath, const std::string& url,
                            const DownloadOptions& options) {
  // Opened before the request, so an unusable path fails without network traffic, and old content
  // is gone even if the request then fails.
  base::UniqueFd fd(::open(filepath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd.valid()) return PathError("open", filepath, errno);

  http::Request req;
  req.url = url;
  req.max_redirects = options.max_redirects;
  req.stall_limit = options.stall_limit;
  req.ca_file = options.ca_file;
  FileReceiver receiver(fd.get(), filepath);
  http::Outcome out = http::Exchange(ctx, req, receiver);
  // A failed write of the file is its own error; every other failure names
  // the request.
  if (out.failure == http::Outcome::Failure::kLocal) return *out.error;
  if (!out.ok()) return base::Errorf("Get %q: %w", out.url, *out.error);
  const long code = out.head ? out.head->status : 0;
  if (code != 200) {
    // Falls back to the bare number when the reply has no status text.
    return base::Errorf("bad status: %s", out.head && !out.head->status_text.empty() ? out.head->status_text
                                                                                     : base::Sprintf("%d", code));
  }
  return base::Ok();
}

base::Status SystemExecutor::DownloadFile(const base::ContextPtr& ctx, const std::string& filepath,
                                          const std::string& url) {
  return DownloadToFile(ctx, filepath, url);
}

}  // namespace merrow::utils
