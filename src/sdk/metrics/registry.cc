/*
 * Metric updates go to a child found by its label values and change atomics in it. Gathering runs
 * the other way: the registry asks each collector for its families, sorts them by name, and the
 * writer turns them into text. The registry's mutex guards its list of collectors and the name
 * index, which must change together, while each vector guards its own children with a separate
 * lock. Values are read while updates go on, so a gathering is not one instant's picture across
 * metrics.
 */
#include "sdk/metrics/registry.h"

#include <algorithm>
#include <cmath>

#include "core/format.h"
#include "core/panic.h"

namespace vt::metrics {

// Allocates one slot more than there are bounds, for values above the last one. The size is read
// from `bounds_`, as the parameter has been moved from; this relies on `bounds_` being declared
// before `counts_`.
Histogram::Histogram(std::vector<double> upper_bounds)
    : bounds_(std::move(upper_bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i) counts_[i].store(0, std::memory_order_relaxed);
}

// Picks the first bound not less than `v`, so a value equal to a bound counts in that bucket, as
// "le" demands. With bounds 0.1 and 0.5, 0.1 goes to slot 0 and 0.7 to the extra slot 2.
void Histogram::Observe(double v) {
  size_t i =
      static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

// Adds up the per-bucket counts: slots {1, 0, 1} give cumulative {1, 1} and a count of 2. The
// count comes from the same loads as the buckets, so it is never below the last of them even
// during updates. The sum is loaded separately and may differ by observations in progress.
void Histogram::Snapshot(std::vector<uint64_t>* cumulative, uint64_t* count, double* sum) const {
  cumulative->assign(bounds_.size(), 0);
  uint64_t acc = 0;
  for (size_t i = 0; i < bounds_.size(); ++i) {
    acc += counts_[i].load(std::memory_order_relaxed);
    (*cumulative)[i] = acc;
  }
  acc += counts_[bounds_.size()].load(std::memory_order_relaxed);
  *count = acc;
  *sum = sum_.load(std::memory_order_relaxed);
}

std::vector<double> DefBuckets() { return {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10}; }

// For example, (1, 2, 4) gives 1, 2, 4, 8. A count of zero or less gives an empty list.
std::vector<double> ExponentialBuckets(double start, double factor, int count) {
  std::vector<double> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(start);
    start *= factor;
  }
  return out;
}

// The separator depends on the output so far, so an empty leading part adds no stray '_': ("",
// "plugin", "x") gives "plugin_x".
std::string FQName(std::string_view ns, std::string_view subsystem, std::string_view name) {
  std::string out;
  for (std::string_view part : {ns, subsystem, name}) {
    if (part.empty()) continue;
    if (!out.empty()) out.push_back('_');
    out.append(part);
  }
  return out;
}

template <class M>
M& MetricVec<M>::WithLabelValues(const std::vector<std::string>& values) {
  if (values.size() != label_names_.size()) {
    PanicF("inconsistent label cardinality: expected %d label values but got %d for %s",
           label_names_.size(), values.size(), name_);
  }
  {
    // This lock must be released before the exclusive one is taken: a shared lock cannot be
    // upgraded, and holding both would deadlock.
    std::shared_lock<std::shared_mutex> l(mu_);
    auto it = children_.find(values);
    if (it != children_.end()) return *it->second;
  }
  std::unique_lock<std::shared_mutex> l(mu_);
  // Looks again, since another thread may have created the child between the two locks. A null
  // slot means it is still absent.
  auto& slot = children_[values];
  if (!slot) slot = make_();
  return *slot;
}

// Destroys the child, so references to it obtained earlier must no longer be used. Asking for the
// same values later creates a new child.
template <class M>
bool MetricVec<M>::DeleteLabelValues(const std::vector<std::string>& values) {
  std::unique_lock<std::shared_mutex> l(mu_);
  return children_.erase(values) > 0;
}

// Holds the shared lock throughout, so lookups of existing children proceed while creation and
// deletion wait. The map's order sorts the samples by label values. A vector without children
// still yields a family, with no samples.
template <class M>
void MetricVec<M>::Collect(std::vector<Family>& out) const {
  Family f{name_, help_, type_, {}};
  std::shared_lock<std::shared_mutex> l(mu_);
  for (const auto& [values, m] : children_) {
    std::vector<std::pair<std::string, std::string>> labels;
    for (size_t i = 0; i < values.size(); ++i) labels.emplace_back(label_names_[i], values[i]);
    if constexpr (std::is_same_v<M, Histogram>) {
      std::vector<uint64_t> cum;
      uint64_t count;
      double sum;
      m->Snapshot(&cum, &count, &sum);
      // Bucket samples carry the vector's labels plus "le". Two bounds make five samples per
      // child: two buckets, "+Inf", "_sum" and "_count".
      for (size_t i = 0; i < cum.size(); ++i) {
        auto with_le = labels;
        with_le.emplace_back("le", FormatFloatG(m->upper_bounds()[i]));
        f.samples.push_back({"_bucket", std::move(with_le), static_cast<double>(cum[i])});
      }
      auto with_inf = labels;
      with_inf.emplace_back("le", "+Inf");
      f.samples.push_back({"_bucket", std::move(with_inf), static_cast<double>(count)});
      f.samples.push_back({"_sum", labels, sum});
      f.samples.push_back({"_count", labels, static_cast<double>(count)});
    } else {
      f.samples.push_back({"", std::move(labels), m->Value()});
    }
  }
  out.push_back(std::move(f));
}

// The member templates are defined in this source file, so a vector of another metric type needs
// its own line here to link.
template class MetricVec<Counter>;
template class MetricVec<Gauge>;
template class MetricVec<Histogram>;

// Built once, on first use, and never destroyed, so metric references remain usable during static
// destruction. The result of registering is ignored because a new registry has no name to clash
// with.
Registry& Registry::Default() {
  static Registry* r = [] {
    auto* reg = new Registry();
    (void)reg->Register(NewProcessCollector());
    return reg;
  }();
  return *r;
}

// Checks each name before inserting the first, so a refused collector leaves nothing behind.
Error Registry::Register(std::shared_ptr<Collector> c) {
  std::lock_guard<std::mutex> l(mu_);
  for (const auto& n : c->Names()) {
    if (by_name_.count(n)) return Error::New("duplicate metrics collector registration attempted");
  }
  for (const auto& n : c->Names()) by_name_[n] = c;
  collectors_.push_back(std::move(c));
  return Error();
}

bool Registry::Unregister(const Collector* c) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = std::find_if(collectors_.begin(), collectors_.end(),
                         [&](const auto& p) { return p.get() == c; });
  if (it == collectors_.end()) return false;
  for (const auto& n : c->Names()) by_name_.erase(n);
  collectors_.erase(it);
  return true;
}

// The lock spans lookup and insertion, so two threads asking for a new name get the same vector.
// When the name exists, the other arguments are ignored: help, labels and buckets of the first
// call stay in force.
template <class V, class... A>
V& Registry::GetOrCreate(const std::string& name, A&&... args) {
  std::lock_guard<std::mutex> l(mu_);
  auto it = by_name_.find(name);
  if (it != by_name_.end()) {
    auto* v = dynamic_cast<V*>(it->second.get());
    if (!v) PanicF("metric %s registered twice with different kinds", name);
    return *v;
  }
  auto v = std::make_shared<V>(name, std::forward<A>(args)...);
  by_name_[name] = v;
  collectors_.push_back(v);
  return *v;
}

CounterVec& Registry::NewCounterVec(const std::string& name, const std::string& help,
                                    std::vector<std::string> labels) {
  return GetOrCreate<CounterVec>(name, help, std::move(labels), MetricType::kCounter,
                                 [] { return std::make_unique<Counter>(); });
}

GaugeVec& Registry::NewGaugeVec(const std::string& name, const std::string& help,
                                std::vector<std::string> labels) {
  return GetOrCreate<GaugeVec>(name, help, std::move(labels), MetricType::kGauge,
                               [] { return std::make_unique<Gauge>(); });
}

HistogramVec& Registry::NewHistogramVec(const std::string& name, const std::string& help,
                                        std::vector<std::string> labels,
                                        std::vector<double> buckets) {
  // `Observe` does a binary search, which needs ascending bounds.
  std::sort(buckets.begin(), buckets.end());
  return GetOrCreate<HistogramVec>(
      name, help, std::move(labels), MetricType::kHistogram,
      [b = std::move(buckets)] { return std::make_unique<Histogram>(b); });
}

// Copies the shared pointers and collects without the lock, so a slow collector does not hold up
// registration, and one unregistered meanwhile stays alive until the end.
std::vector<Family> Registry::Gather() const {
  std::vector<std::shared_ptr<Collector>> cs;
  {
    std::lock_guard<std::mutex> l(mu_);
    cs = collectors_;
  }
  std::vector<Family> out;
  for (const auto& c : cs) c->Collect(out);
  std::sort(out.begin(), out.end(),
            [](const Family& a, const Family& b) { return a.name < b.name; });
  return out;
}

Result<std::string> Registry::GatherText() const { return WriteText(Gather()); }

namespace {

// Quotes are escaped for label values, which stand between quotes, but left alone in help text.
void AppendEscaped(std::string& out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (quote && c == '"') {
      out += "\\\"";
    } else {
      out.push_back(c);
    }
  }
}

std::string_view TypeText(MetricType t) {
  switch (t) {
    case MetricType::kCounter:
      return "counter";
    case MetricType::kGauge:
      return "gauge";
    case MetricType::kHistogram:
      return "histogram";
    default:
      return "untyped";
  }
}

}  // namespace

std::string WriteText(const std::vector<Family>& families) {
  std::string out;
  for (const auto& f : families) {
    if (f.samples.empty()) continue;  // nothing to expose yet
    out += "# HELP " + f.name + " ";
    AppendEscaped(out, f.help, false);
    out += "\n# TYPE " + f.name + " ";
    out += TypeText(f.type);
    out += '\n';
    for (const auto& s : f.samples) {
      out += f.name;
      out += s.suffix;
      if (!s.labels.empty()) {
        out.push_back('{');
        for (size_t i = 0; i < s.labels.size(); ++i) {
          if (i) out.push_back(',');
          out += s.labels[i].first;
          out += "=\"";
          AppendEscaped(out, s.labels[i].second, true);
          out += '"';
        }
        out.push_back('}');
      }
      out.push_back(' ');
      out += FormatFloatG(s.value);
      out.push_back('\n');
    }
  }
  return out;
}

}  // namespace vt::metrics
