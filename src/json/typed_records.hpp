// The members of the top-level records (the request and its stream options,
// the response, its choices and usage) and the table of every record by Kind.
#pragma once

#include "json/typed_message_fields.hpp"
#include "json/typed_slots.hpp"
#include "json/typed_tool_fields.hpp"
#include "types/chat.hpp"

namespace kestrane::json_detail::typed {

// Constant tables that tell the SAX handler which members a record may have, where each value goes
// and which must be present. On a key, the handler scans the table selected by the open frame's
// Kind and sets bit i of the frame's seen mask for entry i, which also exposes duplicates. When
// the object ends, required entries are checked against that mask in table order. The rows of
// kRecords must therefore follow the order of Kind, and a table can hold at most 32 entries.
inline constexpr Field kRequestFields[] = {
    KESTRANE_TYPED_FIELD(ChatCompletionRequest, model, Str, true),
    KESTRANE_TYPED_FIELD(ChatCompletionRequest, messages, Messages, true),
    KESTRANE_TYPED_FIELD(ChatCompletionRequest, temperature, OptF32, false),
    KESTRANE_TYPED_FIELD(ChatCompletionRequest, top_p, OptF32, false),
    KESTRANE_TYPED_FIELD(ChatCompletionRequest, max_tokens, OptU32, false),
    KESTRANE_TYPED_FIELD(ChatCompletionRequest, stream, OptBool, false),
    KESTRANE_TYPED_FIELD(ChatCompletionRequest, stream_options, OptStreamOptions, false),
    KESTRANE_TYPED_FIELD(ChatCompletionRequest, tools, OptTools, false),
    KESTRANE_TYPED_FIELD(ChatCompletionRequest, tool_choice, OptToolChoice, false),
    KESTRANE_TYPED_FIELD(ChatCompletionRequest, stop, OptStop, false),
};
// Elements of choices are appended without clearing the vector first, so the record being filled
// should start out empty.
inline constexpr Field kResponseFields[] = {
    KESTRANE_TYPED_FIELD(ChatCompletionResponse, id, Str, true),
    KESTRANE_TYPED_FIELD(ChatCompletionResponse, object, Str, true),
    KESTRANE_TYPED_FIELD(ChatCompletionResponse, created, U64, true),
    KESTRANE_TYPED_FIELD(ChatCompletionResponse, model, Str, true),
    KESTRANE_TYPED_FIELD(ChatCompletionResponse, choices, Choices, true),
    KESTRANE_TYPED_FIELD(ChatCompletionResponse, usage, UsageObj, true),
};
// An empty object still engages the request's optional, because it is emplaced when the object
// begins; a JSON null resets it instead.
inline constexpr Field kStreamOptionsFields[] = {
    KESTRANE_TYPED_FIELD(StreamOptions, include_usage, OptBool, false),
};
// The message is filled in place under the same member table and end checks as a request's
// messages.
inline constexpr Field kChoiceFields[] = {
    KESTRANE_TYPED_FIELD(ChatCompletionChoice, index, U32, true),
    KESTRANE_TYPED_FIELD(ChatCompletionChoice, message, MessageObj, true),
    KESTRANE_TYPED_FIELD(ChatCompletionChoice, finish_reason, Str, true),
};
// With only prompt_tokens present, seen is 1, so bit 1 is the first one found unset and
// completion_tokens is named as missing, not total_tokens.
inline constexpr Field kUsageFields[] = {
    KESTRANE_TYPED_FIELD(Usage, prompt_tokens, U32, true),
    KESTRANE_TYPED_FIELD(Usage, completion_tokens, U32, true),
    KESTRANE_TYPED_FIELD(Usage, total_tokens, U32, true),
};

// Indexed by Kind for the record kinds.
inline constexpr Record kRecords[] = {
    rec(kRequestFields), rec(kResponseFields), rec(kMessageFields), rec(kStreamOptionsFields),
    rec(kToolFields), rec(kToolFnFields), rec(kToolCallFields), rec(kToolCallFnFields),
    rec(kToolChoiceObjFields), rec(kToolChoiceFnFields), rec(kChoiceFields), rec(kUsageFields),
    rec(kPartFields),
};

}  // namespace kestrane::json_detail::typed
