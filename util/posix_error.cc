/*
 * Builds failure statuses from errno values; the directory sync below sends its own open and fsync
 * failures through the same builder.
 */
#include "util/posix_error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <system_error>

namespace db {

Status PosixError(std::string_view operation, const std::string& path, int err) {
  std::string reason = std::system_category().message(err);
  if (!reason.empty()) {
    // tolower is undefined for negative values other than EOF, hence the unsigned char cast.
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  std::string message(operation);
  message += ' ';
  message += path;
  message += ": ";
  message += reason;
  return err == ENOENT ? Status::NotFound(std::move(message)) : Status::IOError(std::move(message));
}

Status SyncDirectory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return PosixError("open", dir, errno);
  // errno is saved here because close may overwrite it.
  const int err = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  if (err != 0 && err != EINVAL) return PosixError("fsync", dir, err);
  return Status::OK();
}

}  // namespace db
