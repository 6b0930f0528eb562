#include "sqlsource/fanout.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include "core/error_source.h"
#include "core/format.h"
#include "core/time.h"
#include "sdk/log/log.h"

namespace vt::sqlsource {
namespace {

// The query's interval as the panic log writes it: duration text ("250ms",
// "1m30s"). The interval arrives in milliseconds; one beyond the +-292
// years that int64 nanoseconds hold gets the same hours, minutes and
// seconds form, built from the milliseconds instead of overflowing.
std::string IntervalText(std::chrono::milliseconds interval) {
  constexpr int64_t kMaxMillis = INT64_MAX / 1'000'000;
  const int64_t ms = interval.count();
  if (ms >= -kMaxMillis && ms <= kMaxMillis) return FormatDuration(interval);
  const uint64_t abs = ms < 0 ? 0 - static_cast<uint64_t>(ms) : static_cast<uint64_t>(ms);
  const uint64_t secs = abs / 1000, frac = abs % 1000;
  std::string out =
      Sprintf("%s%dh%dm%d", ms < 0 ? "-" : "", secs / 3600, secs / 60 % 60, secs % 60);
  if (frac != 0) {
    std::string digits = Sprintf("%03d", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

void RunOne(const Context& ctx, const backend::DataQuery& q, Response& response,
            const std::function<backend::DataResponse(const backend::DataQuery&)>& fn) {
  auto fault = [&](const std::string& what) {
    const log::Logger logger = log::Default().FromContext(ctx);
    std::string msg = Sprintf("SQL datasource query execution panic: %v", what);
    logger.Error(msg, {"panic", what, "refID", q.RefID, "queryType", q.QueryType, "maxDataPoints",
                       q.MaxDataPoints, "interval", IntervalText(q.Interval)});
    logger.Debug("Panic stack trace", {"stack", what});
    backend::DataResponse dr;
    dr.Error = PluginError(Error::New(msg));
    dr.ErrorSource = std::string(kSourcePlugin);
    response.Set(q.RefID, std::move(dr));
  };
  try {
    response.Set(q.RefID, fn(q));
  } catch (const std::exception& e) {
    fault(e.what());
  } catch (...) {
    fault("unknown exception");
  }
}

}  // namespace

void RunPerQuery(const Context& ctx, const std::vector<backend::DataQuery>& queries,
                 Response& response,
                 const std::function<backend::DataResponse(const backend::DataQuery&)>& fn,
                 size_t max_concurrent) {
  const size_t n = queries.size();
  if (n == 0) return;
  const size_t workers = std::min(n, std::max<size_t>(max_concurrent, 1));
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) {
      RunOne(ctx, queries[i], response, fn);
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(workers - 1);
  for (size_t w = 1; w < workers; ++w) {
    try {
      threads.emplace_back(drain);
    } catch (const std::system_error&) {
      break;  // no thread left: the workers started so far take the rest
    }
  }
  drain();  // the calling thread is a worker too
  for (std::thread& t : threads) t.join();
}

}  // namespace vt::sqlsource
