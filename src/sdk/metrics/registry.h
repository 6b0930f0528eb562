// A Prometheus metric registry: counters, gauges and histograms, with or
// without labels, and the text exposition format.
//
// Updates are lock-free (atomics); a labelled child is looked up under a
// shared lock and created once under an exclusive one, so callers on hot
// paths may keep the child reference returned by `WithLabelValues` (it
// stays valid for the life of its vector).
//
// Thread-safety: every operation is safe from any number of threads.
#ifndef VT_SDK_METRICS_REGISTRY_H_
#define VT_SDK_METRICS_REGISTRY_H_

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vt::metrics {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

// One exposed sample line: name suffix, label pairs, value.
struct Sample {
  std::string suffix;  // "", "_bucket", "_sum", "_count"
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// A metric family as gathered: name, help, type and its samples.
struct Family {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Sample> samples;
};

// Something that contributes families when the registry is gathered.
class Collector {
 public:
  virtual ~Collector() = default;
  // Names of the families this collector owns (checked for duplicates).
  virtual std::vector<std::string> Names() const = 0;
  virtual void Collect(std::vector<Family>& out) const = 0;
};

class Counter {
 public:
  void Inc() { Add(1); }
  // REQUIRES: v >= 0.
  void Add(double v) { v_.fetch_add(v, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Inc() { Add(1); }
  void Dec() { Add(-1); }
  void Add(double v) { v_.fetch_add(v, std::memory_order_relaxed); }
  void Sub(double v) { Add(-v); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

class Histogram {
 public:
  // REQUIRES: `upper_bounds` ascending; +Inf is implied.
  explicit Histogram(std::vector<double> upper_bounds);
  void Observe(double v);
  const std::vector<double>& upper_bounds() const { return bounds_; }
  // Cumulative counts per bound, then the total count and the sum.
  void Snapshot(std::vector<uint64_t>* cumulative, uint64_t* count, double* sum) const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // per bucket, not cumulative
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// The default buckets of Prometheus clients (seconds).
std::vector<double> DefBuckets();
// `count` buckets starting at `start`, each `factor` times the previous.
std::vector<double> ExponentialBuckets(double start, double factor, int count);

// Fully qualified metric name: the non-empty parts joined by '_'.
std::string FQName(std::string_view ns, std::string_view subsystem, std::string_view name);

// A family of metrics of one kind, one child per combination of label values.
template <class M>
class MetricVec final : public Collector {
 public:
  MetricVec(std::string name, std::string help, std::vector<std::string> label_names,
            MetricType type, std::function<std::unique_ptr<M>()> make)
      : name_(std::move(name)),
        help_(std::move(help)),
        label_names_(std::move(label_names)),
        type_(type),
        make_(std::move(make)) {}

  // The child for these label values, created on first use.
  // REQUIRES: as many values as label names (else vt::Panic).
  M& WithLabelValues(const std::vector<std::string>& values);
  // Removes a child; false when absent.
  bool DeleteLabelValues(const std::vector<std::string>& values);

  std::vector<std::string> Names() const override { return {name_}; }
  void Collect(std::vector<Family>& out) const override;
  const std::string& name() const { return name_; }

 private:
  std::string name_, help_;
  std::vector<std::string> label_names_;
  MetricType type_;
  std::function<std::unique_ptr<M>()> make_;
  mutable std::shared_mutex mu_;
  std::map<std::vector<std::string>, std::unique_ptr<M>> children_;
};

using CounterVec = MetricVec<Counter>;
using GaugeVec = MetricVec<Gauge>;
using HistogramVec = MetricVec<Histogram>;

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process-wide registry, holding the process metrics from the start.
  static Registry& Default();

  // Registers a collector; a family name registered before fails with
  // "duplicate metrics collector registration attempted".
  Error Register(std::shared_ptr<Collector> c);
  bool Unregister(const Collector* c);

  // Register-once constructors: the second call with the same name returns
  // the vector registered first (so that every module may declare its
  // metrics where it uses them). A different kind under the same name is a
  // programming error.
  CounterVec& NewCounterVec(const std::string& name, const std::string& help,
                            std::vector<std::string> labels);
  GaugeVec& NewGaugeVec(const std::string& name, const std::string& help,
                        std::vector<std::string> labels);
  HistogramVec& NewHistogramVec(const std::string& name, const std::string& help,
                                std::vector<std::string> labels, std::vector<double> buckets);
  Counter& NewCounter(const std::string& name, const std::string& help) {
    return NewCounterVec(name, help, {}).WithLabelValues({});
  }
  Gauge& NewGauge(const std::string& name, const std::string& help) {
    return NewGaugeVec(name, help, {}).WithLabelValues({});
  }

  // Every family, sorted by name, samples sorted by labels.
  std::vector<Family> Gather() const;
  // The Prometheus text exposition of Gather().
  Result<std::string> GatherText() const;

 private:
  template <class V, class... A>
  V& GetOrCreate(const std::string& name, A&&... args);

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Collector>> collectors_;
  std::map<std::string, std::shared_ptr<Collector>> by_name_;
};

// Writes families in the text exposition format (version 0.0.4).
std::string WriteText(const std::vector<Family>& families);

// A collector of the process's own metrics: CPU seconds, resident and
// virtual memory, open and maximum file descriptors, start time.
std::shared_ptr<Collector> NewProcessCollector();

}  // namespace vt::metrics

#endif  // VT_SDK_METRICS_REGISTRY_H_
