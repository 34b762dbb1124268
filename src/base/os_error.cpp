#include "base/os_error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace merrow::base {

std::string ErrnoText(int err) {
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);  // GNU variant
  std::string text = s ? s : "unknown error";
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string SignalName(int sig) {
  const char* s = ::strsignal(sig);
  std::string text = s != nullptr ? s : "signal " + std::to_string(sig);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error::WithKind(std::move(text), OsErrno{err});
}

Error SyscallError(std::string_view op, int err) {
  std::string text;
  text.append(op).append(": ").append(ErrnoText(err));
  return Error::WithKind(std::move(text), OsErrno{err});
}

bool IsExist(const Error& e) {
  const OsErrno* k = e.As<OsErrno>();
  return k != nullptr && k->code == EEXIST;
}

bool IsNotExist(const Error& e) {
  const OsErrno* k = e.As<OsErrno>();
  return k != nullptr && k->code == ENOENT;
}

}  // namespace merrow::base
