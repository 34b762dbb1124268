// Operating-system errors as Error values, with texts in the usual
// "<op> <path>: <reason>" form ("open /x: no such file or directory"). The
// errno travels as the payload OsErrno, so callers test kinds with IsExist /
// IsNotExist instead of comparing texts.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace merrow::base {

struct OsErrno {
  int code = 0;
};

// The reason text of an errno ("no such file or directory").
std::string ErrnoText(int err);
// The name of a signal as exit texts and logs give it ("interrupt",
// "terminated", "killed", "hangup"); "signal N" for an unknown one.
std::string SignalName(int sig);
// "<op> <path>: <reason>" carrying OsErrno{err}.
Error PathError(std::string_view op, std::string_view path, int err);
// "<op>: <reason>" carrying OsErrno{err}.
Error SyscallError(std::string_view op, int err);

// True when the error's chain carries EEXIST / ENOENT.
bool IsExist(const Error& e);
bool IsNotExist(const Error& e);

}  // namespace merrow::base
