#include "sqlsource/flights.h"

#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "core/error_source.h"
#include "core/format.h"

namespace vt::sqlsource {

struct QueryFlights::Flight {
  Mutex mu;
  CondVar cv;
  bool done VT_GUARDED_BY(mu) = false;
  int callers VT_GUARDED_BY(mu) = 1;  // waiting, not detached
  Outcome outcome VT_GUARDED_BY(mu);
  CancelFunc cancel;  // set before the execution starts; never changed
};

std::string FlightKey(std::initializer_list<std::string_view> parts) {
  std::string key;
  for (std::string_view p : parts) {
    key += std::to_string(p.size());
    key += ':';
    key += p;
  }
  return key;
}

size_t QueryFlights::InFlight() const {
  MutexLock l(table_->mu);
  return table_->flights.size();
}

int QueryFlights::Callers(const std::string& key) const {
  MutexLock l(table_->mu);
  auto it = table_->flights.find(key);
  if (it == table_->flights.end()) return 0;
  MutexLock fl(it->second->mu);
  return it->second->callers;
}

int QueryFlights::Callers() const {
  MutexLock l(table_->mu);
  int n = 0;
  for (const auto& [key, f] : table_->flights) {
    MutexLock fl(f->mu);
    n += f->callers;
  }
  return n;
}

void QueryFlights::Finish(Table& table, const std::string& key, const std::shared_ptr<Flight>& f,
                          Outcome out) {
  {
    MutexLock l(table.mu);
    auto it = table.flights.find(key);
    if (it != table.flights.end() && it->second == f) table.flights.erase(it);
  }
  MutexLock l(f->mu);
  f->outcome = std::move(out);
  f->done = true;
  f->cv.NotifyAll();
}

QueryFlights::Outcome QueryFlights::Do(const Context& ctx, const std::string& key, Execution run,
                                       bool* joined) {
  std::shared_ptr<Flight> f;
  bool leader = false;
  {
    Table& table = *table_;
    MutexLock l(table.mu);
    auto it = table.flights.find(key);
    if (it != table.flights.end()) {
      MutexLock fl(it->second->mu);
      // An abandoned execution (every caller gone) is being cancelled: it
      // must not be joined.
      if (!it->second->done && it->second->callers > 0) {
        ++it->second->callers;
        f = it->second;
      }
    }
    if (!f) {
      f = std::make_shared<Flight>();
      leader = true;
      auto [fctx, cancel] = Context::WithCancel(Context::WithoutCancel(ctx));
      f->cancel = cancel;
      table.flights[key] = f;
      auto execute = [table = table_, f, key, run = std::move(run), fctx = fctx]() mutable {
        Outcome out;
        {
          // What the execution holds (connections, the instance) is released
          // before its callers are woken.
          Execution local = std::move(run);
          try {
            out = local(fctx);
          } catch (const std::exception& e) {
            out.err = PluginError(Errorf("query execution panic: %s", e.what()));
          } catch (...) {
            out.err = PluginError(Error::New("query execution panic: unknown exception"));
          }
        }
        Finish(*table, key, f, std::move(out));
      };
      try {
        std::thread(execute).detach();
      } catch (const std::system_error& e) {
        // No thread to be had: the caller waits below for an outcome that
        // will not come unless it is set now.
        table.flights.erase(key);
        MutexLock fl(f->mu);
        f->outcome.err = PluginError(Errorf("cannot start the query: %s", e.what()));
        f->done = true;
      }
    }
  }
  if (joined) *joined = !leader;

  // Wake the wait below when the caller's context is cancelled; its deadline
  // bounds the wait itself, so a late timer cannot hold the caller past it.
  // Registered, and unregistered, outside the flight's lock, which the
  // callback takes.
  Context::Registration reg = ctx.OnCancel([f] {
    MutexLock l(f->mu);
    f->cv.NotifyAll();
  });
  const std::optional<Clock::time_point> deadline = ctx.Deadline();
  CancelFunc abandon;
  Outcome out;
  {
    MutexLock l(f->mu);
    while (!f->done && !ctx.Done()) {
      if (deadline) {
        f->cv.WaitUntil(f->mu, *deadline);
      } else {
        f->cv.Wait(f->mu);
      }
    }
    if (f->done) {
      out = f->outcome;
    } else {
      if (--f->callers == 0) abandon = f->cancel;
      out.err = ctx.Err();
    }
  }
  reg.Reset();
  if (abandon) abandon();
  return out;
}

}  // namespace vt::sqlsource
