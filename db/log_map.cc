#include "db/log_map.h"

#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "db/record_format.h"
#include "db/types.h"

namespace db {
namespace {

// The smallest map of the file. A map is made twice as large as the file
// it covers, so that appends seldom outgrow it and a log of any size needs
// only a few mappings over its life.
constexpr uint64_t kMinMapping = 1 << 20;
// Records up to this size are copied out of the map whole, in one piece.
constexpr std::size_t kSmallRecord = 128;

// Reads from the map are guarded against the file being shortened behind
// this object's back (another process cutting it): the page would then be
// gone and the read would raise SIGBUS. A thread marks the copy it is
// making, and the handler jumps back out of it, so the read falls back to
// pread and reports the end of the file like any other short read. Faults
// outside a marked copy go where they went before the handler came.
thread_local sigjmp_buf* t_map_read = nullptr;
struct sigaction g_prior_bus_action;

void OnBusError(int sig, siginfo_t* info, void* context) {
  if (sigjmp_buf* resume = t_map_read) {
    t_map_read = nullptr;
    siglongjmp(*resume, 1);
  }
  const struct sigaction& prior = g_prior_bus_action;
  if (prior.sa_flags & SA_SIGINFO) {
    prior.sa_sigaction(sig, info, context);
  } else if (prior.sa_handler != SIG_DFL && prior.sa_handler != SIG_IGN) {
    prior.sa_handler(sig);
  } else {
    // The default action, which a synchronous fault cannot ignore.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    ::sigaction(sig, &fallback, nullptr);
    ::raise(sig);
  }
}

void InstallBusErrorHandler() {
  static const bool installed = [] {
    struct sigaction action = {};
    action.sa_sigaction = OnBusError;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return ::sigaction(SIGBUS, &action, &g_prior_bus_action) == 0;
  }();
  (void)installed;
}

// Runs read, which touches the map; false when a page of it was gone.
template <typename F>
bool GuardedMapRead(const F& read) {
  sigjmp_buf resume;
  // The signal mask is not saved (that costs a system call on every read);
  // a jump out of the handler leaves SIGBUS blocked, so it is unblocked
  // here, on the rare way back from a fault.
  if (sigsetjmp(resume, 0) != 0) {
    sigset_t bus;
    sigemptyset(&bus);
    sigaddset(&bus, SIGBUS);
    pthread_sigmask(SIG_UNBLOCK, &bus, nullptr);
    return false;
  }
  t_map_read = &resume;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  read();
  std::atomic_signal_fence(std::memory_order_seq_cst);
  t_map_read = nullptr;
  return true;
}

// Whether the n bytes at a and b are the same; a key of up to 16 bytes,
// as most are, is compared with loads that overlap at the end instead of
// a call.
bool SameBytes(const char* a, const char* b, std::size_t n) {
  auto load = [](const char* at) {
    uint64_t v;
    std::memcpy(&v, at, sizeof(v));
    return v;
  };
  if (n >= 8 && n <= 16) {
    return ((load(a) ^ load(b)) | (load(a + n - 8) ^ load(b + n - 8))) == 0;
  }
  if (n < 8) {
    unsigned char diff = 0;
    for (std::size_t i = 0; i < n; ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
  }
  return std::memcmp(a, b, n) == 0;
}

}  // namespace

bool LogMap::Read(int64_t off, const std::string_view* key, std::string* value) const {
  const uint64_t size = mappedSize_.load(std::memory_order_acquire);
  if (off < 0 || static_cast<uint64_t>(off) >= size) return false;
  const uint64_t room = size - static_cast<uint64_t>(off);
  if (room < HeaderSize) return false;
  // Published before any size that it covers.
  const char* record = mapping_.load(std::memory_order_acquire)->base + off;

  // One copy takes the header and, for a small record, all of it: such a
  // record is then checked with one checksum call over the copy, and its
  // value taken from there.
  char head[kSmallRecord];
  const auto first = static_cast<std::size_t>(std::min<uint64_t>(room, kSmallRecord));
  if (!GuardedMapRead([&] { std::memcpy(head, record, first); })) return false;
  const char* header = head;
  const Header h = DecodeHeader(header);
  if (room - HeaderSize < uint64_t{h.key_size} + h.value_size) return false;
  if (key != nullptr && key->size() != h.key_size) return false;
  const uint64_t total = HeaderSize + uint64_t{h.key_size} + h.value_size;
  if (total <= first) {
    if (ExtendCrc(0, head + 4, static_cast<std::size_t>(total) - 4) != h.checksum) return false;
    if (key != nullptr && std::memcmp(head + HeaderSize, key->data(), h.key_size) != 0) {
      return false;
    }
    value->assign(head + HeaderSize + h.key_size, h.value_size);
    return true;
  }

  // The value is checked in the copy that is handed out, so that a record
  // being overwritten cannot yield bytes other than the checked ones.
  value->resize(h.value_size);
  uint32_t crc = ExtendCrc(0, header + 4, HeaderSize - 4);
  bool same_key = true;
  if (!GuardedMapRead([&] {
        crc = ExtendCrc(crc, record + HeaderSize, h.key_size);
        if (key != nullptr) {
          same_key = std::memcmp(record + HeaderSize, key->data(), h.key_size) == 0;
        }
        if (h.value_size != 0)
          std::memcpy(value->data(), record + HeaderSize + h.key_size, h.value_size);
      })) {
    return false;
  }
  crc = ExtendCrc(crc, value->data(), value->size());
  return crc == h.checksum && same_key;
}

void LogMap::ReadBatch(const int64_t* offsets, const std::string_view* keys, std::size_t n,
                       std::string* buffer, std::string_view* values, bool* read) const {
  const uint64_t size = mappedSize_.load(std::memory_order_acquire);
  const Mapping* mapping = mapping_.load(std::memory_order_acquire);
  char headers[kMaxBatch][HeaderSize];
  uint64_t at[kMaxBatch];
  uint64_t total[kMaxBatch];
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t off = offsets[i];
    read[i] = mapping != nullptr && off >= 0 && static_cast<uint64_t>(off) < size &&
              size - static_cast<uint64_t>(off) >= HeaderSize;
  }
  // The headers first, for the lengths; then the records whole, so that
  // each is checked in the copy its value is handed out from and no byte
  // past a record's end is touched.
  if (!GuardedMapRead([&] {
        for (std::size_t i = 0; i < n; ++i) {
          if (read[i]) std::memcpy(headers[i], mapping->base + offsets[i], HeaderSize);
        }
      })) {
    std::fill(read, read + n, false);
    return;
  }
  uint64_t used = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!read[i]) continue;
    const Header h = DecodeHeader(headers[i]);
    total[i] = HeaderSize + uint64_t{h.key_size} + h.value_size;
    if (size - static_cast<uint64_t>(offsets[i]) < total[i] || keys[i].size() != h.key_size) {
      read[i] = false;
      continue;
    }
    at[i] = used;
    used += total[i];
  }
  if (buffer->size() < used) buffer->resize(used);
  char* out = buffer->data();
  if (!GuardedMapRead([&] {
        for (std::size_t i = 0; i < n; ++i) {
          if (read[i]) std::memcpy(out + at[i], mapping->base + offsets[i], total[i]);
        }
      })) {
    std::fill(read, read + n, false);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (!read[i]) continue;
    const char* record = out + at[i];
    const Header h = DecodeHeader(record);
    read[i] = HeaderSize + uint64_t{h.key_size} + h.value_size == total[i] &&
              h.checksum == ExtendCrc(0, record + 4, static_cast<std::size_t>(total[i]) - 4) &&
              SameBytes(record + HeaderSize, keys[i].data(), h.key_size);
    if (read[i]) values[i] = std::string_view(record + HeaderSize + h.key_size, h.value_size);
  }
}

void LogMap::CoverLocked(int fd, uint64_t size) {
  const Mapping* current = mapping_.load(std::memory_order_relaxed);
  uint64_t capacity = current != nullptr ? current->capacity : 0;
  if (size > capacity) {
    const auto page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t want = (std::max(2 * size, kMinMapping) + page - 1) / page * page;
    InstallBusErrorHandler();
    void* base = ::mmap(nullptr, static_cast<std::size_t>(want), PROT_READ, MAP_SHARED, fd, 0);
    if (base != MAP_FAILED) {
      mappings_.push_back(std::make_unique<Mapping>(Mapping{static_cast<const char*>(base), want}));
      mapping_.store(mappings_.back().get(), std::memory_order_release);
      capacity = want;
    }
  }
  mappedSize_.store(std::min(size, capacity), std::memory_order_release);
}

void LogMap::Raise(uint64_t end) {
  const Mapping* current = mapping_.load(std::memory_order_acquire);
  if (current == nullptr || end > current->capacity) return;  // left to the next refresh
  uint64_t size = mappedSize_.load(std::memory_order_relaxed);
  while (size < end && !mappedSize_.compare_exchange_weak(size, end, std::memory_order_release,
                                                         std::memory_order_relaxed)) {
  }
}

void LogMap::LowerLocked(uint64_t size) {
  if (mappedSize_.load(std::memory_order_relaxed) > size) {
    mappedSize_.store(size, std::memory_order_release);
  }
}

void LogMap::UnmapAll() {
  std::lock_guard<std::mutex> lock(mu_);
  mappedSize_.store(0, std::memory_order_release);
  mapping_.store(nullptr, std::memory_order_release);
  for (const auto& m : mappings_) {
    ::munmap(const_cast<char*>(m->base), static_cast<std::size_t>(m->capacity));
  }
  mappings_.clear();
}

}  // namespace db
