// The members of a chat message and of a content part.
#pragma once

#include <string>
#include <string_view>

#include "json/typed_slots.hpp"
#include "json/value.hpp"
#include "types/chat.hpp"

namespace kestrane::json_detail::typed {

inline constexpr Field kMessageFields[] = {
    KESTRANE_TYPED_FIELD(ChatMessage, role, Role, true),
    // Required except for assistant messages; checked when the message ends.
    KESTRANE_TYPED_FIELD(ChatMessage, content, Content, false),
    KESTRANE_TYPED_FIELD(ChatMessage, name, OptStr, false),
    KESTRANE_TYPED_FIELD(ChatMessage, tool_call_id, OptStr, false),
    KESTRANE_TYPED_FIELD(ChatMessage, tool_calls, OptToolCalls, false),
};

// A content part is read into scratch values first: its tag may come after the
// other members. Checked by hand when the part ends.
struct PartScratch {
  std::string type;
  JsonValue text;
  JsonValue image_url;
  // A member of the image_url object met twice ("url" or "detail").
  std::string_view image_url_duplicate;
};
inline constexpr Field kPartFields[] = {
    KESTRANE_TYPED_FIELD(PartScratch, type, PartType, false),
    KESTRANE_TYPED_FIELD(PartScratch, text, Generic, false),
    KESTRANE_TYPED_FIELD(PartScratch, image_url, Generic, false),
};

}  // namespace kestrane::json_detail::typed
