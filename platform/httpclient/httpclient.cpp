#include "platform/httpclient/httpclient.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/fiber/fiber.hpp"

namespace platform::httpclient {

namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  size_t max;
  bool tooLarge = false;
  size_t seen = 0;  // bytes received, the chunk that overflowed included
};

// Keeps the first `max` bytes; past them, aborts the transfer (its connection
// is closed, not reused).
size_t Collect(char* data, size_t size, size_t n, void* out) {
  auto* sink = static_cast<Sink*>(out);
  sink->seen += size * n;
  if (sink->body->size() + size * n > sink->max) {
    sink->body->append(data, sink->max - sink->body->size());
    sink->tooLarge = true;
    return 0;
  }
  sink->body->append(data, size * n);
  return size * n;
}

// The header fields of the last response (a redirect's are dropped when the
// next status line arrives).
size_t CollectHeader(char* data, size_t size, size_t n, void* out) {
  auto* headers = static_cast<Headers*>(out);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    headers->clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) {
      value.remove_suffix(1);
    }
    headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return size * n;
}

// The sockets a transfer waits on and its next time-out, as libcurl reports
// them (its multi-socket interface); the wait itself is fiber::Wait.
// libcurl's timer is one-shot: once it has fired it is gone until libcurl
// sets another.
struct Watch {
  std::vector<fiber::FdWait> fds;
  std::optional<fiber::Clock::time_point> expiry;  // none: no timer

  static int OnSocket(CURL*, curl_socket_t s, int what, void* self, void*) {
    if (!self) return 0;  // a handle kept for the next transfer
    auto& fds = static_cast<Watch*>(self)->fds;
    std::erase_if(fds, [s](const fiber::FdWait& f) { return f.fd == s; });
    if (what != CURL_POLL_REMOVE) {
      int events = (what & CURL_POLL_IN ? fiber::kRead : 0) | (what & CURL_POLL_OUT ? fiber::kWrite : 0);
      fds.push_back({.fd = s, .events = events});
    }
    return 0;
  }
  static int OnTimer(CURLM*, long ms, void* self) {
    if (!self) return 0;
    auto& expiry = static_cast<Watch*>(self)->expiry;
    if (ms < 0) {
      expiry.reset();
    } else {
      expiry = fiber::Clock::now() + std::chrono::milliseconds(ms);
    }
    return 0;
  }
};

}  // namespace

// The share handle holds the connection pool, DNS cache and TLS sessions; its
// locks make it safe for transfers on many threads. It is made at the first
// transfer: libcurl's global set-up loads the TLS library, which a client
// that never sends anything should not pay for in memory.
//
// Finished transfers leave their easy and multi handles here for the next
// one: making a multi handle opens a wake-up socket pair, and an easy handle
// keeps its buffers.
struct Client::Shared {
  struct Handles {
    CURL* easy;
    CURLM* multi;
  };

  std::once_flag ready;
  CURLSH* share = nullptr;
  std::mutex locks[CURL_LOCK_DATA_LAST];
  std::mutex idleMu;
  std::vector<Handles> idle;

  ~Shared() {
    for (auto& h : idle) {
      curl_easy_cleanup(h.easy);
      curl_multi_cleanup(h.multi);
    }
    if (share) curl_share_cleanup(share);
  }

  CURLSH* Share() {
    std::call_once(ready, [this] {
      GlobalInit();
      share = curl_share_init();
      curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Lock);
      curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Unlock);
      curl_share_setopt(share, CURLSHOPT_USERDATA, this);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    });
    return share;
  }

  // Handles with every option at its default; nullptr members on failure.
  Handles Take() {
    Share();
    {
      std::lock_guard lock(idleMu);
      if (!idle.empty()) {
        Handles h = idle.back();
        idle.pop_back();
        curl_easy_reset(h.easy);
        return h;
      }
    }
    return {curl_easy_init(), curl_multi_init()};
  }

  void Give(Handles h) {
    std::lock_guard lock(idleMu);
    if (idle.size() < kMaxIdleHandles) {
      idle.push_back(h);
      return;
    }
    curl_easy_cleanup(h.easy);
    curl_multi_cleanup(h.multi);
  }

  static constexpr size_t kMaxIdleHandles = 16;

  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[data].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) { static_cast<Shared*>(self)->locks[data].unlock(); }
};

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](unsigned char a, unsigned char b) {
          return std::tolower(a) == std::tolower(b);
        })) {
      return v;
    }
  }
  return "";
}

Client::Client(Options options) : options_(std::move(options)), shared_(std::make_unique<Shared>()) {}
Client::~Client() = default;

errors::Error Client::CheckURL(const std::string& url) {
  // The URL parser keeps no global state: no set-up needed.
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME);
  curl_url_cleanup(u);
  if (rc == CURLUE_OK) return {};
  return errors::New("parse \"" + url + "\": " + curl_url_strerror(rc));
}

std::string Client::Redacted(const std::string& url) {
  size_t scheme = url.find("://");
  size_t start = scheme == std::string::npos ? 0 : scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  size_t at = url.rfind('@', end);
  if (at == std::string::npos || at < start) return url;
  size_t colon = url.find(':', start);
  if (colon == std::string::npos || colon > at) return url;
  return url.substr(0, colon + 1) + "xxxxx" + url.substr(at);
}

std::expected<Response, errors::Error> Client::Get(const context::Context& ctx, const std::string& url,
                                                   const Headers& headers) const {
  return Do(ctx, "GET", url, headers, "");
}

std::expected<Response, errors::Error> Client::Do(const context::Context& ctx, const std::string& method,
                                                  const std::string& url, const Headers& headers,
                                                  const std::string& body) const {
  std::string verb = method;
  if (!verb.empty()) verb[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(verb[0])));
  for (size_t i = 1; i < verb.size(); ++i)
    verb[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(verb[i])));
  const std::string shown = verb + " \"" + Redacted(url) + "\": ";
  auto fail = [&](const std::string& reason) { return errors::New(shown + reason); };
  if (auto err = ctx.Err()) return std::unexpected(errors::WithCause(shown + err.Message(), err));

  auto [easy, multi] = shared_->Take();
  if (!easy || !multi) {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
    return std::unexpected(fail("cannot create a transfer"));
  }
  curl_slist* list = nullptr;
  for (const auto& [k, v] : headers) list = curl_slist_append(list, (k + ": " + v).c_str());

  Response resp;
  Sink sink{&resp.body, options_.maxBodyBytes};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    if (method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(easy, CURLOPT_SHARE, shared_->share);  // made by Take
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count() / 1'000'000));
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options_.maxRedirects > 0 ? 1L : 0L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, static_cast<long>(options_.maxRedirects));
  curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // An explicit empty proxy also switches off the environment's proxy variables.
  curl_easy_setopt(easy, CURLOPT_PROXY, options_.proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CollectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &resp.headers);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, "quotarium/1.0");
  Watch watch;
  curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, &Watch::OnSocket);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, &watch);
  curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, &Watch::OnTimer);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, &watch);
  curl_multi_add_handle(multi, easy);

  std::atomic<bool> cancelled{false};
  fiber::Waker waker;
  auto reg = ctx.OnDone([&] {
    cancelled = true;
    waker.Wake();
  });

  CURLcode result = CURLE_OK;
  bool done = false;
  int running = 0;
  auto timeUp = [&] {
    watch.expiry.reset();
    return curl_multi_socket_action(multi, CURL_SOCKET_TIMEOUT, 0, &running);
  };
  CURLMcode mc = timeUp();
  while (!cancelled) {
    if (mc != CURLM_OK) {
      result = CURLE_FAILED_INIT;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
      done = true;
      break;
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        done = true;
      }
    }
    if (done) break;
    // Without a timer, look again within a second all the same.
    auto deadline = watch.expiry.value_or(fiber::Clock::now() + std::chrono::seconds(1));
    std::vector<fiber::FdWait> fds = watch.fds;  // the callbacks below change the list
    fiber::Wait(fds, deadline, &waker);
    for (const auto& fd : fds) {
      if (!fd.ready || mc != CURLM_OK) continue;
      int mask = (fd.ready & fiber::kRead ? CURL_CSELECT_IN : 0) | (fd.ready & fiber::kWrite ? CURL_CSELECT_OUT : 0);
      mc = curl_multi_socket_action(multi, fd.fd, mask, &running);
    }
    // The timer as it stands now (the actions above may have set a new one),
    // or, without one, the second's look.
    if (mc == CURLM_OK && fiber::Clock::now() >= watch.expiry.value_or(deadline)) mc = timeUp();
  }
  reg.Reset();

  long status = 0;
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t length = -1;
  curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  curl_multi_remove_handle(multi, easy);
  curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, nullptr);
  curl_multi_setopt(multi, CURLMOPT_TIMERDATA, nullptr);
  // Options still point at this call's header list, sink and error buffer;
  // the next Take resets them before any use.
  shared_->Give({easy, multi});
  curl_slist_free_all(list);

  if (!done) {
    errors::Error err = ctx.Err();
    return std::unexpected(errors::WithCause(shown + err.Message(), err));
  }
  if (sink.tooLarge) {
    // The answer is whole up to the bound; the caller decides what a cut body means.
    resp.status = static_cast<int>(status);
    resp.truncated = true;
    resp.size = length > 0 ? static_cast<size_t>(length) : sink.seen;
    return resp;
  }
  if (result != CURLE_OK) {
    std::string reason = errbuf[0] ? errbuf : curl_easy_strerror(result);
    if (status > 0 &&
        (result == CURLE_PARTIAL_FILE || result == CURLE_RECV_ERROR || result == CURLE_OPERATION_TIMEDOUT)) {
      return std::unexpected(errors::Of(BodyError{errors::New(reason)}));
    }
    return std::unexpected(fail(reason));
  }
  resp.status = static_cast<int>(status);
  resp.size = resp.body.size();
  return resp;
}

}  // namespace platform::httpclient
