// The GetStatementResult page decoder on arbitrary bytes: every input must
// give cells or an error, never a crash, and allocate no more than the
// input's size suggests. Each input is decoded as the first page of a
// cursor and, when it names a next token, once more as the next page (so
// that the hand-over between pages is exercised too).
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "redshift/driver/page.h"
#include "redshift/driver/rows.h"
#include "redshift/testing/fake_clients.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vt::redshift::driver::PageDecoder;
  std::string body(reinterpret_cast<const char*>(data), size);

  PageDecoder page;
  if (!page.Open(body)) {
    std::vector<vt::sqlutil::Cell> cells(page.columns().size());
    for (int n = 0; n < 100000; ++n) {
      vt::Result<bool> got = page.Next(cells);
      if (!got.ok() || !*got) break;
      for (const vt::sqlutil::Cell& c : cells) {
        if (c.kind == vt::sqlutil::Cell::Kind::kString) {
          // The view must lie in memory the decoder owns; reading it is
          // what a sanitizer checks.
          volatile char sink = 0;
          for (char ch : c.s) sink ^= ch;
        }
      }
    }
  }

  auto client = std::make_shared<vt::redshift::testing::FakeDataClient>();
  int fetches = 0;
  client->page_fn = [&](const std::string&) -> vt::Result<std::string> {
    if (++fetches > 3) return vt::Error::New("no such page");
    return body;
  };
  auto rows = vt::redshift::driver::Rows::Open(vt::Context(), client, "q");
  if (rows.ok()) {
    auto types = (*rows)->ColumnTypes();
    std::vector<vt::sqlutil::Cell> cells(types->size());
    for (int n = 0; n < 1000 && (*rows)->Next(); ++n) {
      if ((*rows)->Values(cells)) break;
    }
    (void)(*rows)->Close();
  }
  return 0;
}
