/*
 * Runs HTTP requests on one worker thread per client, using a libcurl multi handle so that many
 * transfers share the thread and its connections. HttpClient::send queues a Job, wakes the worker
 * and awaits a oneshot reply; the worker prepares the transfer, drives it and sends the reply from
 * finish. The mutex guards the queue and the stop flag, while the running transfers belong to the
 * worker alone. Destroying the client stops and joins the worker before the multi handle is freed,
 * and requests still open then end without a reply. Helpers for certificate pins, header values
 * and status texts stand beside the client.
 */
#include "tamba-core/service/http/http.hpp"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "tamba-core/net/proxy/proxy.hpp"
#include "tamba-crypto/encoding.hpp"
#include "tamba-crypto/secret.hpp"

namespace tamba::core::http {
namespace {

using Reply = tamba::Result<HttpResponse>;

// One request with everything its transfer needs. Curl holds raw pointers to the job, its error
// buffer and its request body, so a Job lives behind a unique_ptr and must not move in memory
// until its transfer is over.
struct Job {
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  curl_slist* proxy_headers = nullptr;
  HttpRequest request;
  std::string response;
  bool too_large = false;
  char error[CURL_ERROR_SIZE] = {};
  rt::OneshotSender<Reply> reply;

  // The easy handle goes first because it still refers to both lists. It must already be off the
  // multi handle. Freeing a null list does nothing.
  ~Job() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
    curl_slist_free_all(proxy_headers);
  }
};

// With a limit of 10, 8 bytes stored and 5 arriving, 2 are kept and too_large is set; a body of
// exactly 10 passes. The stored size never exceeds the limit, so the subtraction can't wrap.
// Returning fewer bytes than given makes curl fail the transfer, which finish recognises by the
// flag.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* job = static_cast<Job*>(user);
  const std::size_t len = size * n;
  if (auto limit = job->request.max_body; limit && job->response.size() + len > *limit) {
    // Keep nothing past the limit in memory; curl ends the transfer.
    job->response.append(data, *limit - job->response.size());
    job->too_large = true;
    return 0;
  }
  job->response.append(data, len);
  return len;
}

using Pin = std::array<std::uint8_t, 32>;

// Replaces the chain check of a pinned connection: the leaf's digest must be
// the pin. OpenSSL still checks the handshake signature against its key.
int pinned_verify(X509_STORE_CTX* store, void* arg) {
  // A missing certificate, a failed digest and a mismatch all end in the same rejection below.
  const auto& want = *static_cast<const Pin*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  Pin got{};
  unsigned int len = 0;
  if (leaf != nullptr && X509_digest(leaf, EVP_sha256(), got.data(), &len) == 1 &&
      len == got.size() && crypto::ct_equal(got, want)) {
    // OpenSSL takes the connection's verify result from this error field, so it is set to match
    // the return value on both paths.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

// Curl calls this while setting up the TLS context, before the handshake. The pin pointer is
// passed on to pinned_verify, so it must stay valid for as long as connections are made.
CURLcode pin_context(CURL*, void* ctx, void* pin) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ctx), pinned_verify, pin);
  return CURLE_OK;
}

// Several clients may be created at the same time, and call_once makes the later ones wait until
// the first initialisation is done.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Surrounding whitespace is dropped, and what remains must decode from hex to exactly 32 bytes,
// that is 64 digits. The casts matter because isspace is undefined for negative char values.
tamba::Result<std::array<std::uint8_t, 32>> certificate_pin_parse(std::string_view text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
    text.remove_suffix(1);
  auto bytes = crypto::hex_decode(text);
  if (!bytes || bytes->size() != 32) return tamba::Error("bad certificate fingerprint");
  Pin pin{};
  std::copy(bytes->begin(), bytes->end(), pin.begin());
  return pin;
}

// State shared between the client and its worker. The options are set before the thread starts and
// only read afterwards, so they need no lock.
struct HttpClient::Engine {
  HttpOptions options;
  CURLM* multi = nullptr;
  std::mutex mu;
  std::deque<std::unique_ptr<Job>> queued;
  bool stop = false;
  // Written by the worker and read by callers of connections_opened, hence atomic.
  std::atomic<std::uint64_t> connections{0};
  std::thread thread;

  // Runs on the worker. Curl copies string options such as the URL, but not the body, the header
  // lists or the blob's bytes; those have to stay in the job or in options.
  void prepare(Job& job) {
    CURL* e = curl_easy_init();
    if (e == nullptr) std::abort();
    job.easy = e;
    const auto& r = job.request;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    // Changes only the method word that is sent; whether a body goes with it depends on the
    // POSTFIELDS option below.
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    if (r.method == "GET") curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    if (r.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, r.body->data());
      // The explicit size lets a body with zero bytes inside go out whole, where curl would
      // otherwise stop at the first one.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
    }
    for (const auto& h : options.default_headers)
      job.headers = curl_slist_append(job.headers, h.c_str());
    for (const auto& h : r.headers) job.headers = curl_slist_append(job.headers, h.c_str());
    // No "Expect: 100-continue" round trip for small JSON bodies.
    job.headers = curl_slist_append(job.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, job.headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &job);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, job.error);
    // The request's own timeout wins over the client's. It covers the whole transfer, and curl
    // takes 0 as no limit.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(r.timeout.value_or(options.timeout).count()));
    // Signals act on the whole process, so curl must not use them for timeouts in a program with
    // several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is returned to the caller as an ordinary response, for example with status 302.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    if (options.trusted_roots_pem) {
      // The blob struct may be local because curl copies it; the PEM bytes it points to are not
      // copied and stay in options.
      curl_blob blob{options.trusted_roots_pem->data(), options.trusted_roots_pem->size(),
                     CURL_BLOB_NOCOPY};
      curl_easy_setopt(e, CURLOPT_CAINFO_BLOB, &blob);
    }
    if (options.pinned_certificate) {
      curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, pin_context);
      curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &*options.pinned_certificate);
      // The pin names the certificate; the name in it does not matter.
      curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 0L);
      // Every new connection shows its certificate: no resumed sessions.
      curl_easy_setopt(e, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }
    // The proxy is chosen here, from the process environment, never by
    // curl's own reading of it.
    if (auto proxy = core::proxy::select_proxy(r.url)) {
      std::string url = "http://" + proxy->address;
      curl_easy_setopt(e, CURLOPT_PROXY, url.c_str());
      if (proxy->authorization) {
        std::string line = "Proxy-Authorization: " + *proxy->authorization;
        // The list keeps its own copy of the text, so the local string may go.
        job.proxy_headers = curl_slist_append(job.proxy_headers, line.c_str());
        curl_easy_setopt(e, CURLOPT_PROXYHEADER, job.proxy_headers);
        // Keeps the two header lists apart: the request's headers are not sent to the proxy in a
        // CONNECT, and the proxy's authorization does not go through the tunnel to the server.
        curl_easy_setopt(e, CURLOPT_HEADEROPT, CURLHEADER_SEPARATE);
      }
    } else {
      // An empty string turns proxies off outright; leaving the option unset would let curl
      // consult the environment.
      curl_easy_setopt(e, CURLOPT_PROXY, "");
    }
    curl_easy_setopt(e, CURLOPT_PRIVATE, &job);
  }

  // The code arrives by value because removing the handle invalidates the message it came from.
  // The removal must also come before the Job is destroyed, as its destructor cleans up the
  // handle.
  void finish(CURL* easy, CURLcode code, std::vector<std::unique_ptr<Job>>& running) {
    curl_multi_remove_handle(multi, easy);
    auto it = std::find_if(running.begin(), running.end(),
                           [&](const auto& j) { return j->easy == easy; });
    if (it == running.end()) return;
    std::unique_ptr<Job> job = std::move(*it);
    running.erase(it);
    long made = 0;
    // Counts the new connections this transfer needed: 0 when it reused an open one.
    curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &made);
    connections += static_cast<std::uint64_t>(made);
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    // Tested before the code, because on_body's stop shows up as a write error. The caller gets
    // the shortened body with its flag set, not a failure.
    if (job->too_large) {
      job->reply.send(
          Reply(HttpResponse{static_cast<std::uint16_t>(status), std::move(job->response), true}));
      return;
    }
    if (code != CURLE_OK) {
      // The buffer holds curl's detailed text but may be empty, in which case the general text for
      // the code is used.
      std::string text = job->error[0] != '\0' ? job->error : curl_easy_strerror(code);
      job->reply.send(Reply(tamba::Error(std::move(text))));
      return;
    }
    job->reply.send(
        Reply(HttpResponse{static_cast<std::uint16_t>(status), std::move(job->response)}));
  }

  // Each round takes in the queued jobs, moves the transfers forward, answers those that are done
  // and then sleeps until there is something to do.
  void run() {
    std::vector<std::unique_ptr<Job>> running;
    for (;;) {
      {
        std::lock_guard lk(mu);
        // Jobs still queued were never prepared; they are destroyed with the engine, which closes
        // their reply senders.
        if (stop) break;
        while (!queued.empty()) {
          auto job = std::move(queued.front());
          queued.pop_front();
          prepare(*job);
          curl_multi_add_handle(multi, job->easy);
          running.push_back(std::move(job));
        }
      }
      int active = 0;
      curl_multi_perform(multi, &active);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left))
        if (msg->msg == CURLMSG_DONE) finish(msg->easy_handle, msg->data.result, running);
      // Returns on socket activity, on a wakeup or after a second. A wakeup sent while the worker
      // is busy is remembered and ends the next poll at once, so a job queued just before this
      // line is not delayed.
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Handles must leave the multi handle before clear destroys the jobs and cleans them up.
    for (auto& job : running) curl_multi_remove_handle(multi, job->easy);
    running.clear();  // the reply senders close: waiters see no reply
  }
};

// The thread starts last, once options and multi are in place. It holds only a raw engine pointer,
// which stays valid because the destructor joins it.
std::shared_ptr<HttpClient> HttpClient::create(HttpOptions options) {
  global_init();
  auto engine = std::make_shared<Engine>();
  engine->options = std::move(options);
  engine->multi = curl_multi_init();
  if (engine->multi == nullptr) {
    std::fputs("http client\n", stderr);
    std::abort();
  }
  engine->thread = std::thread([e = engine.get()] { e->run(); });
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

// The wakeup cuts short a poll that could last a second, and the multi handle may be freed only
// after the join. This must not run on the worker itself, since a thread can't join itself.
HttpClient::~HttpClient() {
  {
    std::lock_guard lk(engine_->mu);
    engine_->stop = true;
  }
  curl_multi_wakeup(engine_->multi);
  engine_->thread.join();
  curl_multi_cleanup(engine_->multi);
}

// An HTTP status such as 404 or 500 is still a successful result; errors mean that the transfer
// failed or the client went away first. After the wait, no member of the client is touched.
rt::Task<tamba::Result<HttpResponse>> HttpClient::send(HttpRequest request) {
  auto [tx, rx] = rt::oneshot<Reply>();
  auto job = std::make_unique<Job>();
  job->request = std::move(request);
  job->reply = std::move(tx);
  {
    std::lock_guard lk(engine_->mu);
    engine_->queued.push_back(std::move(job));
  }
  curl_multi_wakeup(engine_->multi);
  auto reply = co_await rx.recv();
  // The sender was destroyed without an answer, as happens when the worker stops.
  if (!reply) co_return tamba::Error("the request was dropped");
  co_return std::move(*reply);
}

std::uint64_t HttpClient::connections_opened() const { return engine_->connections.load(); }

// Refuses control characters, including the CR and LF that would start a new header line, but
// allows tab, bytes from 0x80 up and an empty value. Without the unsigned cast, those high bytes
// could be negative and would be refused.
bool valid_header_value(std::string_view value) {
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

// 404 gives "404 Not Found"; a code outside the table, such as 299, gives just "299".
std::string http_status_text(std::uint16_t status) {
  static constexpr std::pair<std::uint16_t, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  std::string out = std::to_string(status);
  for (const auto& [code, phrase] : kPhrases)
    if (code == status) return out + " " + std::string(phrase);
  return out;
}

}  // namespace tamba::core::http
