/*
 * Parses route patterns into segments at registration and matches requests against them. A request
 * path is split and decoded like a pattern, so both sides are compared as decoded segments. Handle
 * appends to `routes_` after checking for a route of the same shape; ServeHTTP then tries the
 * routes in turn and keeps the one with the lowest rank. Routes that fit the path but not the
 * method are remembered, to tell a 405 from a 404. The winning route's wildcard values are lent to
 * the request while its handler runs.
 */
#include "sdk/backend/resource/httpadapter/router.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>

#include "core/encoding.h"
#include "core/format.h"
#include "core/panic.h"

namespace vt::backend::httpadapter {
namespace {

// Ranks of what consumed a path segment; lower is more specific.
enum class SegmentKind : int { kLiteral = 0, kParam = 1, kRest = 2 };

struct Segment {
  SegmentKind kind;
  std::string text;  // the literal, or the wildcard's name
};

bool IsTokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool IsNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// Splits a path after its leading "/" into segments, keeping empty ones, so
// that paths match exactly: "/a/b/" (a trailing empty segment) and "/a//b"
// are not "/a/b". "/" and "" have no segments. Returns nullopt when there
// are more than `max` segments.
std::optional<std::vector<std::string_view>> SplitPath(std::string_view path, size_t max) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  if (path.empty()) return out;
  for (;;) {
    // Checked before the push, so exactly `max` segments pass and one more stops the scan early.
    if (out.size() == max) return std::nullopt;
    // For "/a/" the first turn takes "a" and the second an empty piece with no slash after it,
    // giving {"a", ""}. The views point into the caller's path, which must outlive them.
    size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

struct Router::Route {
  std::string method;  // empty: any method
  std::vector<Segment> segments;
  std::shared_ptr<Handler> handler;

  // Wildcard names are ignored, since "/t/{a}" and "/t/{b}" match the same paths and neither would
  // rank above the other.
  bool SameShape(const Route& o) const {
    if (method != o.method || segments.size() != o.segments.size()) return false;
    for (size_t i = 0; i < segments.size(); ++i) {
      if (segments[i].kind != o.segments[i].kind) return false;
      if (segments[i].kind == SegmentKind::kLiteral && segments[i].text != o.segments[i].text) {
        return false;
      }
    }
    return true;
  }

  // Matches decoded path segments; on success returns the rank of each
  // consumed segment and fills `values`.
  std::optional<std::vector<int>> Match(
      const std::vector<std::string>& path,
      std::map<std::string, std::string, std::less<>>* values) const {
    // A failed match may leave entries in `values`, so the caller passes a fresh map for each
    // route.
    std::vector<int> rank;
    size_t i = 0;
    for (const Segment& seg : segments) {
      if (seg.kind == SegmentKind::kRest) {
        // Rejoins what is left: with "/files/{rest...}" the path "/files/x//z/" leaves x, "", z,
        // "" and gives "x//z/". For "/files" nothing is left and the value is empty.
        std::string rest;
        for (size_t j = i; j < path.size(); ++j) rest += (j > i ? "/" : "") + path[j];
        (*values)[seg.text] = std::move(rest);
        rank.push_back(static_cast<int>(SegmentKind::kRest));
        return rank;
      }
      if (i == path.size()) return std::nullopt;
      if (seg.kind == SegmentKind::kLiteral && seg.text != path[i]) return std::nullopt;
      if (seg.kind == SegmentKind::kParam) (*values)[seg.text] = path[i];
      rank.push_back(static_cast<int>(seg.kind));
      ++i;
    }
    // Left-over path segments mean no match; a rest wildcard has already returned above.
    if (i != path.size()) return std::nullopt;
    return rank;
  }
};

namespace {

Result<std::vector<Segment>> ParseSegments(std::string_view pattern, std::string_view path) {
  std::optional<std::vector<std::string_view>> parts = SplitPath(path, Router::kMaxSegments);
  if (!parts) return Errorf("route pattern %q: too many segments", pattern);
  std::vector<Segment> out;
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < parts->size(); ++i) {
    std::string_view part = (*parts)[i];
    if (part.empty()) {
      // Only a trailing "/" is allowed: it must then be in the path too.
      if (i + 1 != parts->size()) return Errorf("route pattern %q: empty segment", pattern);
      // The empty literal makes "/a/" a different route from "/a", matching only with the slash.
      out.push_back({SegmentKind::kLiteral, ""});
      continue;
    }
    if (part.front() != '{') {
      // Braces are looked for before decoding, so "%7B" can still put a literal brace into a
      // segment.
      if (part.find_first_of("{}") != std::string_view::npos) {
        return Errorf("route pattern %q: a wildcard must be a whole segment", pattern);
      }
      out.push_back({SegmentKind::kLiteral, PercentDecode(part, false)});
      continue;
    }
    // A lone "{" fails here too, so `part` has at least two characters when size() - 2 is computed
    // below.
    if (part.back() != '}') return Errorf("route pattern %q: unclosed wildcard", pattern);
    std::string_view name = part.substr(1, part.size() - 2);
    SegmentKind kind = SegmentKind::kParam;
    // "{...}" is not a rest wildcard: its name "..." has only three characters and then fails the
    // name check.
    if (name.size() > 3 && name.substr(name.size() - 3) == "...") {
      if (i + 1 != parts->size()) {
        return Errorf("route pattern %q: a rest wildcard must be the last segment", pattern);
      }
      name.remove_suffix(3);
      kind = SegmentKind::kRest;
    }
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsNameChar)) {
      return Errorf("route pattern %q: bad wildcard name", pattern);
    }
    // Two wildcards of one name would overwrite each other in the map that Match fills.
    if (!names.insert(std::string(name)).second) {
      return Errorf("route pattern %q: duplicate wildcard name %q", pattern, name);
    }
    out.push_back({kind, std::string(name)});
  }
  return out;
}

}  // namespace

// Defined here because destroying `routes_` needs the complete Route, which the header only
// declares.
Router::Router() = default;
Router::~Router() = default;

Result<std::unique_ptr<Router::Route>> Router::ParsePattern(std::string_view pattern) {
  auto route = std::make_unique<Router::Route>();
  std::string_view path = pattern;
  // The first blank ends the method, so a blank in the path must be written "%20": "/a b" is read
  // as method "/a" and refused, "/" being no token character.
  size_t blank = pattern.find(' ');
  if (blank != std::string_view::npos) {
    std::string_view method = pattern.substr(0, blank);
    if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenChar)) {
      return Errorf("route pattern %q: bad method", pattern);
    }
    route->method = std::string(method);
    path = pattern.substr(blank + 1);
  }
  if (path.empty() || path.front() != '/') {
    return Errorf("route pattern %q: the path must start with \"/\"", pattern);
  }
  VT_ASSIGN_OR_RETURN(route->segments, ParseSegments(pattern, path));
  return route;
}

Error Router::Handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  if (!handler) throw Panic("httpadapter: nil handler for route " + std::string(pattern));
  VT_ASSIGN_OR_RETURN(std::unique_ptr<Route> route, ParsePattern(pattern));
  for (const auto& existing : routes_) {
    if (existing->SameShape(*route)) return Errorf("route pattern %q: already registered", pattern);
  }
  route->handler = std::move(handler);
  routes_.push_back(std::move(route));
  return nullptr;
}

Error Router::HandleFunc(std::string_view pattern, HandlerFunc fn) {
  // Checked before wrapping: HandlerFromFunc returns a non-null handler even for an empty
  // function, which the test in Handle would let through.
  if (!fn) throw Panic("httpadapter: nil handler for route " + std::string(pattern));
  return Handle(pattern, HandlerFromFunc(std::move(fn)));
}

bool Router::Has(std::string_view pattern) const {
  Result<std::unique_ptr<Route>> route = ParsePattern(pattern);
  // A malformed pattern cannot have been registered, so it counts as absent and its error is
  // dropped.
  if (!route.ok()) return false;
  for (const auto& existing : routes_) {
    if (existing->SameShape(**route)) return true;
  }
  return false;
}

void Router::ServeHTTP(ResponseWriter& w, const Request& r) {
  std::optional<std::vector<std::string_view>> raw;
  // An overlong path is not split at all; `raw` stays unset and leads to the same 404 as too many
  // segments.
  if (r.Path.size() <= kMaxPathBytes) raw = SplitPath(r.Path, kMaxSegments);
  if (!raw) return WriteError(w, "404 page not found", 404);
  std::vector<std::string> path;
  path.reserve(raw->size());
  // Decoding follows the split, so "/statements/a%2Fb" stays at two segments, the second being
  // "a/b".
  for (std::string_view seg : *raw) path.push_back(PercentDecode(seg, false));

  const Route* best = nullptr;
  std::vector<int> best_rank;
  std::map<std::string, std::string, std::less<>> best_values;
  std::set<std::string> allowed;  // methods of routes that match the path only
  for (const auto& route : routes_) {
    std::map<std::string, std::string, std::less<>> values;
    std::optional<std::vector<int>> rank = route->Match(path, &values);
    if (!rank) continue;
    bool method_ok = route->method.empty() || route->method == r.Method ||
                     (route->method == "GET" && r.Method == "HEAD");
    if (!method_ok) {
      allowed.insert(route->method);
      if (route->method == "GET") allowed.insert("HEAD");
      continue;
    }
    // Ranks compare from the left, lower first: for "/a/b/c" the route "/a/{x}/c" has {0,1,0} and
    // beats "/{y}/b/c" with {1,0,0}. If one rank is the start of the other, the shorter wins: for
    // "/files" the literal route's {0} beats {0,2} of "/files/{rest...}". The method only breaks
    // ties.
    bool better = !best || *rank < best_rank ||
                  (*rank == best_rank && best->method.empty() && !route->method.empty());
    if (better) {
      best = route.get();
      best_rank = std::move(*rank);
      best_values = std::move(values);
    }
  }
  if (!best) {
    // A route without a method accepts every request method, so an empty set means that no route
    // fits the path.
    if (allowed.empty()) return WriteError(w, "404 page not found", 404);
    std::string allow;
    for (const std::string& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
    w.Header()["Allow"] = {allow};
    return WriteError(w, "405 method not allowed", 405);
  }
  // The route's values for the handler's call only: a router that routes
  // again below it, and whoever called this one, see their own.
  struct RouteValues {
    const Request& r;
    std::map<std::string, std::string, std::less<>> saved;
    // Restoring in a destructor also covers a handler that throws. The request itself is modified
    // during the call, so two threads must not serve the same Request object at once.
    ~RouteValues() { r.PathValues = std::move(saved); }
  } values{r, std::exchange(r.PathValues, std::move(best_values))};
  best->handler->ServeHTTP(w, r);
}

}  // namespace vt::backend::httpadapter
