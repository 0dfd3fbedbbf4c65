#pragma once
// The final clean-up: removing the untracked files of the top directory.

#include <string>
#include <vector>

#include "base/failure.h"
#include "base/log.h"
#include "record/record.h"

namespace vellumark::intake {

/// Removes the untracked files of the top directory named by status: its
/// non-directory entries other than ".git", in ascending byte order of their
/// names, logging "Removed untracked file NAME" after each removal. Stops at
/// the first removal that fails.
Result<void> clean(const std::string& top, const std::vector<record::Entry>& status, Logger& log);

}  // namespace vellumark::intake
