/*
 * Sends a request through libcurl and streams the answer back, with no thread of its own: the
 * transfer moves only while a caller is inside AwaitHeaders or Read, which both loop in Pump.
 * RoundTrip borrows a handle, Start configures it, AwaitHeaders waits for the final header block,
 * and the Exchange then lives on inside the response body. The libcurl callbacks write into the
 * Exchange through a raw pointer, so it must keep its address until Finish detaches the handle.
 * Finish runs at the end of the body, on an error or on close, and hands the handle back to the
 * pool.
 */
#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/error_source.h"
#include "core/format.h"
#include "core/http_status.h"
#include "core/json.h"
#include "sdk/httpclient/connection_pool.h"

// One HTTP exchange on a pooled connection, driven on the caller's thread:
// Transport::RoundTrip and the response body it hands out.
namespace vt::httpclient {
namespace {

// Bytes of a response body buffered ahead of the reader before the
// exchange pauses.
constexpr size_t kBodyHighWater = 256 * 1024;

// The first byte is kept as it is and the rest lowered, so "DELETE" becomes "Delete".
std::string MethodOp(std::string_view method) {
  // Go-like operation names in error texts: "Get", "Post".
  std::string op(method);
  for (size_t i = 1; i < op.size(); ++i) op[i] = static_cast<char>(std::tolower(op[i]));
  return op;
}

// "Get \"https://host/path\": cause", keeping the cause in the chain.
class URLErrorImpl final : public ErrorImpl {
 public:
  URLErrorImpl(std::string op, std::string url, Error cause)
      : op_(std::move(op)), url_(std::move(url)), cause_(std::move(cause)) {}
  std::string Message() const override {
    std::string q;
    AppendJsonString(q, url_, JsonEscape::kMinimal);
    return op_ + " " + q + ": " + cause_.Message();
  }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  // Passes the cause's answer through, so that a caller testing for a timeout need not unwrap the
  // error first.
  bool Timeout() const override { return cause_.impl() && cause_.impl()->Timeout(); }
  std::string_view TypeName() const override { return "*url.Error"; }

 private:
  std::string op_, url_;
  Error cause_;
};

// The URL goes through RedactURL before it is stored, so the raw one is not kept in the error.
Error URLError(std::string_view method, std::string_view url, Error cause) {
  return Error(std::make_shared<URLErrorImpl>(MethodOp(method), RedactURL(url), std::move(cause)));
}

// Wakes a handle's poll from another thread (context cancellation). The
// handle may be gone by then, hence the indirection.
struct Waker {
  // Held during the wakeup call as well as while clearing the pointer. Once Detach returns, no
  // other thread can still be inside curl_multi_wakeup for this handle, which may then be reused
  // or destroyed.
  std::mutex mu;
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard<std::mutex> l(mu);
    if (multi) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard<std::mutex> l(mu);
    multi = nullptr;
  }
};

// An absolute time limit for the whole exchange, body included. It is separate from the context's
// own deadline, and Pump checks both.
const ContextKey<Clock::time_point> kExchangeDeadlineKey{"httpclient.exchange-deadline"};

bool IsIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// The state of one exchange, shared by RoundTrip and the response body.
class Exchange {
 public:
  Exchange(std::shared_ptr<Transport::Impl> t, std::unique_ptr<Handle> h, Context ctx)
      : t_(std::move(t)),
        h_(std::move(h)),
        ctx_(std::move(ctx)),
        waker_(std::make_shared<Waker>()) {
    waker_->multi = h_->multi;
    // The callback owns a share of the Waker and never touches the Exchange, so a cancellation
    // that arrives late finds a null pointer at worst.
    cancel_reg_ = ctx_.OnCancel([w = waker_] { w->Wake(); });
  }
  ~Exchange() { Finish(false); }

  Error Start(Request& req);
  // Runs the exchange until the response headers are in.
  Result<Response> AwaitHeaders();
  Result<size_t> Read(std::span<char> buf);
  void Close() { Finish(false); }

 private:
  static size_t OnHeader(char* p, size_t size, size_t n, void* self);
  static size_t OnWrite(char* p, size_t size, size_t n, void* self);
  static size_t OnRead(char* p, size_t size, size_t n, void* self);
  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr*);

  // Drives the exchange until `ready()` or its end. Fails on cancellation
  // or an expired header deadline.
  template <class Pred>
  Error Pump(Pred ready);
  Error ResultError();
  Error ContextError() const;
  Error ParseHostPort();
  // Returns the handle to the pool (reusable only after a clean end).
  void Finish(bool reusable);

  // Keeps the pool alive while a response body is still held, even if the Transport is gone.
  std::shared_ptr<Transport::Impl> t_;
  // Null once Finish has run; Finish and Read take that as the sign that the exchange is over.
  std::unique_ptr<Handle> h_;
  Context ctx_;
  std::shared_ptr<Waker> waker_;
  Context::Registration cancel_reg_;

  std::string method_, url_, host_;
  int port_ = 0;
  bool parsed_ = false;
  // libcurl uses these lists without copying them, so they must outlive the transfer and are freed
  // only in Finish.
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  std::unique_ptr<Body> upload_;
  // A callback can return only a code to libcurl, so the real cause is parked in these two fields
  // and picked up by ResultError.
  Error upload_err_;
  Error dial_err_;
  char errbuf_[CURL_ERROR_SIZE] = {0};
  std::optional<Clock::time_point> header_deadline_;
  std::optional<Clock::time_point> exchange_deadline_;

  Response resp_;
  bool in_final_ = false;
  bool headers_done_ = false;
  // Bytes before body_off_ have already been given to the reader; the unread part is body_.size()
  // - body_off_.
  std::string body_;
  size_t body_off_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error failed_;  // sticky error after a failure
};

// Called by libcurl for one header line at a time, status lines and the closing blank line
// included. It must return the full length, as any other value makes libcurl fail the transfer.
// Each status line starts resp_ afresh, so the headers of an interim answer do not leak into the
// final one.
size_t Exchange::OnHeader(char* p, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: an interim answer or the final one.
    x->resp_ = Response();
    // For "HTTP/1.1 404 Not Found", ver is "HTTP/1.1", rest is "404 Not Found", the digits give
    // 404 and the reason starts at offset 4 of rest. An HTTP/2 line such as "HTTP/2 200" has no
    // reason, so the text comes from HTTPStatusText.
    size_t sp = line.find(' ');
    std::string_view ver = line.substr(0, sp);
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    int code = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      code = code * 10 + (rest[i] - '0');
    }
    x->resp_.status_code = code;
    x->resp_.proto = ver == "HTTP/2" ? "HTTP/2.0" : ver == "HTTP/3" ? "HTTP/3.0" : std::string(ver);
    std::string_view reason = rest.size() > 4 ? rest.substr(4) : "";
    x->resp_.status = std::to_string(code) + " " +
                      (reason.empty() ? std::string(HTTPStatusText(code)) : std::string(reason));
    // 101 counts as final because no further status line follows it. After any other 1xx the blank
    // line leaves headers_done_ false, and the wait goes on.
    x->in_final_ = code >= 200 || code == 101;
    return len;
  }
  if (line.empty()) {
    if (x->in_final_) x->headers_done_ = true;
    return len;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string_view v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    HeaderAdd(x->resp_.header, line.substr(0, colon), std::string(v));
  }
  return len;
}

size_t Exchange::OnWrite(char* p, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  size_t len = size * n;
  // The limit is tested before the append, so the buffer can pass it by one chunk: with 262143
  // unread bytes a chunk is still taken, with 262144 the transfer pauses. Read resumes it once the
  // buffer is empty.
  if (x->body_.size() - x->body_off_ >= kBodyHighWater) {
    x->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps these bytes until resumed
  }
  // Space is reclaimed only when all buffered bytes have been read, which avoids moving the unread
  // ones.
  if (x->body_off_ > 0 && x->body_off_ == x->body_.size()) {
    x->body_.clear();
    x->body_off_ = 0;
  }
  x->body_.append(p, len);
  return len;
}

// Pulls the upload from the request body as libcurl asks for it. Returning 0 tells libcurl that
// the upload has ended.
size_t Exchange::OnRead(char* p, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  if (!x->upload_) return 0;
  Result<size_t> r = x->upload_->Read(std::span<char>(p, size * n));
  if (!r.ok()) {
    x->upload_err_ = r.error();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

// Runs inside curl_multi_perform, so the dial happens on the caller's thread and under its
// context. It dials the host and port taken from the URL and ignores the address libcurl proposes,
// which for a host name is only the placeholder set in Start. The address is then overwritten with
// the one the dialer returned, since libcurl goes on to connect the socket to it.
curl_socket_t Exchange::OnOpenSocket(void* self, curlsocktype, curl_sockaddr* address) {
  auto* x = static_cast<Exchange*>(self);
  auto t = x->t_->dial(x->ctx_, x->host_, x->port_);
  if (!t.ok()) {
    x->dial_err_ = t.error();
    return CURL_SOCKET_BAD;
  }
  // libcurl's storage behind `addr` is large enough for any address.
  address->family = AF_INET;
  address->socktype = SOCK_STREAM;
  address->protocol = IPPROTO_TCP;
  address->addrlen = sizeof(sockaddr_in);
  std::memcpy(&address->addr, &t->to, sizeof(sockaddr_in));
  return t->fd;
}

// Pooled easy handles keep their options between requests, so whatever depends on the request is
// set again here. Nothing is sent yet: adding the handle to the multi only queues it, and the
// first Pump starts the transfer.
Error Exchange::Start(Request& req) {
  CURL* e = h_->easy;
  method_ = req.method.empty() ? "GET" : req.method;
  url_ = req.url;
  // The host and port are needed up front only to dial through a proxy;
  // otherwise libcurl checks the URL itself.
  if (t_->dial) VT_RETURN_IF_ERROR(ParseHostPort());
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Exchange::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Exchange::OnWrite);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, &Exchange::OnRead);
  curl_easy_setopt(e, CURLOPT_READDATA, this);

  // The exchange owns the upload from here on, and Finish closes it.
  upload_ = std::move(req.body);
  bool has_body = upload_ != nullptr && req.content_length != 0;
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, nullptr);
  // Clears the POST or HEAD mode a previous request may have left on the handle, so it must come
  // before the method is chosen below.
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  if (method_ == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (has_body || method_ == "POST" || method_ == "PUT" || method_ == "PATCH") {
    // Null POSTFIELDS makes libcurl fetch the body through OnRead. Other methods with a body use
    // the same mode under their own name: a DELETE with a body is a POST transfer whose request
    // line says DELETE. Without a body the size is 0, so a bare POST still announces an empty one.
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(has_body ? req.content_length : 0));
    if (method_ != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else if (method_ != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  // Exactly the caller's headers: libcurl's own defaults are switched off.
  bool has_accept = false, has_ct = false, has_expect = false;
  for (const auto& [name, values] : req.header) {
    // Host is added once after the loop, where req.host takes precedence over a header of that
    // name.
    if (EqualFold(name, "Host")) continue;
    if (EqualFold(name, "Accept")) has_accept = true;
    if (EqualFold(name, "Content-Type")) has_ct = true;
    if (EqualFold(name, "Expect")) has_expect = true;
    for (const auto& v : values) {
      std::string line = name;
      if (v.empty()) {
        line += ";";  // libcurl's form for a header with an empty value
      } else {
        line += ": ";
        line += v;
      }
      headers_ = curl_slist_append(headers_, line.c_str());
    }
  }
  if (!req.host.empty()) {
    headers_ = curl_slist_append(headers_, ("Host: " + req.host).c_str());
  } else if (auto h = req.HeaderValue("Host"); !h.empty()) {
    headers_ = curl_slist_append(headers_, ("Host: " + std::string(h)).c_str());
  }
  // A name with a colon and no value tells libcurl to leave that header out. For Expect this also
  // avoids waiting for a 100 Continue before an upload.
  if (!has_accept) headers_ = curl_slist_append(headers_, "Accept:");
  if (!has_ct) headers_ = curl_slist_append(headers_, "Content-Type:");
  if (!has_expect) headers_ = curl_slist_append(headers_, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers_);

  // Proxy: the dialer when there is one, else the process environment.
  if (t_->dial) {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Exchange::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    if (!IsIPLiteral(host_)) {
      // The proxy resolves the name; libcurl only needs some address.
      std::string entry = host_ + ":" + std::to_string(port_) + ":127.0.0.1";
      resolve_ = curl_slist_append(resolve_, entry.c_str());
    }
    curl_easy_setopt(e, CURLOPT_RESOLVE, resolve_);
  } else if (t_->cfg.ProxyFromEnvironment) {
    bool https = req.url.rfind("https:", 0) == 0 || req.url.rfind("HTTPS:", 0) == 0;
    const std::string& p = https ? t_->proxy_env.https : t_->proxy_env.http;
    curl_easy_setopt(e, CURLOPT_PROXY, p.c_str());
    curl_easy_setopt(e, CURLOPT_NOPROXY,
                     t_->proxy_env.no_proxy.empty() ? nullptr : t_->proxy_env.no_proxy.c_str());
  } else {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  }

  // Counted from here, so time spent waiting in Acquire is not included. Zero or a negative value
  // sets no header deadline.
  if (t_->cfg.Timeouts.Timeout > Duration::zero()) {
    header_deadline_ = Clock::now() + t_->cfg.Timeouts.Timeout;
  }
  if (const auto* d = ctx_.Value(kExchangeDeadlineKey)) exchange_deadline_ = *d;
  CURLMcode mc = curl_multi_add_handle(h_->multi, e);
  if (mc != CURLM_OK) return Errorf("http: %s", curl_multi_strerror(mc));
  return nullptr;
}

// Fills host_ and port_ from url_, once; later calls return at once after a success.
// CURLU_DEFAULT_PORT supplies the scheme's port when the URL has none, such as 443 for https. The
// brackets of an IPv6 host are removed, "[::1]" becoming "::1", because inet_pton does not accept
// them.
Error Exchange::ParseHostPort() {
  if (parsed_) return nullptr;
  CURLU* u = curl_url();
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url_.c_str(), 0);
  char* host = nullptr;
  char* port = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_HOST, &host, 0);
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
  if (host) host_ = host;
  if (port) port_ = std::atoi(port);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Errorf("parse %q: %s", RedactURL(url_), curl_url_strerror(rc));
  if (host_.size() > 2 && host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);
  parsed_ = true;
  return nullptr;
}

Error Exchange::ContextError() const {
  Error err = ctx_.Err();
  return err ? err : kCanceled;
}

// Success means either that `ready()` holds or that the transfer has ended, possibly with an error
// in result_, so callers must check done_ themselves. The condition is tested before cancellation
// and deadlines, so data already received is still delivered.
template <class Pred>
Error Exchange::Pump(Pred ready) {
  for (;;) {
    if (ready() || done_) return nullptr;
    if (ctx_.Done()) return ContextError();
    auto now = Clock::now();
    if (exchange_deadline_ && now >= *exchange_deadline_) {
      return WrapWithMessage(headers_done_
                                 ? "context deadline exceeded (Client.Timeout or context "
                                   "cancellation while reading body)"
                                 : "context deadline exceeded (Client.Timeout exceeded while "
                                   "awaiting headers)",
                             {kDeadlineExceeded});
    }
    if (!headers_done_ && header_deadline_ && now >= *header_deadline_) {
      return NetError("", "", Error::New("net/http: timeout awaiting response headers"), true);
    }
    int running = 0;
    CURLMcode mc = curl_multi_perform(h_->multi, &running);
    if (mc != CURLM_OK) return Errorf("http: %s", curl_multi_strerror(mc));
    int queued = 0;
    // The multi handle drives a single easy handle, so a DONE message can only be about this
    // transfer.
    while (CURLMsg* m = curl_multi_info_read(h_->multi, &queued)) {
      if (m->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = m->data.result;
      }
    }
    // The perform call may have just met the condition; without this test the loop could sleep in
    // the poll with data already waiting.
    if (ready() || done_) return nullptr;
    long wait_ms = -1;
    curl_multi_timeout(h_->multi, &wait_ms);
    // libcurl gives -1 when it has no timer pending. The wait is capped at one second in either
    // case, and the loop then looks at everything again.
    if (wait_ms < 0 || wait_ms > 1000) wait_ms = 1000;
    auto until = [&](Clock::time_point tp) {
      // The cast drops the fraction, so 1 is added: with 0.4 ms left the wait is 1 ms, where 0
      // would make the loop spin until the deadline.
      long ms = static_cast<long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(tp - now).count()) +
                1;
      if (ms < wait_ms) wait_ms = std::max<long>(ms, 0);
    };
    if (auto dl = ctx_.Deadline()) until(*dl);
    if (exchange_deadline_) until(*exchange_deadline_);
    if (!headers_done_ && header_deadline_) until(*header_deadline_);
    // Returns on socket activity, on a Wake from a cancelled context or after wait_ms. Which one
    // it was does not matter, as the loop checks each condition afresh.
    curl_multi_poll(h_->multi, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }
}

// Turns libcurl's result code into an error of the kind callers test for, or null for CURLE_OK.
// Errors parked by the callbacks win over libcurl's generic codes. Where the system error number
// is 0, a likely one such as ECONNREFUSED stands in.
Error Exchange::ResultError() {
  if (result_ == CURLE_OK) return nullptr;
  if (result_ == CURLE_URL_MALFORMAT || result_ == CURLE_UNSUPPORTED_PROTOCOL) {
    if (Error e = ParseHostPort()) return e;
  }
  (void)ParseHostPort();
  std::string detail = errbuf_[0] ? errbuf_ : curl_easy_strerror(result_);
  long os_errno = 0;
  curl_easy_getinfo(h_->easy, CURLINFO_OS_ERRNO, &os_errno);
  std::string addr = host_ + ":" + std::to_string(port_);
  // Puts back the brackets that ParseHostPort removed, giving "[::1]:443".
  if (host_.find(':') != std::string::npos) addr = "[" + host_ + "]:" + std::to_string(port_);
  switch (result_) {
    case CURLE_ABORTED_BY_CALLBACK:
      if (upload_err_) return upload_err_;
      break;
    case CURLE_COULDNT_CONNECT:
      if (dial_err_) return dial_err_;
      return NetError("dial tcp", addr,
                      SysError("connect", os_errno ? static_cast<int>(os_errno) : ECONNREFUSED));
    case CURLE_COULDNT_RESOLVE_HOST:
      return NetError("dial tcp", "",
                      Error(std::make_shared<DnsErrorImpl>(host_, "no such host", true)));
    case CURLE_OPERATION_TIMEDOUT:
      return NetError("dial tcp", addr, kIODeadline, true);
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return Error(
          std::make_shared<TlsCertErrorImpl>("tls: failed to verify certificate: " + detail));
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
      return Error::New("remote error: tls: " + detail);
    case CURLE_GOT_NOTHING:
      return NetError("read", addr, kEOF);
    case CURLE_PARTIAL_FILE:
      return kUnexpectedEOF;
    case CURLE_RECV_ERROR:
      return NetError("read tcp", addr,
                      SysError("read", os_errno ? static_cast<int>(os_errno) : ECONNRESET));
    case CURLE_SEND_ERROR:
      return NetError("write tcp", addr,
                      SysError("write", os_errno ? static_cast<int>(os_errno) : ECONNRESET));
    default:
      break;
  }
  return Error::New(std::string("http: ") + detail);
}

// Once the headers are in, this succeeds even if the transfer has already failed, and the failure
// comes out of a later Read. Errors from here are wrapped with method and URL, while those from
// Read are returned bare.
Result<Response> Exchange::AwaitHeaders() {
  Error err = Pump([this] { return headers_done_; });
  if (!err && !headers_done_) {
    err = done_ ? ResultError() : nullptr;
    if (!err) {
      (void)ParseHostPort();
      err = NetError("read", host_, kEOF);  // ended before any answer
    }
  }
  if (err) {
    Finish(false);
    return URLError(method_, url_, err);
  }
  Response r;
  r.status_code = resp_.status_code;
  r.status = std::move(resp_.status);
  r.proto = std::move(resp_.proto);
  r.header = std::move(resp_.header);
  curl_off_t cl = -1;
  curl_easy_getinfo(h_->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl);
  r.content_length = method_ == "HEAD" ? 0 : cl;
  if (r.content_length < 0) {
    auto v = HeaderGet(r.header, "Content-Length");
    if (!v.empty()) r.content_length = std::strtoll(std::string(v).c_str(), nullptr, 10);
    if (method_ == "HEAD" && v.empty()) r.content_length = -1;
  }
  return r;
}

// Serves buffered bytes first and drives the transfer only when there are none; 0 for a non-empty
// `buf` means the end of the body. If a connection breaks midway, the bytes already buffered are
// still delivered, and the next call finds the buffer empty with done_ set and returns the error.
// That error is kept and returned by every later call.
Result<size_t> Exchange::Read(std::span<char> buf) {
  if (failed_) return failed_;
  if (!h_ && body_off_ == body_.size()) return size_t{0};
  if (buf.empty()) return size_t{0};
  if (body_off_ == body_.size() && h_) {
    if (paused_) {
      // Cleared before resuming, because curl_easy_pause may call OnWrite right away with the
      // bytes it held back, and OnWrite may set it again.
      paused_ = false;
      curl_easy_pause(h_->easy, CURLPAUSE_CONT);
    }
    Error err = Pump([this] { return body_off_ < body_.size() || paused_; });
    if (!err && body_off_ == body_.size() && done_) err = ResultError();
    if (err) {
      failed_ = err;
      Finish(false);
      return err;
    }
  }
  size_t n = std::min(buf.size(), body_.size() - body_off_);
  std::memcpy(buf.data(), body_.data() + body_off_, n);
  body_off_ += n;
  if (n == 0 && done_) {
    Finish(true);
  } else if (body_off_ == body_.size() && done_ && result_ == CURLE_OK) {
    Finish(true);  // give the connection back as soon as the body is in
  }
  return n;
}

// Does its work once; later calls see a null h_ and return. Cancellation is unhooked first, so
// that a late wakeup cannot reach a handle already lent to another exchange. The handle leaves the
// multi before the upload is closed, so OnRead can no longer run, and the option pointers are
// cleared before the lists they refer to are freed.
void Exchange::Finish(bool reusable) {
  if (!h_) return;
  cancel_reg_.Reset();
  waker_->Detach();
  // A body closed early leaves done_ false, so its connection is not offered for reuse: the rest
  // of the old answer could still be arriving on it.
  reusable = reusable && done_ && result_ == CURLE_OK;
  curl_multi_remove_handle(h_->multi, h_->easy);
  curl_easy_setopt(h_->easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(h_->easy, CURLOPT_RESOLVE, nullptr);
  curl_easy_setopt(h_->easy, CURLOPT_ERRORBUFFER, nullptr);
  if (headers_) curl_slist_free_all(headers_);
  if (resolve_) curl_slist_free_all(resolve_);
  headers_ = resolve_ = nullptr;
  if (upload_) {
    upload_->Close();
    upload_.reset();
  }
  t_->Release(std::move(h_), reusable);
}

class ExchangeBody final : public Body {
 public:
  explicit ExchangeBody(std::unique_ptr<Exchange> x) : x_(std::move(x)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (!x_) return Error::New("http: read on closed response body");
    return x_->Read(buf);
  }
  // Destroying the Exchange runs Finish, so dropping the body without calling Close returns the
  // handle as well.
  void Close() override { x_.reset(); }

 private:
  std::unique_ptr<Exchange> x_;
};

}  // namespace

Context WithExchangeDeadline(const Context& ctx, Clock::time_point deadline) {
  // The earlier deadline wins: with one 5 seconds away, asking for 10 seconds returns the context
  // unchanged. Nested callers can only shorten the limit.
  if (const auto* d = ctx.Value(kExchangeDeadlineKey); d && *d <= deadline) return ctx;
  return ctx.WithValue(kExchangeDeadlineKey, deadline);
}

Result<Response> Transport::RoundTrip(const Context& ctx, Request& req) {
  if (ctx.Done()) {
    Error err = ctx.Err();
    if (req.body) req.body->Close();
    return URLError(req.method, req.url, err ? err : kCanceled);
  }
  // The origin keys the pool: scheme, host and port as written.
  std::string origin;
  {
    size_t p = req.url.find("://");
    size_t end = p == std::string::npos ? std::string::npos : req.url.find_first_of("/?#", p + 3);
    origin = req.url.substr(0, end);
    for (char& c : origin) c = static_cast<char>(std::tolower(c));
  }
  auto h = impl_->Acquire(ctx, origin);
  if (!h.ok()) {
    // No exchange exists yet to close the upload, so it is done here.
    if (req.body) req.body->Close();
    return URLError(req.method, req.url, h.error());
  }
  // On the heap because libcurl keeps pointers to the Exchange; moving the unique_ptr into the
  // body below does not change its address.
  auto x = std::make_unique<Exchange>(impl_, std::move(*h), ctx);
  if (Error err = x->Start(req)) return URLError(req.method, req.url, err);
  VT_ASSIGN_OR_RETURN(Response resp, x->AwaitHeaders());
  resp.body = std::make_unique<ExchangeBody>(std::move(x));
  return resp;
}

}  // namespace vt::httpclient
