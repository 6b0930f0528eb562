// Following NextToken: collects every page of a listing operation. Every
// paged listing of the plugin goes through CollectPages, so that a service
// that answers an empty token, repeats a token or never stops paging ends
// the listing instead of looping.
//
// Usage, with any output record that has `std::optional<std::string>
// NextToken`:
//
//   auto pages = CollectPages<redshiftdata::NamesPage>(
//       "ListDatabases", [&](const std::string& token) {
//         return client->ListDatabases(ctx, {target, token});
//       });
//
// Thread-safety: as the fetch function.
#ifndef VT_AWS_SERVICES_PAGINATORS_H_
#define VT_AWS_SERVICES_PAGINATORS_H_

#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/format.h"

namespace vt::aws {

// The most pages one listing follows. Real listings stay far below it (a
// page holds up to 1,000 entries); it only stops a service that never ends.
inline constexpr size_t kMaxListingPages = 10000;

// Calls `fetch` with an empty token, then with each page's NextToken until a
// page has none or an empty one. Returns the pages in order, or the first
// error of `fetch` unchanged (no partial result). A token the service
// already gave once fails with "<operation>: pagination did not advance: the
// service repeated a NextToken" rather than looping, and more than
// `max_pages` pages fail with "<operation>: pagination stopped after <n>
// pages".
template <class Page, class Fetch>
Result<std::vector<Page>> CollectPages(std::string_view operation, Fetch&& fetch,
                                       size_t max_pages = kMaxListingPages) {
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
    if (!seen.insert(next).second) {
      return Errorf("%s: pagination did not advance: the service repeated a NextToken", operation);
    }
    if (pages.size() >= max_pages) {
      return Errorf("%s: pagination stopped after %d pages", operation, pages.size());
    }
    token = std::move(next);
  }
}

}  // namespace vt::aws

#endif  // VT_AWS_SERVICES_PAGINATORS_H_
