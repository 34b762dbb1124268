// The operating-system errors live in base (base/os_error.h); these names
// stay for the package's callers.
#pragma once

#include "base/os_error.h"

namespace merrow::utils {

using base::ErrnoText;
using base::IsExist;
using base::IsNotExist;
using base::OsErrno;
using base::PathError;
using base::SyscallError;

}  // namespace merrow::utils
