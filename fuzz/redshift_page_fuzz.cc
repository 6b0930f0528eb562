// The GetStatementResult page decoder on arbitrary bytes: every input must
// give cells or an error, never a crash, and allocate no more than the
// input's size suggests; records read straight off the page must give what
// the parser's reading gives. Each input is decoded as the first page of a
// cursor and, when it names a next token, once more as the next page (so
// that the hand-over between pages is exercised too).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "redshift/driver/page.h"
#include "redshift/driver/rows.h"
#include "redshift/testing/cells.h"
#include "redshift/testing/fake_clients.h"

namespace {

// Every cell of the page's records, shown once the page is read to its end
// (string cells must stay valid until then), then the error.
std::string Decode(const std::string& body, bool parser_only) {
  using vt::sqlutil::Cell;
  vt::redshift::driver::PageDecoder page;
  if (parser_only) page.UseParserOnlyForTesting();
  if (vt::Error e = page.Open(body)) return "open: " + e.Message();
  std::vector<Cell> cells;
  std::string out;
  for (int n = 0; n < 100000; ++n) {
    const size_t at = cells.size();
    cells.resize(at + page.columns().size());
    vt::Result<bool> got = page.Next(std::span<Cell>(cells).subspan(at));
    if (!got.ok()) out = "error: " + got.error().Message();
    if (!got.ok() || !*got) {
      cells.resize(at);
      break;
    }
  }
  for (const Cell& c : cells) out += vt::redshift::testing::ShowCell(c) + '|';
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vt::redshift::driver::PageDecoder;
  std::string body(reinterpret_cast<const char*>(data), size);

  // Records read straight off the page and records read by the parser
  // must give the same cells and the same error.
  std::string direct = Decode(body, false);
  std::string parsed = Decode(body, true);
  if (direct != parsed) __builtin_trap();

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
