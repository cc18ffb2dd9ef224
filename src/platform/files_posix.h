// What the Linux port's file calls share between its units: the install tree's
// folder handles open and stamp files by name in an open folder exactly as the
// calls by path do.
#pragma once

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <system_error>

#include "platform/platform.h"

namespace corvane::platform {

// The stamp that stat() tells of.
FileStamp stampFromStatus(const struct stat& status);

// openRegularFileForReading for `name` relative to the open folder `folder`
// (AT_FDCWD: the current directory), the last element never followed.
ReadOpen openRegularFileAt(int folder, const std::string& name, std::FILE** file, std::error_code* why);

}  // namespace corvane::platform
