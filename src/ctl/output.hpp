#pragma once

#include <nlohmann/json.hpp>
#include <ostream>

namespace postwick::ctl {

// Writes a document as short human text: an object's plain members as
// aligned "key  value" lines and its nested members as indented sections;
// an array of objects as a table with one column per member (headers in
// upper case); an array of plain values one per line. null prints as "-".
void RenderText(std::ostream& out, const nlohmann::ordered_json& doc);

// One cell's text: strings bare, null as "-", anything nested as compact JSON.
std::string CellText(const nlohmann::ordered_json& v);

}  // namespace postwick::ctl
