// Proposes local listing and counting commands for requests answered locally.
#include "pipeline/tool_preselector.hpp"

#include <initializer_list>
#include <string_view>

#include "intent/user_text.hpp"

namespace kestrane {
namespace {

// Turns a request into proposed shell commands by looking for plain substrings in the lower-cased
// last user message. The intent decides first whether commands are wanted at all; the text then
// decides which ones.
bool contains_any(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view word : words) {
    if (text.find(word) != std::string_view::npos) return true;
  }
  return false;
}

LocalCommand command(std::string program, std::vector<std::string> args) {
  return LocalCommand{std::move(program), std::move(args), std::nullopt, false};
}

}  // namespace

std::vector<LocalCommand> ToolPreSelector::select(const IntentClassification& classification,
                                                  std::span<const ChatMessage> messages) const {
  if (!config_.enabled) return {};
  // The comparison is strict: simple code at exactly 0.8 confidence yields nothing, while a shell
  // intent needs no minimum.
  if (classification.intent == Intent::Shell ||
      (classification.intent == Intent::SimpleCode && classification.confidence > 0.8f)) {
    return extract_commands(messages);
  }
  return {};
}

std::vector<LocalCommand> ToolPreSelector::extract_commands(std::span<const ChatMessage> messages) const {
  const ChatMessage* user = last_user_message(messages);
  if (user == nullptr) return {};
  const std::string text = lowered_text(user->content);

  std::vector<LocalCommand> commands;
  if (contains_any(text, {"list", "show", "what's in"})) {
    // "src" takes precedence, so "list the tests in src" proposes only the listing of src.
    if (contains_any(text, {"src"})) {
      commands.push_back(command("ls", {"-la", "src"}));
    } else if (contains_any(text, {"test"})) {
      commands.push_back(command("ls", {"-la", "tests"}));
    }
  }
  // Independent of the listing above: "show src and count the files" yields the "ls" first and
  // then the "find".
  if (contains_any(text, {"count", "how many"}) && contains_any(text, {"file"})) {
    commands.push_back(command("find", {".", "-type", "f"}));
  }
  return commands;
}

}  // namespace kestrane
