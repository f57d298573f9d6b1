// Logging set-up: the level/target filter, line layout, and the process-wide outputs.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.hpp"

namespace kestrane::log {

// Which events pass: a default level plus per-target levels. A directive's target
// applies to events whose target starts with it (a plain prefix, not whole "::"
// segments); the longest matching target decides.
class Filter {
 public:
  // Lets through INFO and more severe events of every target.
  Filter() = default;
  // A single level name ("trace" .. "error", "off", any case) or a comma-separated
  // list of `target=level` directives and bare levels (the default). Nullopt when
  // the text is not such an expression.
  static std::optional<Filter> parse(std::string_view text);
  // parse(text), or the "info" filter when the text is not valid.
  static Filter parse_or_info(std::string_view text);
  static Filter off();

  bool allows(Level level, std::string_view target) const;
  // The least severe level that any part of the filter lets through; kOff when none.
  std::uint8_t min_threshold() const;

  static constexpr std::uint8_t kOff = 5;

 private:
  struct Directive {
    std::string target;
    std::uint8_t threshold;  // the least severe level let through; kOff for none
  };
  std::uint8_t default_threshold_ = static_cast<std::uint8_t>(Level::Info);
  std::vector<Directive> directives_;  // longest target first
};

// Replaces the process-wide filter of the outputs (captures see every event).
void set_filter(const Filter& filter);

// The layout of the console and file lines.
enum class Format : std::uint8_t {
  Pretty,  // the text line of format_line
  Json,    // one JSON object per line (format_json_line)
};

// "pretty" or "json"; nullopt for any other text.
std::optional<Format> parse_format(std::string_view text);

// Where and how events are written.
struct Options {
  std::string filter = "info";
  // Base name of the daily log file, relative to the working directory; none for console only.
  std::optional<std::string> file;
  bool color = true;
  Format format = Format::Pretty;
  // Lines written while a request's code runs carry its id.
  bool request_id = true;
};

// True when standard output is a terminal and NO_COLOR is not set to a
// non-empty value. The file output is never coloured.
bool color_from_environment();

// Installs the filter, the console output and, when configured, the file output.
// Returns a message when the log file cannot be created or opened.
std::optional<std::string> setup(const Options& options);

// Writes out what the file output has queued and stops its writer. Safe to call twice;
// also run at exit() once a file output is installed.
void shutdown();

// One output line (with the trailing line feed). The thread id is left out when
// absent; a request id is written as the span `request{id=...}:` before the target.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::optional<unsigned> thread_id, std::string_view target,
                        std::string_view message, bool color, std::string_view request_id = {});

// One JSON object and a line feed: "time", "level" (upper case), "target",
// "message", and "request_id" when the event belongs to a request.
std::string format_json_line(std::chrono::system_clock::time_point time, Level level,
                             std::string_view target, std::string_view message,
                             std::string_view request_id);

// "<base>.<YYYY-MM-DD>" for the UTC day of `time`.
std::string daily_file_name(std::string_view base, std::chrono::system_clock::time_point time);

// The small sequential number of the calling thread (the main thread is 1).
unsigned current_thread_number();

}  // namespace kestrane::log
