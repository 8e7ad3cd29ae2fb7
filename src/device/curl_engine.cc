/*
 * Runs HTTP requests on libcurl's multi interface from one background thread that the constructor
 * starts and the destructor joins. run() wraps its requests in a CurlBatch, queues it in
 * incoming_, wakes the loop, then sleeps on the batch's own mutex and condition variable, handing
 * each posted result to on_done on the caller's thread. Each loop turn does the same steps in
 * order. It adopts queued batches, then ends the batches that are cancelled, past their deadline
 * or stopping, and starts transfers for the others up to their cap. It then lets libcurl work,
 * turns finished transfers into results, ends the batches that have nothing left, and polls until
 * the next event. Kept connections live in share handles, chosen for each request by hashing its
 * host and port.
 */
#include "device/curl_engine.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <utility>

namespace tallyrig {

using SteadyTime = std::chrono::steady_clock::time_point;

struct CurlBatch;

// One request on its easy handle.
struct CurlTransfer {
  // Where finish() posts this transfer's result. The batch outlives the transfer, because the
  // batch's `running` owns it.
  CurlBatch* batch = nullptr;
  // Position in the batch's requests. It indexes `running` and is the index reported to on_done.
  std::size_t index = 0;
  // Kept only for the "timed out after N s" text.
  double timeout = 0;
  CURL* easy = nullptr;
  // Must stay alive as long as the easy handle may send. The easy handle points at it through
  // CURLOPT_HTTPHEADER, which is why it is freed only after the handle is cleaned up.
  curl_slist* headers = nullptr;
  std::string body;
  // Copied from CurlEngineOptions::max_body_bytes; on_body fails the transfer once the body would
  // pass it.
  std::size_t max_body = 0;
  // Set only by on_body. It tells the abort that on_body caused apart from other CURLE_WRITE_ERROR
  // failures.
  bool too_large = false;

  // finish() and end_batch() remove the easy handle from the multi handle before they reset a
  // running transfer, so cleanup here never frees a handle libcurl still drives.
  ~CurlTransfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// One run() call. The caller's thread waits on `mu`/`cv` for results; the event loop owns the
// rest.
struct CurlBatch {
  // Points at the caller's vector, and CURLOPT_POSTFIELDS points into its bodies without copying.
  // run() therefore does not return, not even by an exception, until the loop has set `finished`.
  const std::vector<HttpRequest>* requests = nullptr;
  // run() replaces 0 with the request count. With no requests both are 0, no transfer starts, and
  // the loop ends the batch on its first turn.
  std::size_t max_in_flight = 0;  // 0: all at once
  // Checked at the start of each loop turn. Once it is reached, the batch ends as aborted and its
  // running transfers are dropped without results.
  std::optional<SteadyTime> deadline;
  // Atomic because the loop reads it without taking `mu`.
  std::atomic<bool> cancel{false};  // set by the caller when its callback threw

  // Event loop only.
  std::size_t next = 0;       // next request to start
  // Only transfers added to the multi handle count. Ones that fail to start post their result at
  // once and are never counted.
  std::size_t in_flight = 0;  // started and not ended
  // Set by end_batch(); the loop then skips the batch and erases it from active_ at the end of
  // that turn.
  bool ended = false;
  // Sized to the request count by run().
  std::vector<std::unique_ptr<CurlTransfer>> running;  // by request index; null when not running

  // Shared with the caller, under `mu`.
  std::mutex mu;
  std::condition_variable cv;
  // The caller swaps the whole vector out under `mu`, so each result is delivered exactly once.
  std::vector<std::pair<std::size_t, HttpResponse>> results;
  bool finished = false;
  // Read by run() as its return value. It is true when the batch ended by deadline, cancel or
  // shutdown rather than by every request ending.
  bool aborted = false;
};

namespace {

// multi_ is held as void* so that the header need not include curl.h.
CURLM* as_multi(void* p) { return static_cast<CURLM*>(p); }

// If curl_global_init fails, the throw leaves call_once without marking it done, so the next
// engine constructed tries again.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl cannot be initialised");
    }
  });
}

// libcurl's write callback for one chunk of size*count bytes. Returning fewer than that makes
// libcurl end the transfer with CURLE_WRITE_ERROR. Example: with a limit of 1048576 and 1048000
// bytes held, a 1000-byte chunk would make 1049000, so the transfer fails as too large.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<CurlTransfer*>(user);
  const std::size_t n = size * count;
  if (t->body.size() + n > t->max_body) {
    t->too_large = true;
    return 0;  // fails the transfer with CURLE_WRITE_ERROR
  }
  t->body.append(data, n);
  return n;
}

// Case-insensitive on the header's side only, so `name` must be given in lowercase. Example: name
// "content-type" (12 characters) matches "Content-Type: application/json", because its 13th
// character is ':' and the first 12 lowercase to the name. A bare "Content-Type" without ':' does
// not match.
bool has_header(const std::vector<std::string>& headers, const char* name) {
  const std::size_t len = std::char_traits<char>::length(name);
  return std::any_of(headers.begin(), headers.end(), [&](const std::string& h) {
    if (h.size() <= len || h[len] != ':') return false;
    for (std::size_t i = 0; i < len; ++i) {
      if (std::tolower(static_cast<unsigned char>(h[i])) != name[i]) return false;
    }
    return true;
  });
}

// "host:port" of an absolute URL: what decides which connections a request may reuse.
std::string_view host_of(std::string_view url) {
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return url;
  url.remove_prefix(start + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

// %g drops trailing zeros: 3.0 gives "3" and 0.5 gives "0.5".
std::string seconds_text(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

// Turns libcurl's result into a short text. Codes without their own text, and a write error that
// on_body did not cause, fall through to curl_easy_strerror.
std::string describe_failure(CURLcode code, const CurlTransfer& t) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return "cannot resolve host";
    case CURLE_COULDNT_CONNECT: {
      // The socket's errno is what tells a refusing port from a network without a route.
      long os_errno = 0;
      curl_easy_getinfo(t.easy, CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno == ECONNREFUSED) return "connection refused";
      if (os_errno == EHOSTUNREACH || os_errno == ENETUNREACH) return "host unreachable";
      return "cannot connect";
    }
    case CURLE_OPERATION_TIMEDOUT:
      return "timed out after " + seconds_text(t.timeout) + " s";
    case CURLE_GOT_NOTHING:
      return "connection closed without a reply";
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return "connection lost";
    case CURLE_WRITE_ERROR:
      if (t.too_large) return "reply too large";
      break;
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "not an HTTP reply";
    case CURLE_URL_MALFORMAT:
      return "malformed URL";
    default:
      break;
  }
  return curl_easy_strerror(code);
}

// Sets up the easy handle of `t` for `req`.
void configure(CurlTransfer& t, const HttpRequest& req) {
  // CURLOPT_PRIVATE lets loop() find this CurlTransfer again from the easy handle through
  // CURLINFO_PRIVATE. NOSIGNAL keeps libcurl from using signals, which a multi-threaded process
  // needs. The timeout goes from seconds to milliseconds with a floor of 1, because 0 would mean
  // no timeout to libcurl. Example: 3.0 gives 3000, and 0.0004 rounds to 0 and becomes 1.
  CURL* e = t.easy;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");  // never a proxy from the environment
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                   std::max(1L, static_cast<long>(std::llround(req.timeout * 1000))));
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);

  // Every method except GET and HEAD sends a body, even an empty one. A restart's POST therefore
  // goes out with an explicit zero-length body.
  const bool sends_body = req.method != "GET" && req.method != "HEAD";
  if (req.method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (req.method == "POST") {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (sends_body) {
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // libcurl does not copy POSTFIELDS, so req.body must stay unchanged until the transfer ends;
    // see `requests` in CurlBatch.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
  }

  // Only the caller's headers: libcurl's own "Expect" and form Content-Type are taken out.
  for (const std::string& h : req.headers) t.headers = curl_slist_append(t.headers, h.c_str());
  // A header with nothing after the colon removes libcurl's own header of that name.
  t.headers = curl_slist_append(t.headers, "Expect:");
  if (sends_body && !has_header(req.headers, "content-type")) {
    t.headers = curl_slist_append(t.headers, "Content-Type:");
  }
  // The list is owned by `t` and freed by its destructor.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);
}

}  // namespace

// At least one share handle is tried even when connection_caches is 0. If none can be made,
// caches_ stays empty and every transfer uses the multi handle's own connection cache.
CurlHttpEngine::CurlHttpEngine(CurlEngineOptions options) : options_(options) {
  global_init();
  multi_ = curl_multi_init();
  if (multi_ == nullptr) throw std::runtime_error("libcurl: cannot create a multi handle");
  for (std::size_t i = 0; i < std::max<std::size_t>(1, options_.connection_caches); ++i) {
    CURLSH* share = curl_share_init();
    if (share == nullptr) break;  // fewer caches; still correct
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    caches_.push_back(share);
  }
  // Caps the idle connections the multi handle keeps alive. Past the cap libcurl closes the least
  // recently used ones.
  curl_multi_setopt(as_multi(multi_), CURLMOPT_MAXCONNECTS,
                    static_cast<long>(options_.max_cached_connections));
  // Started last, so the loop sees multi_ and caches_ already built.
  thread_ = std::thread([this] { loop(); });
}

// Setting shutdown_ makes the loop end every active batch as aborted; quit_ then lets it return
// once active_ is empty. The multi handle is cleaned up only after the join because the loop uses
// it, and the share handles are cleaned up only after the multi handle.
CurlHttpEngine::~CurlHttpEngine() {
  {
    MutexLock lock(mu_);
    shutdown_ = true;
    quit_ = true;
  }
  curl_multi_wakeup(as_multi(multi_));
  thread_.join();
  curl_multi_cleanup(as_multi(multi_));
  for (void* share : caches_) curl_share_cleanup(static_cast<CURLSH*>(share));
}

// Leaves quit_ unset, so the loop thread keeps running until the destructor.
void CurlHttpEngine::shutdown() {
  {
    MutexLock lock(mu_);
    shutdown_ = true;
  }
  curl_multi_wakeup(as_multi(multi_));
}

// The batch is shared between this call and active_, so either side may drop it first. Example:
// max_in_flight 0 with 5 requests caps the batch at 5, that is, all of them at once.
bool CurlHttpEngine::run(const std::vector<HttpRequest>& requests, std::size_t max_in_flight,
                         const std::function<void(std::size_t, HttpResponse)>& on_done,
                         std::optional<double> overall_timeout) {
  auto batch = std::make_shared<Batch>();
  batch->requests = &requests;
  batch->max_in_flight = max_in_flight == 0 ? requests.size() : max_in_flight;
  batch->running.resize(requests.size());
  if (overall_timeout) {
    batch->deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(*overall_timeout));
  }
  {
    MutexLock lock(mu_);
    // Refused before anything is queued: on_done is never called and nothing is sent.
    if (shutdown_) return false;
    incoming_.push_back(batch);
  }
  // Wakes curl_multi_poll so the loop adopts the batch at once instead of after its sleep, which
  // is up to a second.
  curl_multi_wakeup(as_multi(multi_));

  bool ok = true;
  try {
    for (;;) {
      std::vector<std::pair<std::size_t, HttpResponse>> got;
      bool finished = false;
      {
        std::unique_lock<std::mutex> lock(batch->mu);
        // Results come in groups; `ok` keeps the value read at the last wake-up, which includes
        // the one where `finished` was seen.
        batch->cv.wait(lock, [&] { return !batch->results.empty() || batch->finished; });
        got.swap(batch->results);
        finished = batch->finished;
        ok = !batch->aborted;
      }
      // Called with no lock held, so the loop can keep posting results while a slow callback runs.
      for (auto& [i, response] : got) on_done(i, std::move(response));
      if (finished) break;
    }
  } catch (...) {
    // The requests must not outlive this call: end them before the exception leaves.
    batch->cancel = true;
    curl_multi_wakeup(as_multi(multi_));
    std::unique_lock<std::mutex> lock(batch->mu);
    batch->cv.wait(lock, [&] { return batch->finished; });
    throw;
  }
  // False means some requests never reached on_done; their transfers were dropped by end_batch().
  return ok;
}

// Starts transfers in request order until the cap is reached. A transfer that cannot get a handle
// or cannot join the multi handle posts its failure at once and does not count as in flight, so
// the next request is tried in the same call.
void CurlHttpEngine::start_transfers(Batch& b) {
  const auto& requests = *b.requests;
  while (b.next < requests.size() && b.in_flight < b.max_in_flight) {
    const std::size_t i = b.next++;
    auto t = std::make_unique<Transfer>();
    t->batch = &b;
    t->index = i;
    t->timeout = requests[i].timeout;
    t->max_body = options_.max_body_bytes;
    t->easy = curl_easy_init();
    if (t->easy == nullptr) {
      std::lock_guard<std::mutex> lock(b.mu);
      b.results.emplace_back(i, HttpResponse{false, 0, {}, "out of memory"});
      b.cv.notify_one();
      continue;
    }
    configure(*t, requests[i]);
    curl_easy_setopt(t->easy, CURLOPT_BUFFERSIZE, static_cast<long>(options_.receive_buffer_bytes));
    if (!caches_.empty()) {
      // Requests to the same host and port always hash to the same cache, so they find that host's
      // kept connections. Example: with 64 caches, a hash h picks cache h % 64.
      const std::size_t shard = std::hash<std::string_view>()(host_of(requests[i].url));
      curl_easy_setopt(t->easy, CURLOPT_SHARE,
                       static_cast<CURLSH*>(caches_[shard % caches_.size()]));
    }
    // On failure `t` is destroyed at the end of the iteration, which cleans up its easy handle.
    if (curl_multi_add_handle(as_multi(multi_), t->easy) != CURLM_OK) {
      std::lock_guard<std::mutex> lock(b.mu);
      b.results.emplace_back(i, HttpResponse{false, 0, {}, "cannot start the request"});
      b.cv.notify_one();
      continue;
    }
    // From here `running[i]` owns the transfer until finish() or end_batch() resets it.
    b.running[i] = std::move(t);
    ++b.in_flight;
  }
}

// CURLE_OK means that a whole reply arrived, whatever its HTTP status; callers judge the status.
// Decrementing in_flight lets the next loop turn start another request of this batch.
void CurlHttpEngine::finish(Transfer* t, int code) {
  Batch& b = *t->batch;
  HttpResponse r;
  if (code == CURLE_OK) {
    r.ok = true;
    // The failure text is built before the handle is removed, because describe_failure reads it.
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &r.status);
    r.body = std::move(t->body);
  } else {
    r.error = describe_failure(static_cast<CURLcode>(code), *t);
  }
  const std::size_t index = t->index;
  curl_multi_remove_handle(as_multi(multi_), t->easy);
  b.running[index].reset();
  --b.in_flight;
  std::lock_guard<std::mutex> lock(b.mu);
  b.results.emplace_back(index, std::move(r));
  b.cv.notify_one();
}

// Transfers still running are removed and destroyed without posting a result. This is why an
// aborted batch reports fewer results than requests.
void CurlHttpEngine::end_batch(Batch& b, bool aborted) {
  for (auto& t : b.running) {
    if (!t) continue;
    curl_multi_remove_handle(as_multi(multi_), t->easy);
    t.reset();
  }
  b.in_flight = 0;
  b.ended = true;
  std::lock_guard<std::mutex> lock(b.mu);
  // Once `finished` is set the caller may return; active_ still holds the batch until erase_if at
  // the end of the turn.
  b.finished = true;
  b.aborted = aborted;
  b.cv.notify_one();
}

// Loops until quit_ is set and no batch is active; each turn ends in curl_multi_poll, which the
// transfers' sockets, a timeout or curl_multi_wakeup end.
void CurlHttpEngine::loop() {
  CURLM* multi = as_multi(multi_);
  for (;;) {
    bool stopping = false;
    bool quit = false;
    {
      MutexLock lock(mu_);
      for (auto& b : incoming_) active_.push_back(std::move(b));
      incoming_.clear();
      stopping = shutdown_;
      quit = quit_;
    }

    const SteadyTime now = std::chrono::steady_clock::now();
    for (auto& b : active_) {
      if (stopping || b->cancel || (b->deadline && now >= *b->deadline)) {
        end_batch(*b, true);
      } else {
        start_transfers(*b);
      }
    }

    int running = 0;
    // Drives every transfer of every batch as far as it can go without blocking.
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      Transfer* t = nullptr;
      // The pointer set through CURLOPT_PRIVATE in configure().
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
      finish(t, msg->data.result);
    }

    // End the batches whose requests have all ended; note how long the loop may sleep.
    long wait_ms = 1000;
    for (auto& b : active_) {
      if (b->ended) continue;
      // Requests that failed to start count as ended here, since they never entered in_flight.
      if (b->next == b->requests->size() && b->in_flight == 0) {
        end_batch(*b, false);
        continue;
      }
      // A free slot with requests left means finish() made room this turn, so the loop must not
      // sleep before starting them.
      if (b->next < b->requests->size() && b->in_flight < b->max_in_flight) wait_ms = 0;
      if (b->deadline) {
        const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 *b->deadline - std::chrono::steady_clock::now())
                                 .count();
        // Wakes just after the deadline. Example: 250 ms left gives 251, capped by the current
        // wait. A deadline already past gives 0.
        wait_ms = std::clamp<long>(static_cast<long>(left_ms) + 1, 0, wait_ms);
      }
    }
    std::erase_if(active_, [](const std::shared_ptr<Batch>& b) { return b->ended; });
    if (quit && active_.empty()) return;
    // Batches queued after the flags were read are ended on the next turn without sleeping.
    if (stopping && !active_.empty()) wait_ms = 0;
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
}

// Returns -1 if the limit cannot be read. An unlimited hard limit sets the soft limit to 65536 (1
// << 16). If setting fails, the limit is read again, so the return value is the one in force.
long raise_open_file_limit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return -1;
  if (lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max == RLIM_INFINITY ? 1 << 16 : lim.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &lim) != 0) getrlimit(RLIMIT_NOFILE, &lim);
  }
  return static_cast<long>(lim.rlim_cur);
}

}  // namespace tallyrig
