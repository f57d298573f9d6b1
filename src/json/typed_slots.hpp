// The vocabulary of the typed reader: what the next value is read into (Slot),
// what an open container is (Kind), and the member tables a record is read by.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrane::json_detail::typed {

// What the next value is read into.
enum class Slot : std::uint8_t {
  None, Skip,
  // scalars
  Str, OptStr, Bool, OptBool, U32, OptU32, U64, OptF32, Role, PartType,
  // untagged choices
  Content, OptToolChoice,
  // generic values
  Generic, OptGeneric, GenArrElem, GenObjMember,
  // records
  Request, Response, MessageObj, OptStreamOptions, ToolFnObj, ToolCallFnObj, ToolChoiceFnObj,
  UsageObj, PartObj,
  // lists
  Messages, OptToolCalls, OptTools, OptStop, Choices,
  // list elements
  ElemMessage, ElemToolCall, ElemTool, ElemStr, ElemChoice, ElemPart,
};

// What an open container is.
enum class Kind : std::uint8_t {
  // records (index into kRecords)
  Request, Response, Message, StreamOptions, Tool, ToolFn, ToolCall, ToolCallFn, ToolChoiceObj,
  ToolChoiceFn, Choice, Usage, Part,
  // lists
  ListMessages, ListToolCalls, ListTools, ListStop, ListChoices, ListParts,
  // others
  GenObj, GenArr, Skip,
};
constexpr bool is_record(Kind k) { return k <= Kind::Part; }
constexpr bool is_list(Kind k) { return k >= Kind::ListMessages && k <= Kind::ListParts; }

// Untagged choices whose inner failures all read as one message.
enum class Mask : std::uint8_t { None, Content, ToolChoice };

struct Field {
  std::string_view name;
  Slot slot;
  bool required;
  void* (*target)(void*);
};

template <class R>
R* as(void* p) { return static_cast<R*>(p); }

// Where member `P` of the record at `r` lives.
template <class R, class M, M R::*P>
void* member_of(void* r) { return &(as<R>(r)->*P); }

// One member of a record: its name, the slot its value is read into, whether
// it must be there, and where it lives in the record.
#define KESTRANE_TYPED_FIELD(Rec, member, slot, required) \
  Field{#member, Slot::slot, required, &member_of<Rec, decltype(Rec::member), &Rec::member>}

struct Record {
  const Field* fields;
  std::uint8_t count;
};
template <std::size_t N>
constexpr Record rec(const Field (&f)[N]) { return Record{f, static_cast<std::uint8_t>(N)}; }

}  // namespace kestrane::json_detail::typed
