// Platform errors as the engine reports them, and the one file-system step
// that more than one part needs.
#ifndef QUILLON_DB_POSIX_ERROR_H_
#define QUILLON_DB_POSIX_ERROR_H_

#include <string>
#include <string_view>

#include "db/status.h"

namespace db {

// "<operation> <path>: <reason>", the reason being the platform's text for
// err with its first letter in lower case ("open a/values.data: permission
// denied"). Its code is kNotFound for ENOENT and kIOError for the rest.
Status PosixError(std::string_view operation, const std::string& path, int err);

// Makes the entries of dir (a new or renamed file) durable. File systems
// that cannot sync directories say EINVAL; they need no such sync.
Status SyncDirectory(const std::string& dir);

}  // namespace db

#endif  // QUILLON_DB_POSIX_ERROR_H_
