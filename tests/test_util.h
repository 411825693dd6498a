// Helpers shared by the tests: fresh directories on the real file system,
// whole-file reads and writes, and an independent encoder of log records for
// crafting fixtures byte by byte.
#ifndef QUILLON_TESTS_TEST_UTIL_H_
#define QUILLON_TESTS_TEST_UTIL_H_

#include <cstdint>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace db::test {

// Whether this build runs under AddressSanitizer or ThreadSanitizer, which
// hold freed memory back and reserve address space beyond any limit: tests
// of memory figures and address-space limits skip themselves there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

// A path unique to this call that does not exist yet (its parent is a fresh
// directory under $QUILLON_TEST_TMP or the system's temporary directory), so
// that opening an engine there also exercises creating the directory. In the
// test binaries, the directories a test made are removed when it passes
// (tests/temp_dir_cleanup.cc) and left in place for inspection when it
// fails, or always with QUILLON_KEEP_TEST_DIRS set.
std::string NewTempDir();

// The parents NewTempDir made so far in this process, in order.
const std::vector<std::string>& TempDirsMade();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, std::string_view bytes);
bool FileExists(const std::string& path);

// Virtual memory of this process in bytes (VmSize), 0 when it cannot be
// read; for capping a child's address space a set amount above its use.
std::size_t VirtualBytes();

// From here on the kernel refuses every new thread or process of the
// calling one, as it does when their limit is reached (EAGAIN); for a child
// process that checks how code does without threads. False when the filter
// could not be installed.
bool DenyNewThreads();

// The bytes of one log record, laid out and checksummed independently of
// the engine's own writer.
std::string EncodeRecord(uint8_t type, std::string_view key, std::string_view value,
                         uint64_t commitIndex);

}  // namespace db::test

#endif  // QUILLON_TESTS_TEST_UTIL_H_
