// The members of tools, of the tool calls in assistant messages and of a
// named tool choice.
#pragma once

#include "json/typed_slots.hpp"
#include "types/chat.hpp"

namespace kestrane::json_detail::typed {

// Pairs each tool-related record member with the kind of its value and a flag, which is false just
// for the two members of an Opt kind. The names for tools and tool calls stand again in the lists
// of unknown_members.cpp: a member added here alone would also be stored as unknown by that walk.
inline constexpr Field kToolFields[] = {
    KESTRANE_TYPED_FIELD(Tool, type, Str, true),
    KESTRANE_TYPED_FIELD(Tool, function, ToolFnObj, true),
};
inline constexpr Field kToolFnFields[] = {
    KESTRANE_TYPED_FIELD(ToolFunction, name, Str, true),
    KESTRANE_TYPED_FIELD(ToolFunction, description, OptStr, false),
    KESTRANE_TYPED_FIELD(ToolFunction, parameters, OptGeneric, false),
};
inline constexpr Field kToolCallFields[] = {
    KESTRANE_TYPED_FIELD(ToolCall, id, Str, true),
    KESTRANE_TYPED_FIELD(ToolCall, type, Str, true),
    KESTRANE_TYPED_FIELD(ToolCall, function, ToolCallFnObj, true),
};
inline constexpr Field kToolCallFnFields[] = {
    KESTRANE_TYPED_FIELD(ToolCallFunction, name, Str, true),
    KESTRANE_TYPED_FIELD(ToolCallFunction, arguments, Str, true),
};
// The second walk passes over tool_choice whole, so extra members in these two objects are not
// kept by it.
inline constexpr Field kToolChoiceObjFields[] = {
    KESTRANE_TYPED_FIELD(ToolChoiceObject, type, Str, true),
    KESTRANE_TYPED_FIELD(ToolChoiceObject, function, ToolChoiceFnObj, true),
};
inline constexpr Field kToolChoiceFnFields[] = {
    KESTRANE_TYPED_FIELD(ToolChoiceFunction, name, Str, true),
};

}  // namespace kestrane::json_detail::typed
