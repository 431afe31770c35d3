// CSV as RECORD files use it: the reader and writer of the served language's
// default dialect (comma, double quotes doubled inside quoted fields, quoting
// only where needed, rows ended by "\r\n").
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skarn/utils/exceptions.h"

namespace skarn::utils::csv {

// A field longer than the reader's limit, or text the reader cannot use.
class Error : public GeneralError {
 public:
  using GeneralError::GeneralError;
  const char* type_name() const override { return "csv.Error"; }
};

using Row = std::vector<std::string>;

// The longest field the reader accepts, in characters.
inline constexpr std::size_t FIELD_SIZE_LIMIT = 131072;

// Splits a text at every line break the served language knows ("\n", "\r",
// "\r\n", "\v", "\f", "\x1c" to "\x1e", U+0085, U+2028, U+2029); the breaks
// are dropped and a final break gives no empty last line.
std::vector<std::string_view> splitlines(std::string_view text);

// Parses lines (without their line breaks) into rows. An empty line gives an
// empty row; a quoted field left open at the end of a line goes on into the
// next line. Throws Error for a field over FIELD_SIZE_LIMIT.
std::vector<Row> read_rows(const std::vector<std::string_view>& lines);

// One row, ended by "\r\n". A field is quoted only when it holds a comma, a
// double quote, "\r" or "\n"; a row of one empty field is written as "".
std::string format_row(const Row& row);

}  // namespace skarn::utils::csv
