#pragma once

#include <string>
#include <string_view>

namespace pennark::assets {

// The MIME type a binary signature names, or empty when the body matches none.
std::string_view sniff_binary(std::string_view body);

// The type of a served file: its binary signature unless it is an SVG, else
// the extension table.
std::string content_type_for(std::string_view served_path, std::string_view body);

}  // namespace pennark::assets
