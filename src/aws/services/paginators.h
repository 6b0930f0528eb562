// Following NextToken: collects every page of a listing operation.
//
// Usage, with any output record that has `std::optional<std::string>
// NextToken`:
//
//   auto pages = CollectPages<redshiftdata::NamesPage>(
//       [&](const std::string& token) {
//         return client->ListDatabases(ctx, {target, token});
//       });
//
// Thread-safety: as the fetch function.
#ifndef VT_AWS_SERVICES_PAGINATORS_H_
#define VT_AWS_SERVICES_PAGINATORS_H_

#include <set>
#include <string>
#include <vector>

#include "core/error.h"

namespace vt::aws {

// Calls `fetch` with an empty token, then with each page's NextToken until a
// page has none (or an empty one). Returns the pages in order, or the first
// error (no partial result). A token the service already gave once fails
// with "pagination did not advance" rather than looping; `max_pages` bounds
// the walk.
template <class Page, class Fetch>
Result<std::vector<Page>> CollectPages(Fetch&& fetch, size_t max_pages = 100000) {
  std::vector<Page> pages;
  std::set<std::string> seen;
  std::string token;
  while (true) {
    Result<Page> page = fetch(token);
    if (!page.ok()) return page.error();
    const bool more = page->NextToken && !page->NextToken->empty();
    std::string next = more ? *page->NextToken : std::string();
    pages.push_back(std::move(page).value());
    if (!more) return pages;
    if (!seen.insert(next).second)
      return Error::New("pagination did not advance: the service repeated a NextToken");
    if (pages.size() >= max_pages) return Error::New("pagination stopped: too many pages");
    token = std::move(next);
  }
}

}  // namespace vt::aws

#endif  // VT_AWS_SERVICES_PAGINATORS_H_
