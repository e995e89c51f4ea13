#pragma once
// Writing outside text into the system's own HTML pages.
#include <string>
#include <string_view>

namespace tamblor {

// The text with "&", "<", ">", the double quote and the single quote written
// as character references, so that it stands as plain text both between tags
// and inside a quoted attribute value. Every other byte stays as it is.
std::string escapeHtml(std::string_view text);

}  // namespace tamblor
