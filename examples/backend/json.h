// JSON text for result objects.
#pragma once

#include <string>

namespace sarnwick {

// Appends `text` as a JSON string literal, quotes included. Bytes that are
// not valid UTF-8 become U+FFFD, so the output is always valid JSON and
// valid UTF-8 whatever the input.
void appendJsonString(std::string& out, const std::string& text);

}  // namespace sarnwick
