// The HTTP client against a bare reused libcurl handle, both talking to the
// same local server in the same run:
//   * small GETs over keep-alive, 1 and 8 threads: time per request, and
//     the connections the server saw (one per concurrent caller is right);
//   * a 64 MiB response streamed through: throughput, and how much the
//     resident memory grew while the body was read.
// Compare the Client rows with the BareCurl rows of the same run; absolute
// times drift on a shared machine.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <fstream>
#include <string>

#include "sdk/httpclient/provider.h"
#include "sdk/httpclient/testing/test_server.h"

namespace vt::httpclient {
namespace {

// 64u << 20 is 67,108,864 bytes. The same constant goes into the /big URL and is what both
// streaming loops compare their received count with, so the two rows move equal amounts.
constexpr size_t kBig = 64u << 20;

// The static initializer runs once even when eight benchmark threads arrive together. The server
// is never deleted, so no destructor runs at exit while a thread might still use it.
testing::LocalServer& Server() {
  static auto* s = new testing::LocalServer();
  return *s;
}

std::shared_ptr<Client> SharedClient() {
  // Every benchmark thread and both Client benchmarks share this one instance, so the 8-thread row
  // measures concurrent callers of a single client.
  static std::shared_ptr<Client> c = [] {
    Options o;
    o.Labels = {
        {"datasource_type", "bench"}, {"datasource_uid", "b"}, {"datasource_name", "bench"}};
    return *NewProvider()->New(std::move(o));  // the eight default middlewares
  }();
  return c;
}

// Takes the figure from the VmRSS line, which Linux gives in kB: for "VmRSS: 204800 kB", substr(6)
// drops the tag, stod skips the blanks and stops at the unit, and 204800 / 1024 gives 200. Without
// such a line the result is 0.
double ResidentMiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// libcurl treats a return value other than size * n as a write error and aborts the transfer, so
// the full count is returned even though the bytes are dropped.
size_t Discard(char*, size_t size, size_t n, void* counter) {
  *static_cast<size_t*>(counter) += size * n;
  return size * n;
}

// libcurl may call this several times for one response, so it appends; the caller clears the
// string before each request.
size_t Append(char* p, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, size * n);
  return size * n;
}

void BM_SmallGet_BareCurl(benchmark::State& state) {
  std::string url = Server().URL("/hello");
  // One handle per thread, since an easy handle must not be used by two threads at once. Keeping
  // it across iterations is what lets its connection be reused.
  CURL* h = curl_easy_init();
  std::string body;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Append);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
  // Keeps libcurl from using signals, which are process-wide and unsuitable with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Threads wait for one another at the start of the loop, so thread 0's reset comes before the
  // first timed request of any thread.
  if (state.thread_index() == 0) Server().ResetConnections();
  for (auto _ : state) {
    body.clear();
    if (curl_easy_perform(h) != CURLE_OK) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(body.data());
  }
  curl_easy_cleanup(h);
  // Counters are summed over threads by default; if all eight reported 8 connections, the row
  // would show 64.
  if (state.thread_index() == 0) {
    state.counters["server_conns"] = static_cast<double>(Server().Connections());
  }
}

void BM_SmallGet_Client(benchmark::State& state) {
  auto client = SharedClient();
  std::string url = Server().URL("/hello");
  if (state.thread_index() == 0) Server().ResetConnections();
  std::string body;
  for (auto _ : state) {
    Request req;
    req.url = url;
    auto r = client->Do(Context(), std::move(req));
    // The body is read to its end inside the timed loop, to match curl_easy_perform, which returns
    // only once the whole body has been delivered.
    if (!r.ok() || ReadAll(*r->body, &body)) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(body.data());
  }
  if (state.thread_index() == 0) {
    state.counters["server_conns"] = static_cast<double>(Server().Connections());
  }
}

// The transport alone, without the middleware chain.
void BM_SmallGet_Transport(benchmark::State& state) {
  static std::shared_ptr<RoundTripper> t = *NewProvider()->GetTransport();
  std::string url = Server().URL("/hello");
  if (state.thread_index() == 0) Server().ResetConnections();
  std::string body;
  for (auto _ : state) {
    Request req;
    req.url = url;
    auto r = t->RoundTrip(Context(), req);
    if (!r.ok() || ReadAll(*r->body, &body)) state.SkipWithError("request failed");
    benchmark::DoNotOptimize(body.data());
  }
  if (state.thread_index() == 0) {
    state.counters["server_conns"] = static_cast<double>(Server().Connections());
  }
}

void BM_Stream64MiB_BareCurl(benchmark::State& state) {
  std::string url = Server().URL("/big?n=" + std::to_string(kBig));
  CURL* h = curl_easy_init();
  size_t got = 0;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  for (auto _ : state) {
    got = 0;
    if (curl_easy_perform(h) != CURLE_OK || got != kBig) state.SkipWithError("transfer failed");
  }
  curl_easy_cleanup(h);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_Stream64MiB_Client(benchmark::State& state) {
  auto client = SharedClient();
  std::string url = Server().URL("/big?n=" + std::to_string(kBig));
  std::vector<char> buf(64 * 1024);
  double growth = 0;
  for (auto _ : state) {
    double start = ResidentMiB();
    Request req;
    req.url = url;
    auto r = client->Do(Context(), std::move(req));
    if (!r.ok()) {
      state.SkipWithError("request failed");
      break;
    }
    size_t got = 0;
    for (;;) {
      auto n = r->body->Read(buf);
      // An error and the end of the body both leave the loop here; the comparison with kBig
      // afterwards turns either into a failure if bytes are lacking.
      if (!n.ok() || *n == 0) break;
      got += *n;
      if (got == kBig / 2) growth = std::max(growth, ResidentMiB() - start);
    }
    if (got != kBig) state.SkipWithError("short body");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
  state.counters["rss_growth_MiB"] = growth;
}

// Wall time is used because much of a request is spent waiting for the server, which the calling
// thread's CPU time would leave out.
BENCHMARK(BM_SmallGet_BareCurl)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SmallGet_Client)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_SmallGet_Transport)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_Stream64MiB_BareCurl)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Stream64MiB_Client)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace vt::httpclient
