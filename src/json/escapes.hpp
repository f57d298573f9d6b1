// The one-letter escapes of JSON strings, shared by the reader and the writer.
#pragma once

#include <array>
#include <utility>

namespace kestrane::json_detail {

// Each character with the letter of its escape, as the writer writes them.
// The reader takes these and "\/" for '/'.
inline constexpr std::array<std::pair<char, char>, 7> kOneLetterEscapes = {
    {{'"', '"'}, {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'}, {'\n', 'n'}, {'\r', 'r'}, {'\t', 't'}}};

}  // namespace kestrane::json_detail
