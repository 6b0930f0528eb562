// A span exporter for tests: keeps every exported span in memory.
#ifndef VT_SDK_TRACING_TESTING_MEMORY_EXPORTER_H_
#define VT_SDK_TRACING_TESTING_MEMORY_EXPORTER_H_

#include <mutex>
#include <vector>

#include "sdk/tracing/tracer.h"

namespace vt::tracing {

class MemoryExporter : public SpanExporter {
 public:
  Error Export(const std::vector<Attribute>& resource, std::vector<SpanData> spans) override {
    std::lock_guard<std::mutex> l(mu);
    this->resource = resource;
    for (auto& s : spans) this->spans.push_back(std::move(s));
    return Error();
  }
  Error Shutdown(const Context&) override { return Error(); }

  std::mutex mu;
  std::vector<Attribute> resource;  // of the last export
  std::vector<SpanData> spans;
};

}  // namespace vt::tracing

#endif  // VT_SDK_TRACING_TESTING_MEMORY_EXPORTER_H_
