/*
 * Checks the registry through its public interface: the exact exposition text, name and label
 * conflicts, the process metrics and updates from several threads. Tests build a local `Registry`,
 * so their metric names cannot clash with each other; the process metrics test uses the
 * process-wide one, which holds that collector from the start.
 */
#include "sdk/metrics/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/panic.h"

namespace vt::metrics {
namespace {

TEST(Registry, TextExpositionOfEveryKind) {
  Registry r;
  auto& c = r.NewCounterVec(FQName("vantrel", "plugin", "request_total"),
                            "The total amount of plugin requests",
                            {"endpoint", "status", "status_source"});
  c.WithLabelValues({"queryData", "ok", "plugin"}).Inc();
  // The last value holds a quote, a backslash and a newline, the characters that label values must
  // escape.
  c.WithLabelValues({"checkHealth", "error", "down\"stream\\\n"}).Add(2);
  r.NewGauge("a_gauge", "Help with \\ and\nnewline.").Set(1e6);
  // The bounds are given out of order to show that they are sorted. 0.1 falls in the bucket of its
  // own bound, while 0.7 is above both and shows up in "+Inf" alone.
  auto& h = r.NewHistogramVec("lat_seconds", "Latency.", {"m"}, {0.5, 0.1});
  h.WithLabelValues({"x"}).Observe(0.1);
  h.WithLabelValues({"x"}).Observe(0.7);
  // With no child there is no sample, so not even the HELP line is expected.
  r.NewCounterVec("unused_total", "Never touched.", {"l"});

  EXPECT_EQ(*r.GatherText(),
            "# HELP a_gauge Help with \\\\ and\\nnewline.\n"
            "# TYPE a_gauge gauge\n"
            "a_gauge 1e+06\n"
            "# HELP lat_seconds Latency.\n"
            "# TYPE lat_seconds histogram\n"
            "lat_seconds_bucket{m=\"x\",le=\"0.1\"} 1\n"
            "lat_seconds_bucket{m=\"x\",le=\"0.5\"} 1\n"
            "lat_seconds_bucket{m=\"x\",le=\"+Inf\"} 2\n"
            "lat_seconds_sum{m=\"x\"} 0.7999999999999999\n"
            "lat_seconds_count{m=\"x\"} 2\n"
            "# HELP vantrel_plugin_request_total The total amount of plugin requests\n"
            "# TYPE vantrel_plugin_request_total counter\n"
            "vantrel_plugin_request_total{endpoint=\"checkHealth\",status=\"error\","
            "status_source=\"down\\\"stream\\\\\\n\"} 2\n"
            "vantrel_plugin_request_total{endpoint=\"queryData\",status=\"ok\","
            "status_source=\"plugin\"} 1\n");
}

TEST(Registry, RegistrationOnceAndConflicts) {
  Registry r;
  auto& a = r.NewCounterVec("x_total", "h", {"l"});
  auto& b = r.NewCounterVec("x_total", "h", {"l"});
  EXPECT_EQ(&a, &b);
  // The panic is thrown while the registry's lock is held; unwinding releases it, so the later
  // `Register` call does not block.
  EXPECT_THROW(r.NewGaugeVec("x_total", "h", {}), Panic);
  EXPECT_THROW(a.WithLabelValues({"1", "2"}), Panic);
  auto dup =
      std::make_shared<CounterVec>("x_total", "h", std::vector<std::string>{}, MetricType::kCounter,
                                   [] { return std::make_unique<Counter>(); });
  // The label list differs from the first vector's, yet the name alone decides the conflict.
  EXPECT_EQ(r.Register(dup).Message(), "duplicate metrics collector registration attempted");
}

TEST(Registry, DefaultHasProcessMetrics) {
  std::string text = *Registry::Default().GatherText();
  for (const char* name : {"process_cpu_seconds_total", "process_resident_memory_bytes",
                           "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
                           "process_start_time_seconds"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + name), std::string::npos) << name;
  }
}

TEST(Registry, ConcurrentUpdatesAreCounted) {
  Registry r;
  auto& c = r.NewCounterVec("c_total", "h", {"k"});
  auto& h = r.NewHistogramVec("h_seconds", "h", {}, DefBuckets());
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 10000; ++i) {
        // Three label values shared by four threads make first-time creation race with lookups,
        // while each thread also gathers the text.
        c.WithLabelValues({std::to_string(i % 3)}).Inc();
        h.WithLabelValues({}).Observe(t * 0.01);
      }
      (void)r.GatherText();
    });
  }
  for (auto& t : ts) t.join();
  double total = 0;
  for (const auto& f : r.Gather()) {
    if (f.name == "c_total") {
      for (const auto& s : f.samples) total += s.value;
    }
  }
  // 4 threads times 10000 increments, spread over three children. Doubles hold whole numbers of
  // this size exactly, so plain equality is right.
  EXPECT_EQ(total, 40000);
}

}  // namespace
}  // namespace vt::metrics
