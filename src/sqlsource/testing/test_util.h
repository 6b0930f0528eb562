// Test helpers for the data source framework: a driver over the scripted
// in-memory database and a log capture.
#ifndef VT_SQLSOURCE_TESTING_TEST_UTIL_H_
#define VT_SQLSOURCE_TESTING_TEST_UTIL_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.h"
#include "sdk/log/log.h"
#include "sqlsource/driver.h"
#include "sqlsource/testing/memdb.h"

namespace vt::sqlsource::testutil {

// A driver whose pools all open on one MemDB.
class MemDriver : public Driver {
 public:
  explicit MemDriver(sqltesting::MemDB::Script script) : db(std::move(script)) {}

  Result<std::shared_ptr<Connection>> Connect(const Context&,
                                              const backend::DataSourceInstanceSettings&,
                                              std::string_view args) override {
    connects++;
    {
      // Connect may run on several threads; a test that reads connect_args meanwhile must hold mu
      // as well.
      std::lock_guard<std::mutex> l(mu);
      connect_args.emplace_back(args);
    }
    // Set to 2, this makes the next two calls fail and the third open the database. Failed
    // attempts are already in connects and connect_args by then.
    if (fail_connects > 0) {
      fail_connects--;
      return Error::New("dial tcp 10.0.0.1:5439: connect: connection refused");
    }
    return db.Open();
  }
  Result<DriverSettings> Settings(const Context&,
                                  const backend::DataSourceInstanceSettings&) override {
    // Handed out without a lock, like macros, so set both before other threads use the driver.
    return settings;
  }
  std::vector<sqlutil::Converter> Converters() override { return {}; }
  sqlutil::Macros Macros() override { return macros; }

  sqltesting::MemDB db;
  DriverSettings settings;
  sqlutil::Macros macros;
  std::atomic<int> connects{0};
  std::atomic<int> fail_connects{0};
  std::mutex mu;
  std::vector<std::string> connect_args;
};

// Captures log records for the life of the object.
class LogCapture : public log::Sink {
 public:
  // Replaces the global sink and remembers the one before it. Recording ends with Uninstall(),
  // which puts that one back, so nested captures must be uninstalled in reverse order.
  static std::shared_ptr<LogCapture> Install() {
    auto c = std::make_shared<LogCapture>();
    c->previous_ = log::SetSink(c);
    return c;
  }
  void Uninstall() { log::SetSink(previous_); }
  void Write(std::string_view record) override {
    std::lock_guard<std::mutex> l(mu_);
    records_.emplace_back(record);
  }
  // Messages of records at `level` ("warn", "error", ...), in order.
  std::vector<std::string> Messages(std::string_view level) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const std::string& r : records_) {
      auto doc = JsonDocument::Parse(r);
      // Records that are not valid JSON are left out here but still show up in Records().
      if (!doc.ok()) continue;
      if (doc->root().Get("@level").StringOr() == level) {
        out.push_back(doc->root().Get("@message").StringOr());
      }
    }
    return out;
  }
  // Returns a copy, so the caller can walk it while other threads keep logging.
  std::vector<std::string> Records() {
    std::lock_guard<std::mutex> l(mu_);
    return records_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
  std::shared_ptr<log::Sink> previous_;
};

}  // namespace vt::sqlsource::testutil

#endif  // VT_SQLSOURCE_TESTING_TEST_UTIL_H_
