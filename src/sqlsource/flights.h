// QueryFlights: concurrent identical queries share one execution.
//
// A dashboard opened by several viewers asks for the same panels at the same
// time; each distinct statement should run once. `Do` runs the execution of
// a key once for all callers that arrive while it is in flight:
//   * the first caller starts it on a thread of its own, under a context
//     that keeps the caller's values but not its cancellation or deadline;
//   * later callers of the same key join it;
//   * every caller waits for the outcome or for the end of its own context,
//     whichever comes first. A caller whose context ends detaches alone and
//     gets its context's error; when the last caller has detached, the
//     execution's context is cancelled (which cancels the statement on the
//     database);
//   * a finished (or abandoned) execution leaves the table at once, so a
//     later caller starts a new one. Nothing is kept after it finishes.
// Callers share the outcome's frames (the same objects): they must treat
// them as read-only.
//
// The key must hold everything that makes two executions differ; the table
// is per data source instance, so nothing crosses data sources or settings.
//
// Thread-safety: Do may be called concurrently from any number of threads.
#ifndef VT_SQLSOURCE_FLIGHTS_H_
#define VT_SQLSOURCE_FLIGHTS_H_

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/mutex.h"
#include "sdk/data/frame.h"

namespace vt::sqlsource {

class QueryFlights {
 public:
  struct Outcome {
    data::Frames frames;
    Error err;
  };
  using Execution = std::function<Outcome(const Context&)>;

  QueryFlights() = default;
  QueryFlights(const QueryFlights&) = delete;
  QueryFlights& operator=(const QueryFlights&) = delete;

  // The outcome of the execution of `key`, started with `run` unless one is
  // in flight. `joined` (optional) tells whether this caller joined one.
  // A fault (exception) of `run` becomes a plugin error of the outcome.
  Outcome Do(const Context& ctx, const std::string& key, Execution run, bool* joined = nullptr);

  // Executions in flight, the callers waiting on one, and on all (for
  // tests).
  size_t InFlight() const;
  int Callers(const std::string& key) const;
  int Callers() const;

 private:
  struct Flight;
  // The table outlives this object while executions still run: their
  // threads hold it.
  struct Table {
    Mutex mu;
    std::map<std::string, std::shared_ptr<Flight>> flights VT_GUARDED_BY(mu);
  };
  static void Finish(Table& table, const std::string& key, const std::shared_ptr<Flight>& f,
                     Outcome out);

  std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

// The key of a query's execution: its parts, each length-prefixed so that
// no two different lists of parts give the same key.
std::string FlightKey(std::initializer_list<std::string_view> parts);

}  // namespace vt::sqlsource

#endif  // VT_SQLSOURCE_FLIGHTS_H_
