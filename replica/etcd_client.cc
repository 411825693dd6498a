/*
 * Talks to etcd through its JSON gateway, with requests sent as HTTP POSTs through libcurl. A
 * unary method builds a JSON body and hands it to call, which repeats attempt over the endpoints
 * until there is an answer, a final error or no time left; the method then parses the body. Watch
 * instead blocks on one connection, while WatchBytes cuts the stream into lines and ReadWatchLine
 * turns them into messages for the caller. Both paths share preferred_, the endpoint to use next,
 * which moves on after a failure.
 */
#include "replica/etcd_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "replica/base64.h"
#include "replica/watch_reader.h"

namespace db::replica {
namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// gRPC status codes etcd puts in its error answers.
constexpr int kGrpcDeadlineExceeded = 4;
constexpr int kGrpcOutOfRange = 11;  // "required revision has been compacted"
constexpr int kGrpcUnavailable = 14;

// One attempt is given at most this long, so that a member that hangs
// leaves time to try the others within the call's deadline.
constexpr std::chrono::milliseconds kAttemptTimeout{3000};
// The pause doubles after each full round of failures: 25, 50, 100, 200, 400, 800 and then 1000
// ms.
constexpr std::chrono::milliseconds kFirstPause{25};
constexpr std::chrono::milliseconds kLongestPause{1000};
// The most events of one watch message handed on at once; a replica applies
// each piece as one batch.
constexpr std::size_t kEventsPerPiece = 4096;

// Clients may be constructed on several threads, so call_once keeps the global setup to a single
// run that the others wait for.
void InitCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl takes any return value other than the number of bytes it passed as a failed write and
// ends the transfer.
std::size_t AppendToString(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// etcd's JSON carries 64-bit integers as strings; absent fields are zero.
uint64_t U64(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) return 0;
  // stoull throws on text that is not a number or does not fit; the callers catch that and report
  // Corruption.
  if (it->is_string()) return std::stoull(it->get<std::string>());
  return it->get<uint64_t>();
}

// An absent field gives an empty string, since the gateway leaves out empty values. Text that does
// not decode throws, which Range turns into Corruption.
std::string Bytes(const json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return {};
  std::optional<std::string> bytes = Base64Decode(it->get<std::string>());
  if (!bytes) throw std::runtime_error(std::string("field ") + name + " is not base64");
  return std::move(*bytes);
}

void SetCommonOptions(CURL* curl) {
  // Keeps libcurl from using signals for its timeouts, which would not work in a program with
  // several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
  curl_easy_setopt(curl, CURLOPT_TCP_NODELAY, 1L);
  // A watch has no overall timeout, so these probes, starting after 2 idle seconds, are what
  // notices a peer that vanished without closing the connection.
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPIDLE, 2L);
  curl_easy_setopt(curl, CURLOPT_TCP_KEEPINTVL, 1L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
}

}  // namespace

// The smallest key after all keys with this prefix: "ab" gives "ac", and "a\xff" gives "b" because
// a trailing 0xFF cannot be raised. An empty or all-0xFF prefix has no such key and gives a single
// zero byte, which etcd reads as no upper end.
std::string PrefixRangeEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (end.empty()) return std::string(1, '\0');
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  return end;
}

// What one attempt at one endpoint gave: a body to parse, or an error that
// is worth trying again elsewhere (retry) or final.
struct EtcdClient::Answer {
  bool ok = false;
  bool retry = false;
  // Stays 0 when the transfer failed or the answer was not one of etcd's JSON errors.
  int grpcCode = 0;
  std::string body;   // when ok
  std::string error;  // when not
};

EtcdClient::EtcdClient(std::vector<std::string> endpoints, std::chrono::milliseconds requestTimeout)
    : endpoints_(std::move(endpoints)), requestTimeout_(requestTimeout) {
  InitCurlOnce();
}

// Frees only the handles lying in the pool, so no request may still be running on another thread.
EtcdClient::~EtcdClient() {
  for (void* handle : pool_) curl_easy_cleanup(static_cast<CURL*>(handle));
}

// The lock covers only the pool; a new handle is made outside it. The result may be null, which
// attempt checks. The caller owns the handle until returnHandle.
void* EtcdClient::takeHandle() {
  {
    std::lock_guard<std::mutex> lock(poolMu_);
    if (!pool_.empty()) {
      void* handle = pool_.back();
      pool_.pop_back();
      return handle;
    }
  }
  return curl_easy_init();
}

void EtcdClient::returnHandle(void* handle) {
  std::lock_guard<std::mutex> lock(poolMu_);
  pool_.push_back(handle);
}

// Makes one POST to one endpoint and sorts the outcome into a body, an error to retry or a final
// error. It does not loop or touch preferred_; call does both.
EtcdClient::Answer EtcdClient::attempt(const std::string& url, const std::string& body,
                                       std::chrono::milliseconds timeout) {
  Answer answer;
  CURL* curl = static_cast<CURL*>(takeHandle());
  if (curl == nullptr) {
    answer.error = "cannot make an HTTP handle";
    return answer;
  }
  // Clears the options of the previous request but keeps the handle's open connections, which is
  // what makes pooling worthwhile.
  curl_easy_reset(curl);
  SetCommonOptions(curl);
  std::string received;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // libcurl keeps this pointer and does not copy the bytes, so body must outlive
  // curl_easy_perform.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, AppendToString);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  const CURLcode rc = curl_easy_perform(curl);
  long http = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
  // The handle goes back on success and failure alike. It still holds pointers to this call's
  // locals, which the reset at its next use clears.
  returnHandle(curl);
  if (rc != CURLE_OK) {
    answer.retry = true;
    answer.error = curl_easy_strerror(rc);
    return answer;
  }
  if (http == 200) {
    answer.ok = true;
    answer.body = std::move(received);
    return answer;
  }
  // etcd's errors: {"error":"etcdserver: ...","message":"...","code":N}.
  json parsed = json::parse(received, nullptr, /*allow_exceptions=*/false);
  // Text that is not JSON parses to a discarded value, for which is_object() is false, so the
  // error falls back to the HTTP status.
  if (parsed.is_object() && parsed.contains("message") && parsed["message"].is_string()) {
    answer.error = parsed["message"].get<std::string>();
    answer.grpcCode = parsed.value("code", 0);
  } else {
    answer.error = "HTTP status " + std::to_string(http);
  }
  // A compacted revision is final even under a 5xx status, as another endpoint would not bring it
  // back.
  answer.retry = answer.grpcCode == kGrpcUnavailable || answer.grpcCode == kGrpcDeadlineExceeded ||
                 (http >= 500 && answer.grpcCode != kGrpcOutOfRange);
  return answer;
}

Result<std::string> EtcdClient::call(std::string_view op, const std::string& path,
                                     const std::string& body,
                                     std::chrono::milliseconds attemptTimeout) {
  // Zero or less selects the default limit.
  if (attemptTimeout.count() <= 0) attemptTimeout = kAttemptTimeout;
  if (endpoints_.empty()) return Status::InvalidArgument(std::string(op) + ": no etcd endpoint");
  const Clock::time_point deadline = Clock::now() + requestTimeout_;
  std::chrono::milliseconds pause = kFirstPause;
  std::size_t failures_in_round = 0;
  std::string last_error;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The cast drops fractions, so under 1 ms counts as no time left. This also keeps a timeout of
    // 0, which libcurl takes as no limit, from reaching attempt.
    if (left.count() <= 0) break;
    const std::size_t at = preferred_.load() % endpoints_.size();
    Answer answer = attempt(endpoints_[at] + path, body, std::min(left, attemptTimeout));
    if (answer.ok) return std::move(answer.body);
    last_error = endpoints_[at] + ": " + answer.error;
    if (!answer.retry) {
      // Range and Compact rely on kNotFound meaning a compacted revision; every other final error
      // becomes kInvalidArgument.
      const StatusCode code =
          answer.grpcCode == kGrpcOutOfRange ? StatusCode::kNotFound : StatusCode::kInvalidArgument;
      return Status::Error(code, std::string(op) + ": " + last_error);
    }
    // The next attempt goes to the next endpoint; a round of failures pauses.
    std::size_t expected = at;
    // Moves on only if no other thread has done so. When two threads fail at endpoint 0 of three,
    // preferred_ ends at 1, and endpoint 1 is not skipped.
    preferred_.compare_exchange_strong(expected, (at + 1) % endpoints_.size());
    if (++failures_in_round >= endpoints_.size()) {
      failures_in_round = 0;
      // The wait is cut to the time left, which may already be negative, hence the check before
      // sleeping.
      const auto sleep_for = std::min(
          pause, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
      if (sleep_for.count() > 0) std::this_thread::sleep_for(sleep_for);
      pause = std::min(pause * 2, kLongestPause);
    }
  }
  return Status::IOError(std::string(op) + ": no etcd endpoint answered within " +
                         std::to_string(requestTimeout_.count()) +
                         " ms (last error: " + last_error + ")");
}

Result<uint64_t> EtcdClient::Put(std::string_view key, std::string_view value) {
  const std::string op = "etcd put " + std::string(key);
  // Refused before anything is sent. The sizes are those of the raw bytes, before base64 makes
  // them longer.
  if (key.size() + value.size() + kEtcdRequestOverhead > kEtcdMaxRequestBytes) {
    return Status::InvalidArgument(
        op + ": key and value of " + std::to_string(key.size() + value.size()) +
        " bytes exceed etcd's request limit of " +
        std::to_string(kEtcdMaxRequestBytes - kEtcdRequestOverhead) + " bytes");
  }
  json request = {{"key", Base64Encode(key)}, {"value", Base64Encode(value)}};
  Result<std::string> body = call(op, "/v3/kv/put", request.dump());
  if (!body.ok()) return body.status();
  // A body that is not JSON, has no header or holds a bad number throws, and becomes Corruption
  // instead of leaving this method.
  try {
    return U64(json::parse(*body).at("header"), "revision");
  } catch (const std::exception& e) {
    return Status::Corruption(op + ": unreadable answer: " + e.what());
  }
}

// Sends the puts as one transaction, so they take effect together at the one revision returned, or
// not at all. etcd refuses a transaction that puts the same key twice.
Result<uint64_t> EtcdClient::PutAll(const std::vector<KeyValue>& kvs) {
  const std::string op = "etcd txn of " + std::to_string(kvs.size()) + " puts";
  json puts = json::array();
  for (const KeyValue& kv : kvs) {
    puts.push_back(
        {{"request_put", {{"key", Base64Encode(kv.Key)}, {"value", Base64Encode(kv.Value)}}}});
  }
  // With no "compare" list the condition holds trivially, so etcd runs the "success" branch.
  json request = {{"success", std::move(puts)}};
  Result<std::string> body = call(op, "/v3/kv/txn", request.dump());
  if (!body.ok()) return body.status();
  try {
    return U64(json::parse(*body).at("header"), "revision");
  } catch (const std::exception& e) {
    return Status::Corruption(op + ": unreadable answer: " + e.what());
  }
}

// Without a "range_end" the request covers just this key. Deleting an absent key is no error:
// Deleted is then 0.
Result<DeleteOutcome> EtcdClient::Delete(std::string_view key) {
  const std::string op = "etcd delete " + std::string(key);
  json request = {{"key", Base64Encode(key)}};
  Result<std::string> body = call(op, "/v3/kv/deleterange", request.dump());
  if (!body.ok()) return body.status();
  try {
    json parsed = json::parse(*body);
    DeleteOutcome outcome;
    outcome.Revision = U64(parsed.at("header"), "revision");
    outcome.Deleted = static_cast<int64_t>(U64(parsed, "deleted"));
    return outcome;
  } catch (const std::exception& e) {
    return Status::Corruption(op + ": unreadable answer: " + e.what());
  }
}

// Reads one page of [key, rangeEnd). For etcd, revision 0 means the latest and limit 0 means no
// limit. To read on at the same state, pass the Revision of the first page.
Result<RangePage> EtcdClient::Range(std::string_view key, std::string_view rangeEnd,
                                    uint64_t revision, int64_t limit) {
  const std::string op = "etcd range";
  json request = {{"key", Base64Encode(key)},
                  {"range_end", Base64Encode(rangeEnd)},
                  {"revision", revision},
                  {"limit", limit}};
  Result<std::string> body = call(op, "/v3/kv/range", request.dump());
  if (!body.ok()) {
    // Compaction is reported as a page with Compacted set, not as an error, so the caller can tell
    // it from a failed request.
    if (body.status().code() == StatusCode::kNotFound) {
      RangePage compacted;
      compacted.Compacted = true;
      return compacted;
    }
    return body.status();
  }
  try {
    json parsed = json::parse(*body);
    RangePage page;
    page.Revision = U64(parsed.at("header"), "revision");
    page.More = parsed.value("more", false);
    // An empty range comes without a "kvs" field, which leaves the page with no entries.
    if (auto kvs = parsed.find("kvs"); kvs != parsed.end()) {
      page.Kvs.reserve(kvs->size());
      for (const json& kv : *kvs) {
        page.Kvs.push_back(KeyValue{Bytes(kv, "key"), Bytes(kv, "value"), U64(kv, "mod_revision")});
      }
    }
    return page;
  } catch (const std::exception& e) {
    return Status::Corruption(op + ": unreadable answer: " + e.what());
  }
}

Status EtcdClient::Compact(uint64_t revision) {
  json request = {{"revision", revision}, {"physical", true}};
  // With "physical" set, etcd answers only once the compaction has been carried out, so a single
  // attempt may use the whole request timeout.
  Result<std::string> body = call("etcd compact " + std::to_string(revision), "/v3/kv/compaction",
                                  request.dump(), requestTimeout_);
  // An attempt that timed out may have compacted already.
  if (body.status().code() == StatusCode::kNotFound) return Status::OK();
  return body.status();
}

namespace {

// The state of one watch stream while libcurl hands it bytes.
struct WatchStream {
  // Both pointers refer to Watch's arguments, which stay alive because Watch blocks until the
  // transfer ends.
  const std::function<bool(WatchMessage&&)>* onMessage;
  const std::atomic<bool>* stop;
  std::string pending;  // bytes after the last complete line
  std::string error;    // why the stream was ended from here
  bool done = false;    // onMessage asked to stop
};

// Handles each complete line and keeps the rest for the next call. Given "{a}\n{b", it reads
// "{a}", sets start to 4 and keeps "{b"; the next call searches from offset 2.
std::size_t WatchBytes(char* data, std::size_t size, std::size_t count, void* user) {
  auto& stream = *static_cast<WatchStream*>(user);
  const std::size_t n = size * count;
  // Only the new bytes are searched for a line's end: a message arrives in
  // pieces of at most 16 KiB, and searching the whole of a long one each
  // time would cost its length squared.
  std::size_t from = stream.pending.size();
  stream.pending.append(data, n);
  std::size_t start = 0;
  for (std::size_t end; (end = stream.pending.find('\n', from)) != std::string::npos;
       start = from = end + 1) {
    if (end == start) continue;
    const LineOutcome read =
        ReadWatchLine(std::string_view(stream.pending).substr(start, end - start), kEventsPerPiece,
                      *stream.onMessage, &stream.error);
    if (read == LineOutcome::kStopped) stream.done = true;
    // A line's end was found among the new bytes, so n is at least 1 and 0 counts as a failed
    // write.
    if (read != LineOutcome::kRead) return 0;  // ends the transfer
  }
  // Done once after the loop, so that the views passed to ReadWatchLine stay valid and a run of
  // short lines does not shift the buffer each time.
  stream.pending.erase(0, start);
  return n;
}

// A nonzero result aborts the transfer. libcurl also calls this while no data arrives, so stop is
// noticed on a quiet stream.
int WatchProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<WatchStream*>(user)->stop->load() ? 1 : 0;
}

}  // namespace

// Runs one connection and returns when it ends: OK if onMessage or stop ended it, IOError
// otherwise. It does not reconnect; the caller does so with the start revision it needs next.
Status EtcdClient::Watch(std::string_view key, std::string_view rangeEnd, uint64_t startRevision,
                         const std::function<bool(WatchMessage&&)>& onMessage,
                         const std::atomic<bool>& stop) {
  if (endpoints_.empty()) return Status::InvalidArgument("etcd watch: no etcd endpoint");
  const std::size_t at = preferred_.load() % endpoints_.size();
  const std::string url = endpoints_[at] + "/v3/watch";
  json request = {{"create_request",
                   {{"key", Base64Encode(key)},
                    {"range_end", Base64Encode(rangeEnd)},
                    {"start_revision", startRevision}}}};
  const std::string body = request.dump();
  // A handle of its own, not from the pool, since the stream may hold it for long and cleaning it
  // up closes the connection.
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return Status::IOError("etcd watch: cannot make an HTTP handle");
  SetCommonOptions(curl);
  WatchStream stream{&onMessage, &stop, {}, {}, false};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WatchBytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &stream);
  // libcurl calls the progress function only when this is 0.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, WatchProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &stream);
  const CURLcode rc = curl_easy_perform(curl);
  long http = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &http);
  curl_easy_cleanup(curl);
  // Checked before rc, because ending the stream on request also makes curl_easy_perform return an
  // error.
  if (stream.done || stop.load()) return Status::OK();
  // The stream failed here: the next connection starts with the next endpoint.
  std::size_t expected = at;
  preferred_.compare_exchange_strong(expected, (at + 1) % endpoints_.size());
  // The reader's own error comes first: when it ended the transfer, rc says only that a write
  // failed.
  std::string why = !stream.error.empty() ? stream.error
                    : rc != CURLE_OK      ? std::string(curl_easy_strerror(rc))
                    : http != 200         ? "HTTP status " + std::to_string(http)
                                          : "the stream ended";
  return Status::IOError("etcd watch " + endpoints_[at] + ": " + why);
}

}  // namespace db::replica
