// The marker grammar, shared with the requirement parser (a requirement's
// marker is read by the same scanner so that errors point into the whole text).
#pragma once

#include <vector>

#include "standards/markers.h"
#include "standards/tokenizer.h"

namespace skarn::standards::detail {

// marker = atom (("and" | "or") atom)*; `depth` counts the enclosing parentheses.
std::vector<Marker::Node> parse_marker_nodes(Tokenizer& t, int depth = 0);

// Lower-cases and joins the first comparison's extra name the way the
// evaluation compares it.
void normalize_extra_values(std::vector<Marker::Node>& nodes);

}  // namespace skarn::standards::detail
