#include "shell/http.hpp"
#include "shell/runtime.hpp"

#include "curl_library.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <sys/stat.h>

#include <openssl/x509_vfy.h>

#include <asio/async_result.hpp>
#include <asio/execution.hpp>
#include <asio/prefer.hpp>

#include "shell/platform.hpp"
#include "shell/text.hpp"
#include "shell/url.hpp"

namespace shell::http {

namespace {

// A transfer pauses when this much body is buffered unread, and resumes once the
// consumer has brought it below the lower mark.
constexpr std::size_t kPauseAt = 4u << 20;
constexpr std::size_t kResumeBelow = 1u << 20;

using Clock = std::chrono::steady_clock;

// The loaded libcurl: used only once a request has loaded it.
const CurlLibrary& curl() { return **curl_library(); }

std::mutex g_ca_mutex;
std::optional<std::string> g_default_ca;
TimeLimits g_default_limits;
ProxyLookup g_proxy_lookup;

std::string_view trim_leading_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Far above any CA bundle (the system's is a few hundred KiB).
constexpr std::size_t kMaxCaFileBytes = std::size_t{64} << 20;

// The certificates of the system's CA bundle, read once while the file stays as it is:
// reading it costs 25-35 ms, which libcurl would spend again on each connection (its own
// cache is off where a CA folder is set, as on Debian). Network thread only.
class SystemCertificates {
 public:
  ~SystemCertificates() { clear(); }

  // The certificates of `path`, read again when the file changed on disk; null when it
  // cannot be read.
  const std::vector<X509*>* get(const std::string& path) {
    std::string key = key_of(path);
    if (loaded_ && key == key_) return &certs_;
    X509_STORE* store = X509_STORE_new();
    if (!store) return nullptr;
    STACK_OF(X509)* all = nullptr;
    if (X509_STORE_load_file(store, path.c_str()) == 1) all = X509_STORE_get1_all_certs(store);
    X509_STORE_free(store);
    if (!all) return nullptr;
    clear();
    for (int i = 0; i < sk_X509_num(all); ++i) certs_.push_back(sk_X509_value(all, i));  // the stack's references
    sk_X509_free(all);
    key_ = std::move(key);
    loaded_ = true;
    return &certs_;
  }

 private:
  void clear() {
    for (X509* c : certs_) X509_free(c);
    certs_.clear();
    loaded_ = false;
  }

  // A file as it stands now: its path and what stat says of its content.
  static std::string key_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return path;
    auto time = [](const timespec& t) { return std::to_string(t.tv_sec) + '.' + std::to_string(t.tv_nsec); };
    return path + '\0' + std::to_string(st.st_dev) + ':' + std::to_string(st.st_ino) + ':' +
           std::to_string(st.st_size) + ':' + time(st.st_mtim) + ':' + time(st.st_ctim);
  }

  std::vector<X509*> certs_;
  std::string key_;
  bool loaded_ = false;
};

std::string send_error(const std::string& url) { return "error sending request for url (" + url + ")"; }
std::string body_error(const std::string& url) { return "request or response body error for url (" + url + ")"; }

std::string duration_text(std::chrono::milliseconds d) {
  auto ms = d.count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The scheme of an absolute URL reference ("HTTP" of "HTTP://x"), lower-cased; empty for
// a relative reference, which keeps the scheme of the request.
std::string reference_scheme(std::string_view ref) {
  std::size_t i = 0;
  while (i < ref.size() && ((ref[i] >= 'a' && ref[i] <= 'z') || (ref[i] >= 'A' && ref[i] <= 'Z') ||
                            (i > 0 && ((ref[i] >= '0' && ref[i] <= '9') || ref[i] == '+' || ref[i] == '-' || ref[i] == '.'))))
    ++i;
  if (i == 0 || i >= ref.size() || ref[i] != ':') return {};
  return ascii_lowercase(ref.substr(0, i));
}

}  // namespace

const std::string* ResponseHead::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (ascii_iequals(n, name)) return &v;
  return nullptr;
}

// Shared between the awaiting task and the network thread. Everything below the mutex
// is guarded by it; `pending` and `published` belong to the network thread alone.
struct Stream::State {
  std::string url;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // The system bundle that the TLS set-up adds, and whether an extra CA stands beside it.
  std::string system_ca;
  bool extra_ca = false;

  ResponseHead pending;
  bool in_head = false;  // between the status line of `pending` and its blank line
  bool published = false;

  // Network thread only: limits and the transfer's progress clock.
  TimeLimits limits;
  bool https = false;
  bool connected = false;
  Clock::time_point started{};
  Clock::time_point last_progress{};
  std::optional<std::string> failure;  // a refusal of our own, ends the transfer
  char curl_error[CURL_ERROR_SIZE] = {};

  std::mutex mutex;
  std::optional<ResponseHead> head;
  std::deque<std::string> chunks;
  std::size_t buffered = 0;
  bool paused = false;
  bool done = false;
  std::optional<std::string> error;
  std::function<void()> waiter;

  ~State() {
    if (header_list) curl().slist_free_all(header_list);
  }

  // Takes the waiter to be called after the lock is released.
  std::function<void()> take_waiter() {
    std::function<void()> w;
    w.swap(waiter);
    return w;
  }
};

namespace {

// Chunk buffers handed back for reuse, of about the size the network thread fills.
class SpareChunks {
 public:
  static SpareChunks& instance() {
    static SpareChunks spares;
    return spares;
  }

  void give(std::string&& chunk) {
    if (chunk.capacity() < kMinCapacity || chunk.capacity() > kMaxCapacity) return;
    std::lock_guard lock(mutex_);
    if (spares_.size() < kKept) spares_.push_back(std::move(chunk));
  }

  std::string take() {
    std::lock_guard lock(mutex_);
    if (spares_.empty()) return {};
    std::string chunk = std::move(spares_.back());
    spares_.pop_back();
    return chunk;
  }

 private:
  static constexpr std::size_t kMinCapacity = 4u << 10;
  static constexpr std::size_t kMaxCapacity = 16u << 10;  // libcurl hands over at most 16 KiB at a time
  static constexpr std::size_t kKept = 64;
  std::mutex mutex_;
  std::vector<std::string> spares_;
};

using State = Stream::State;

// Owns the multi handle and the one thread that drives every transfer.
class Engine {
 public:
  static Engine& instance() {
    static Engine engine;
    return engine;
  }

  void add(std::shared_ptr<State> s) { queue([s = std::move(s)](Engine& e) { e.start(s); }); }
  void remove(std::shared_ptr<State> s) { queue([s = std::move(s)](Engine& e) { e.stop(*s); }); }
  // Network thread only: from libcurl's TLS set-up of a connection.
  const std::vector<X509*>* system_certificates(const std::string& path) { return system_certs_.get(path); }

  void resume(std::shared_ptr<State> s) {
    queue([s = std::move(s)](Engine& e) {
      if (e.active_.count(s->easy)) {
        s->last_progress = Clock::now();
        curl().easy_pause(s->easy, CURLPAUSE_CONT);
      }
    });
  }

 private:
  Engine() {
    curl().global_init(CURL_GLOBAL_DEFAULT);
    multi_ = curl().multi_init();
    thread_ = std::thread([this] { loop(); });
  }

  ~Engine() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    curl().multi_wakeup(multi_);
    if (thread_.joinable()) thread_.join();
    for (auto& [easy, s] : active_) {
      curl().multi_remove_handle(multi_, easy);
      curl().easy_cleanup(easy);
      s->easy = nullptr;
    }
    active_.clear();
    curl().multi_cleanup(multi_);
  }

  void queue(std::function<void(Engine&)> command) {
    {
      std::lock_guard lock(mutex_);
      commands_.push_back(std::move(command));
    }
    curl().multi_wakeup(multi_);
  }

  void start(const std::shared_ptr<State>& s) {
    if (curl().multi_add_handle(multi_, s->easy) != CURLM_OK) {
      finish(*s, CURLE_FAILED_INIT);
      curl().easy_cleanup(s->easy);
      s->easy = nullptr;
      return;
    }
    s->started = s->last_progress = Clock::now();
    active_.emplace(s->easy, s);
  }

  // The consumer went away: drop the transfer.
  void stop(State& s) {
    if (!s.easy) return;
    auto it = active_.find(s.easy);
    if (it == active_.end()) return;
    auto keep = it->second;
    active_.erase(it);
    curl().multi_remove_handle(multi_, s.easy);
    curl().easy_cleanup(s.easy);
    s.easy = nullptr;
  }

  static void finish(State& s, CURLcode rc) {
    std::function<void()> w;
    {
      std::lock_guard lock(s.mutex);
      if (s.failure) {
        s.error = s.failure;
      } else if (rc == CURLE_WEIRD_SERVER_REPLY && s.in_head && s.pending.status >= 200) {
        // libcurl refused the head of a final answer (a length that is not a number):
        // its status and the headers before the refused one are handed over, and its
        // body cannot be read.
        s.head = s.pending;
        s.error = body_error(s.url) + ": the response cannot be read (" + s.curl_error + ")";
      } else if (rc == CURLE_OK) {
        if (!s.head) s.head = s.pending;
      } else if (rc == CURLE_OPERATION_TIMEDOUT && !s.connected) {
        s.error = send_error(s.url) + ": no connection within " + duration_text(s.limits.connect);
      } else if (rc == CURLE_UNSUPPORTED_PROTOCOL && s.pending.status >= 300 && s.pending.status < 400) {
        s.error = "error following redirect for url (" + s.url + "): a redirect to another scheme is refused";
      } else if (rc == CURLE_TOO_MANY_REDIRECTS) {
        s.error = "error following redirect for url (" + s.url + ")";
      } else {
        s.error = s.head ? body_error(s.url) : send_error(s.url);
      }
      s.done = true;
      w = s.take_waiter();
    }
    if (w) w();
  }

  // Ends every transfer that has gone without a byte for its stall limit or past its
  // total, and answers how long the loop may sleep before the next one could be due.
  int check_stalls() {
    auto now = Clock::now();
    long next = 1000;
    auto due_in = [&](Clock::time_point due) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(due - now).count() + 1;
      next = std::min(next, static_cast<long>(left));
    };
    std::vector<std::pair<std::shared_ptr<State>, std::string>> ended;  // with what ended it
    for (auto& [easy, s] : active_) {
      if (s->limits.total) {
        auto end = s->started + *s->limits.total;
        if (end <= now) {
          ended.emplace_back(s, "no complete answer within " + duration_text(*s->limits.total));
          continue;
        }
        due_in(end);
      }
      if (!s->connected) continue;
      {
        std::lock_guard lock(s->mutex);
        if (s->paused) continue;
      }
      auto due = s->last_progress + s->limits.stall;
      if (due <= now) {
        ended.emplace_back(s, "the server sent nothing for " + duration_text(s->limits.stall));
      } else {
        due_in(due);
      }
    }
    for (auto& [s, why] : ended) {
      bool got_head;
      {
        std::lock_guard lock(s->mutex);
        got_head = s->head.has_value();
      }
      s->failure = (got_head ? body_error(s->url) : send_error(s->url)) + ": " + why;
      stop(*s);
      finish(*s, CURLE_OPERATION_TIMEDOUT);
    }
    return static_cast<int>(next);
  }

  void loop() {
    for (;;) {
      std::vector<std::function<void(Engine&)>> commands;
      {
        std::lock_guard lock(mutex_);
        if (quit_) return;
        commands.swap(commands_);
      }
      for (auto& c : commands) c(*this);

      int running = 0;
      curl().multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl().multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode rc = msg->data.result;
        auto it = active_.find(easy);
        if (it == active_.end()) continue;
        auto s = it->second;
        active_.erase(it);
        curl().multi_remove_handle(multi_, easy);
        curl().easy_cleanup(easy);
        s->easy = nullptr;
        finish(*s, rc);
      }
      int wait_ms = check_stalls();
      curl().multi_poll(multi_, nullptr, 0, wait_ms, nullptr);
    }
  }

  CURLM* multi_ = nullptr;
  SystemCertificates system_certs_;
  std::thread thread_;
  std::mutex mutex_;
  bool quit_ = false;
  std::vector<std::function<void(Engine&)>> commands_;
  std::unordered_map<CURL*, std::shared_ptr<State>> active_;  // network thread only
};

void publish_head(State& s) {
  s.published = true;
  std::function<void()> w;
  {
    std::lock_guard lock(s.mutex);
    if (!s.head) s.head = s.pending;
    w = s.take_waiter();
  }
  if (w) w();
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  std::size_t n = size * count;
  s.last_progress = Clock::now();
  if (s.published) return n;  // trailers
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  if (line.substr(0, 5) == "HTTP/") {
    // A new response begins (after an interim response or a redirect).
    s.pending = ResponseHead{};
    s.in_head = true;
    auto sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
      s.pending.status = code;
    }
    return n;
  }
  if (line.empty()) {
    s.in_head = false;
    long st = s.pending.status;
    if (st >= 100 && st < 200) return n;                            // interim; the real one follows
    if (st >= 300 && st < 400) {
      if (const std::string* location = s.pending.header("location")) {
        // An https request is never led to another scheme (its answer would come in
        // the clear); libcurl's own protocol list refuses it too.
        std::string scheme = reference_scheme(trim_ows(*location));
        if (s.https && !scheme.empty() && scheme != "https") {
          s.failure = "error following redirect for url (" + s.url + "): a redirect from https to " + scheme +
                      " is refused (" + std::string(trim_ows(*location)) + ")";
          return 0;
        }
        return n;  // followed by curl
      }
    }
    publish_head(s);
    return n;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !s.pending.headers.empty()) {
    auto& v = s.pending.headers.back().second;
    v += ' ';
    v += trim_ows(line);
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  s.pending.headers.emplace_back(std::string(line.substr(0, colon)), std::string(trim_leading_ows(line.substr(colon + 1))));
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& s = *static_cast<State*>(user);
  std::size_t n = size * count;
  s.last_progress = Clock::now();
  if (!s.published) publish_head(s);
  std::function<void()> w;
  {
    std::lock_guard lock(s.mutex);
    if (s.buffered >= kPauseAt) {
      // curl keeps this data and hands it over again once resumed.
      s.paused = true;
      return CURL_WRITEFUNC_PAUSE;
    }
    if (n > 0) {
      std::string chunk = SpareChunks::instance().take();
      chunk.assign(data, n);
      s.chunks.push_back(std::move(chunk));
      s.buffered += n;
    }
    w = s.take_waiter();
  }
  if (w) w();
  return n;
}

// Called once the connection (TLS and any proxy tunnel included) is up: from here the
// stall limit counts.
int on_connected(void* user, char*, char*, int, int) {
  auto& s = *static_cast<State*>(user);
  s.connected = true;
  s.last_progress = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Before a TLS connection is made: the system bundle's certificates, read once, go into
// the connection's trust store in place of libcurl's reading of the file. What libcurl
// adds itself (an extra CA, the CA folder, its verification flags) is as before.
CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
  auto& s = *static_cast<State*>(user);
  if (s.system_ca.empty()) return CURLE_OK;
  const std::vector<X509*>* certs = Engine::instance().system_certificates(s.system_ca);
  // As libcurl reads it: a bundle that cannot be read fails the request, unless an extra
  // CA stands beside it.
  if (!certs) return s.extra_ca ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
  X509_STORE* store = curl().ssl_ctx_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  if (!store) return CURLE_OUT_OF_MEMORY;
  for (X509* c : *certs)
    if (X509_STORE_add_cert(store, c) != 1) return CURLE_SSL_CACERT_BADFILE;
  return CURLE_OK;
}

// The tasks of one run time's pool that wait on the network thread. The network thread
// resumes a task only through here, under the lock; the pool's end takes the lock, so it
// waits for a resume under way, and after it none is posted. The handlers of tasks still
// waiting then are dropped while the pool can still unwind their frames.
class Waiting : public asio::execution_context::service {
 public:
  struct Gate {
    std::mutex mutex;
    bool open = true;
    std::uint64_t next = 0;
    std::unordered_map<std::uint64_t, std::function<void()>> resumes;

    std::uint64_t add(std::function<void()> resume) {
      std::lock_guard lock(mutex);
      resumes.emplace(next, std::move(resume));
      return next++;
    }

    void resume(std::uint64_t id) {
      std::lock_guard lock(mutex);
      if (!open) return;
      auto node = resumes.extract(id);
      if (!node.empty()) node.mapped()();  // posts into the pool, which the lock keeps
    }

    void close() {
      std::unordered_map<std::uint64_t, std::function<void()>> left;
      {
        std::lock_guard lock(mutex);
        open = false;
        left.swap(resumes);
      }
      // Dropped here: each handler hands its task's frame to the pool to unwind.
    }
  };

  using key_type = Waiting;
  static inline asio::execution_context::id id;

  explicit Waiting(asio::execution_context& context) : service(context) {}
  const std::shared_ptr<Gate>& gate() const { return gate_; }

 private:
  void shutdown() override { gate_->close(); }
  std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

bool header_text_ok(std::string_view t) {
  for (char c : t)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// Suspends the calling task until `ready()` holds (checked under the state's lock);
// the network thread resumes it on the task's own executor.
template <class Ready>
Task<void> wait_until(std::shared_ptr<State> s, Ready ready) {
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (ready()) co_return;
    }
    // The initiation and every other non-trivial object stay out of the co_await
    // expression: GCC 12 destroys temporaries of such an expression twice.
    auto initiation = [s, &ready](auto handler) {
      using Handler = decltype(handler);
      auto h = std::make_shared<Handler>(std::move(handler));
      auto ex = asio::get_associated_executor(*h);
      // Once posted, the task may finish and its pool go away at any moment, so the
      // network thread keeps nothing that touches the pool: the work count travels
      // with the posted handler and the handler itself moves along.
      auto post = [h, ex]() mutable {
        auto work = asio::prefer(ex, asio::execution::outstanding_work.tracked);
        asio::post(ex, [h = std::move(h), work = std::move(work)]() { std::move(*h)(); });
      };
      std::unique_lock lock(s->mutex);
      if (ready()) {
        lock.unlock();
        post();
        return;
      }
      auto& pool = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
      std::shared_ptr<Waiting::Gate> gate = asio::use_service<Waiting>(pool).gate();
      std::uint64_t id = gate->add(std::move(post));
      s->waiter = [gate = std::move(gate), id] { gate->resume(id); };
    };
    auto suspended =
        asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
    co_await std::move(suspended);
  }
}

}  // namespace

Stream::Stream(std::shared_ptr<State> state) : state_(std::move(state)) {}

Stream::~Stream() {
  bool running;
  {
    std::lock_guard lock(state_->mutex);
    running = !state_->done;
  }
  if (running) Engine::instance().remove(state_);
}

Task<Result<ResponseHead>> Stream::head() {
  auto s = state_;
  auto waiting = wait_until(s, [&s] { return s->head.has_value() || s->done; });
  co_await std::move(waiting);
  std::lock_guard lock(s->mutex);
  if (s->head) co_return *s->head;
  co_return fail(s->error.value_or(send_error(s->url)));
}

Task<Result<std::optional<std::string>>> Stream::next_chunk() {
  auto s = state_;
  auto waiting = wait_until(s, [&s] { return !s->chunks.empty() || s->done; });
  co_await std::move(waiting);
  bool resume = false;
  std::optional<std::string> chunk;
  std::optional<std::string> error;
  {
    std::lock_guard lock(s->mutex);
    if (!s->chunks.empty()) {
      chunk = std::move(s->chunks.front());
      s->chunks.pop_front();
      s->buffered -= chunk->size();
      if (s->paused && s->buffered < kResumeBelow) {
        s->paused = false;
        resume = true;
      }
    } else if (s->error) {
      error = s->error;
    }
  }
  if (resume) Engine::instance().resume(s);
  if (error) co_return fail(*error);
  co_return chunk;
}

Result<std::shared_ptr<Stream>> get(Request request) {
  auto url = Url::parse(request.url);
  if (!url) return fail("builder error");
  std::string href = url->href();
  if (url->scheme() != "http" && url->scheme() != "https") return fail("builder error for url (" + href + ")");
  for (const auto& [name, value] : request.headers)
    if (name.empty() || !header_text_ok(name) || name.find(':') != std::string::npos || !header_text_ok(value))
      return fail("builder error for url (" + href + ")");
  if (!header_text_ok(request.user_agent)) return fail("builder error for url (" + href + ")");

  std::optional<std::string> extra = request.extra_ca_file;
  TimeLimits limits;
  ProxyLookup lookup;
  {
    std::lock_guard lock(g_ca_mutex);
    if (!extra) extra = g_default_ca;
    limits = request.limits.value_or(g_default_limits);
    lookup = g_proxy_lookup;
  }
  std::optional<std::string> proxy;
  if (lookup) proxy = lookup(href);

  if (auto lib = curl_library(); !lib) return fail("builder error for url (" + href + "): " + lib.error());

  auto s = std::make_shared<State>();
  s->url = href;
  s->limits = limits;
  s->https = url->scheme() == "https";
  s->easy = curl().easy_init();
  if (!s->easy) return fail("builder error for url (" + href + ")");
  CURL* e = s->easy;
  auto cleanup_fail = [&s, &href]() -> tl::unexpected<std::string> {
    curl().easy_cleanup(s->easy);
    s->easy = nullptr;
    return fail("builder error for url (" + href + ")");
  };

  bool ok = true;
  ok &= curl().easy_setopt(e, CURLOPT_URL, href.c_str()) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_MAXREDIRS, 10L) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, s->https ? "https" : "http,https") == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_PREREQFUNCTION, &on_connected) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_PREREQDATA, s.get()) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_ERRORBUFFER, s->curl_error) == CURLE_OK;
  // With a lookup, its answer alone decides; "" turns libcurl's environment rules off.
  if (lookup) ok &= curl().easy_setopt(e, CURLOPT_PROXY, proxy ? proxy->c_str() : "") == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_HEADERDATA, s.get()) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK;
  ok &= curl().easy_setopt(e, CURLOPT_WRITEDATA, s.get()) == CURLE_OK;
  if (!request.user_agent.empty()) ok &= curl().easy_setopt(e, CURLOPT_USERAGENT, request.user_agent.c_str()) == CURLE_OK;
  for (const auto& [name, value] : request.headers) {
    // curl sends a header with an empty value only in the "Name;" form.
    std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* next = curl().slist_append(s->header_list, line.c_str());
    if (!next) return cleanup_fail();
    s->header_list = next;
  }
  if (s->header_list) ok &= curl().easy_setopt(e, CURLOPT_HTTPHEADER, s->header_list) == CURLE_OK;

  // The system store stays trusted; an extra CA is added to it, never put in its place.
  // The extra CA goes as its content, which libcurl compares before it reuses a
  // connection: one made under other trust is never reused.
  std::optional<std::string> extra_pem;
  if (extra) {
    auto pem = read_file(*extra, kMaxCaFileBytes);
    if (!pem) return cleanup_fail();
    extra_pem = std::move(*pem);
  }
  char* system_ca = nullptr;
  if (curl().easy_getinfo(e, CURLINFO_CAINFO, &system_ca) != CURLE_OK) system_ca = nullptr;
  std::string bundle;
  if (curl().ssl_ctx_get_cert_store) {
    s->system_ca = system_ca ? system_ca : "";
    s->extra_ca = extra.has_value();
    ok &= curl().easy_setopt(e, CURLOPT_CAINFO, nullptr) == CURLE_OK;
    curl().easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);  // its own cache would stand in for ours (none before 7.87)
    ok &= curl().easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &on_ssl_ctx) == CURLE_OK;
    ok &= curl().easy_setopt(e, CURLOPT_SSL_CTX_DATA, s.get()) == CURLE_OK;
    if (extra_pem) bundle = std::move(*extra_pem);
  } else if (extra_pem) {
    if (system_ca) {
      if (auto pem = read_file(system_ca, kMaxCaFileBytes)) bundle = std::move(*pem);
    }
    bundle += "\n";
    bundle += *extra_pem;
  }
  if (!bundle.empty()) {
    curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
    ok &= curl().easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
  }
  if (!ok) return cleanup_fail();

  Engine::instance().add(s);
  return std::make_shared<Stream>(std::move(s));
}

Task<Result<std::pair<ResponseHead, std::string>>> fetch(Request request) {
  auto stream = get(std::move(request));
  if (!stream) co_return fail(stream.error());
  auto head = co_await (*stream)->head();
  if (!head) co_return fail(head.error());
  std::string body;
  std::optional<std::string> failure;
  for (bool more = true; more;) {
    auto chunk = co_await (*stream)->next_chunk();
    if (!chunk) {
      failure = chunk.error();
      more = false;
    } else if (!*chunk) {
      more = false;
    } else {
      body += **chunk;
      reuse_chunk(std::move(**chunk));
    }
  }
  if (failure) co_return fail(*failure);
  co_return std::make_pair(std::move(*head), std::move(body));
}

void reuse_chunk(std::string&& chunk) { SpareChunks::instance().give(std::move(chunk)); }

void set_default_extra_ca(std::optional<std::string> ca_file) {
  std::lock_guard lock(g_ca_mutex);
  g_default_ca = std::move(ca_file);
}

void set_default_time_limits(TimeLimits limits) {
  std::lock_guard lock(g_ca_mutex);
  g_default_limits = limits;
}

TimeLimits default_time_limits() {
  std::lock_guard lock(g_ca_mutex);
  return g_default_limits;
}

void set_proxy_lookup(ProxyLookup lookup) {
  std::lock_guard lock(g_ca_mutex);
  g_proxy_lookup = std::move(lookup);
}

}  // namespace shell::http
