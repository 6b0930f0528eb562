/*
 * Turns a decoded table into aligned text in two passes: header and cells are first rendered to
 * strings, then the widest entry of each column sets the padding used to write the lines. Padding
 * counts characters while the cut counts bytes, so accented text still lines up. A table without
 * columns yields just its title line.
 */
#include "tools/hostsim/frame_table.h"

#include <algorithm>
#include <vector>

namespace vt::hostsim {
namespace {

// Cell text: nulls as "null", control characters as blanks, cut to the
// maximum width (counted in bytes, cut before a UTF-8 continuation byte).
std::string Cell(const std::optional<std::string>& v) {
  if (!v) return "null";
  std::string out;
  for (char c : *v) out.push_back(static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
  if (out.size() > kMaxCellWidth) {
    // The cut starts at byte 45 to leave room for the dots. If byte 45 continues a two-byte
    // character, it moves to 44 and drops that character whole.
    size_t cut = kMaxCellWidth - 3;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
    out = out.substr(0, cut) + "...";
  }
  return out;
}

// Display width: UTF-8 continuation bytes take no column.
size_t Width(const std::string& s) {
  return static_cast<size_t>(std::count_if(
      s.begin(), s.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

// Needs widths[i] to be at least the width of cells[i]; the unsigned subtraction would wrap
// otherwise. The last cell gets no padding.
void AppendRow(std::string& out, const std::string& indent, const std::vector<std::string>& cells,
               const std::vector<size_t>& widths) {
  out += indent;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += " | ";
    out += cells[i];
    if (i + 1 < cells.size()) out.append(widths[i] - Width(cells[i]), ' ');
  }
  out += "\n";
}

}  // namespace

std::string FormatTable(const data::IpcTable& table, const std::string& indent) {
  std::string title;
  for (const auto& [k, v] : table.metadata) {
    if (k == "name" || k == "refId") title += (title.empty() ? "" : ", ") + k + " \"" + v + "\"";
  }
  std::string out = indent + (title.empty() ? "frame" : title) + ", " +
                    std::to_string(table.columns.size()) + " fields, " +
                    std::to_string(table.num_rows) + " rows\n";
  if (table.columns.empty()) return out;

  std::vector<std::vector<std::string>> rows(1);
  for (const auto& c : table.columns) {
    std::string labels;
    for (const auto& [k, v] : c.metadata) {
      if (k == "labels" && v != "{}") labels = " " + v;
    }
    // Header texts bypass Cell, so a long name or label set widens its column past kMaxCellWidth.
    rows[0].push_back(c.name + labels + " (" + c.type + (c.nullable ? ", nullable" : "") + ")");
  }
  for (int64_t r = 0; r < table.num_rows; ++r) {
    std::vector<std::string> row;
    // Expects each column to hold num_rows values.
    for (const auto& c : table.columns) row.push_back(Cell(c.values[static_cast<size_t>(r)]));
    rows.push_back(std::move(row));
  }
  std::vector<size_t> widths(table.columns.size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], Width(row[i]));
  }
  AppendRow(out, indent, rows[0], widths);
  std::vector<std::string> rule;
  for (size_t w : widths) rule.push_back(std::string(w, '-'));
  AppendRow(out, indent, rule, widths);
  for (size_t r = 1; r < rows.size(); ++r) AppendRow(out, indent, rows[r], widths);
  return out;
}

}  // namespace vt::hostsim
