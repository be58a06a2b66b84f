/*
 * Turns a JSON document into aligned human text. render walks it recursively: arrays whose
 * elements are all objects become tables through renderTable, other arrays and scalars print one
 * CellText per line, and objects print their plain members before their nested ones, each nested
 * member as a section indented two more spaces.
 */
#include "ctl/output.hpp"

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace postwick::ctl {
namespace {

bool isPlain(const nlohmann::ordered_json& v) { return !v.is_object() && !v.is_array(); }

std::string upper(std::string s) {
  // The cast to unsigned char keeps bytes above 0x7f from reaching toupper as negative values,
  // which it does not accept.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

void pad(std::ostream& out, const std::string& s, size_t width) {
  out << s;
  for (size_t i = s.size(); i < width; ++i) out << ' ';
}

void renderTable(std::ostream& out, const nlohmann::ordered_json& rows, const std::string& indent) {
  std::vector<std::string> cols;
  // Columns follow the first appearance of each key across all rows, so rows with different
  // members share one header; a row that lacks a column shows "-", just as a null does.
  for (const auto& r : rows)
    for (const auto& [k, _] : r.items())
      if (std::find(cols.begin(), cols.end(), k) == cols.end()) cols.push_back(k);
  std::vector<std::vector<std::string>> cells;
  cells.emplace_back();
  for (const auto& c : cols) cells.back().push_back(upper(c));
  for (const auto& r : rows) {
    cells.emplace_back();
    for (const auto& c : cols) cells.back().push_back(r.contains(c) ? CellText(r[c]) : "-");
  }
  std::vector<size_t> width(cols.size(), 0);
  for (const auto& row : cells)
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  for (const auto& row : cells) {
    out << indent;
    for (size_t i = 0; i < row.size(); ++i) {
      // The last column is left unpadded so lines end without blanks; every other column is its
      // widest cell plus two spaces, e.g. cells "A", "x" and "yy" make it four wide.
      if (i + 1 == row.size()) {
        out << row[i];
      } else {
        pad(out, row[i], width[i] + 2);
      }
    }
    out << '\n';
  }
}

void render(std::ostream& out, const nlohmann::ordered_json& doc, const std::string& indent) {
  if (doc.is_array()) {
    if (doc.empty()) {
      out << indent << "(none)\n";
    } else if (std::all_of(doc.begin(), doc.end(), [](const auto& e) { return e.is_object(); })) {
      renderTable(out, doc, indent);
    } else {
      for (const auto& e : doc) out << indent << CellText(e) << '\n';
    }
    return;
  }
  if (!doc.is_object()) {
    out << indent << CellText(doc) << '\n';
    return;
  }
  // Only plain members set the key width, since nested members print their keys on separate header
  // lines.
  size_t width = 0;
  for (const auto& [k, v] : doc.items())
    if (isPlain(v)) width = std::max(width, k.size());
  for (const auto& [k, v] : doc.items()) {
    if (!isPlain(v)) continue;
    out << indent;
    pad(out, k, width + 2);
    out << CellText(v) << '\n';
  }
  for (const auto& [k, v] : doc.items()) {
    if (isPlain(v)) continue;
    out << '\n' << indent << k << ":\n";
    render(out, v, indent + "  ");
  }
}

}  // namespace

std::string CellText(const nlohmann::ordered_json& v) {
  if (v.is_null()) return "-";
  if (v.is_string()) return v.get<std::string>();
  // With the replace handler, invalid UTF-8 in a string becomes the replacement character instead
  // of throwing during the dump.
  return v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void RenderText(std::ostream& out, const nlohmann::ordered_json& doc) { render(out, doc, ""); }

}  // namespace postwick::ctl
