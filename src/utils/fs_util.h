// The file-system core lives in base (base/fs.h); these names stay for the
// package's callers.
#pragma once

#include "base/fs.h"

namespace merrow::utils {

using base::CommitTemp;
using base::CreateTempBeside;
using base::DiscardTemp;
using base::Exists;
using base::FileModeString;
using base::Lstat;
using base::MkdirP;
using base::ReadDirNames;
using base::ReadWholeFile;
using base::ReplaceFileAtomically;
using base::ResolveLinkTarget;
using base::Stat;
using base::TempFile;
using base::Walk;
using base::WalkFunc;

}  // namespace merrow::utils
