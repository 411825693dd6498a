// Whole positional reads and writes on a file descriptor, and the error
// texts of a read that came up short.
//
// Each call is a loop of pread/pwrite that retries EINTR and reports the
// errno of a failure as a value. The descriptor stays the caller's; the
// functions keep no state and may be called from any thread at once, on
// disjoint byte ranges for writes.
#ifndef QUILLON_DB_FILE_IO_H_
#define QUILLON_DB_FILE_IO_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "db/status.h"

namespace db {

// A length field may announce far more bytes than the file holds. Buffers
// for a body are sized by what the file was seen to hold, and past that
// grow by at most this much per read, only as bytes actually arrive.
constexpr uint64_t kGrowthStep = 1 << 16;

// The error of a read of `path` that stopped after `got` of the wanted
// bytes: the platform's error if one occurred (err != 0), else "EOF" when
// nothing was read and "unexpected EOF" when something was.
Status ShortRead(int err, uint64_t got, const std::string& path);

// Writes all n bytes at off. Returns 0 or the errno of the failure;
// *written counts the bytes that reached the file either way.
int PwriteFull(int fd, const char* data, std::size_t n, int64_t off, std::size_t* written);

// Reads up to n bytes at off, stopping early only at the end of the file.
// Returns 0 or the errno of the failure; *got counts the bytes read.
int PreadFull(int fd, char* dst, std::size_t n, int64_t off, std::size_t* got);

// Reads n bytes at off into *dst, which already holds its first dst->size()
// bytes. The buffer first grows to at most `expected` bytes (what the file
// should still hold), then by kGrowthStep as bytes actually arrive, so a
// damaged length field cannot reserve memory the file does not back.
// Returns 0 or the errno of a failed read; dst holds exactly what was read.
int PreadGrowing(int fd, std::string* dst, uint64_t n, int64_t off, uint64_t expected);

// Copies bytes [from, to) of fd to out, starting at out's offset 0; stops
// early, without error, where fd ends. Errors name the file that failed:
// "read <path>: <reason>", "write <out_path>: <reason>".
Status CopyRange(int fd, const std::string& path, int out, const std::string& out_path,
                 int64_t from, int64_t to);

// Bytes of the file from `from` to its end as fstat sees it now; 0 when
// unknown, which only makes the growing reads start small.
uint64_t BytesFrom(int fd, uint64_t from);

}  // namespace db

#endif  // QUILLON_DB_FILE_IO_H_
