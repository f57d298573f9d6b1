// Process-wide logging: the filter, the console and file outputs, and test captures.
#include "log/log.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "json/codec.hpp"
#include "log/file_writer.hpp"
#include "log/request_id.hpp"
#include "log/setup.hpp"

namespace kestrane::log {

namespace {

// The records of one capture, shared between the capture and the registry.
struct CaptureSink {
  // Guards `records`: write() appends from whichever thread logs while the Capture readers look
  // through the list. write() takes it while holding `capture_mutex`, so code holding this lock
  // must not then ask for that one.
  mutable std::mutex mutex;
  std::vector<Record> records;
};

}  // namespace

// Capture::State is a private nested type that Globals cannot name. Deriving it from CaptureSink
// lets the registry hold the same object through its base type.
struct Capture::State : CaptureSink {};

namespace {

// Level values run from 0 (Trace) to 4 (Error), so a threshold of kTrace lets every level past the
// first test in enabled().
constexpr std::uint8_t kTrace = static_cast<std::uint8_t>(Level::Trace);

// Everything below is reached through these globals. The filter is immutable once
// published: a replaced one is kept alive (never freed) because another thread may
// still be reading it without a lock.
struct Globals {
  std::mutex config_mutex;  // serialises filter and capture changes
  std::vector<std::unique_ptr<Filter>> filters;
  // Points at the last element of `filters`. The vector holds unique_ptrs, so its growth moves the
  // pointers but not the Filter objects, and this address stays valid.
  std::atomic<const Filter*> filter{nullptr};
  // Follows the size of `captures`, so that enabled() and write() can skip the capture work
  // without taking `capture_mutex`.
  std::atomic<int> capture_count{0};
  // The least severe level worth formatting: the filter's minimum, or TRACE while
  // a capture is alive. The fast path of enabled() reads only this.
  std::atomic<std::uint8_t> min_threshold{static_cast<std::uint8_t>(Level::Info)};

  // Guards `captures`. Where several locks are held together the order is `config_mutex`, then
  // `capture_mutex`, then the mutex of a single sink; keep that order in new code to avoid
  // deadlock.
  std::mutex capture_mutex;
  std::vector<std::shared_ptr<CaptureSink>> captures;

  // Held for the whole of a line, because write_all() may need several write calls and lines of
  // two threads could otherwise mix.
  std::mutex console_mutex;
  std::atomic<bool> color{true};
  std::atomic<bool> json{false};
  std::atomic<bool> request_id{true};

  // Null until setup() installs a file output, and a null here means console only. Loggers read
  // this pointer without a lock; `file_owner` holds the ownership and is changed under
  // `config_mutex`.
  std::atomic<FileWriter*> file{nullptr};
  std::unique_ptr<FileWriter> file_owner;
};

Globals& globals() {
  // Never destroyed: threads may log while static destructors run.
  static Globals* g = [] {
    auto* g = new Globals;
    // Installs a default filter at once, so `filter` is never null for readers, even for events
    // logged before setup(). Its minimum is Info, the value `min_threshold` already starts with,
    // so no update is needed here.
    g->filters.push_back(std::make_unique<Filter>());
    g->filter.store(g->filters.back().get());
    g->color.store(color_from_environment());
    return g;
  }();
  return *g;
}

// The caller must hold `config_mutex`; otherwise two changes could interleave and leave a
// threshold computed from an outdated filter or capture count. Call it after either of those has
// changed.
void update_min_threshold_locked(Globals& g) {
  std::uint8_t min = g.capture_count.load() > 0 ? kTrace : g.filter.load()->min_threshold();
  g.min_threshold.store(min, std::memory_order_relaxed);
}

std::atomic<unsigned> next_thread_number{1};

// The main thread takes number 1 before any other thread exists.
[[maybe_unused]] const unsigned main_thread_number = current_thread_number();

// Folds ASCII capitals in `a` only, so `b` must already be lower case, as the names in
// parse_threshold() are.
bool equals_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The index in `names` is itself the threshold: "WARN" gives 3, the value of Level::Warn, and
// "off" gives 5, which is Filter::kOff. The order of the names must therefore follow the Level
// enum.
std::optional<std::uint8_t> parse_threshold(std::string_view text) {
  static constexpr std::string_view names[] = {"trace", "debug", "info", "warn", "error", "off"};
  for (std::uint8_t i = 0; i < 6; ++i) {
    if (equals_ignore_case(text, names[i])) return i;
  }
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool valid_target(std::string_view target) {
  if (target.empty()) return false;
  return std::all_of(target.begin(), target.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

// A directive's target is a plain prefix: "kestrane::serv" covers `kestrane::server`.
bool target_matches(std::string_view target, std::string_view prefix) {
  // substr() cuts at the end of a shorter target instead of throwing, so "kes" against the prefix
  // "kestrane" simply compares unequal.
  return target.substr(0, prefix.size()) == prefix;
}

// Rounds towards the earlier day for negative seconds, where plain division would round towards
// zero: -1 gives (-1 - 86399) / 86400 = -1, the day before the epoch, and -86400 also gives -1.
std::int64_t utc_day(std::chrono::system_clock::time_point time) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch()).count();
  return secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
}

// A write may take only part of the bytes, so the loop goes on with what is left. An interrupted
// call is retried; after another error the rest of the line is given up without a report, since
// logging has nowhere to report it.
void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Indexed by the Level value, as is kLevelColors. The names are padded to five characters so that
// the columns after them line up; format_json_line() strips the padding.
constexpr std::string_view kLevelNames[] = {"TRACE", "DEBUG", " INFO", " WARN", "ERROR"};
constexpr std::string_view kLevelColors[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                             "\x1b[31m"};
constexpr std::string_view kDim = "\x1b[2m";
constexpr std::string_view kReset = "\x1b[0m";

}  // namespace

// ---- filter ----------------------------------------------------------------

std::optional<Filter> Filter::parse(std::string_view text) {
  // Reads one comma-separated piece per turn. Empty pieces are skipped, so "info,,a=debug" is
  // valid, but a text with nothing except commas and blanks gives nullopt. One bad piece rejects
  // the whole text instead of leaving a half-applied filter.
  Filter filter;
  bool any = false;
  bool default_given = false;
  while (true) {
    std::size_t comma = text.find(',');
    std::string_view piece = trim(text.substr(0, comma));
    if (!piece.empty()) {
      std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        auto threshold = parse_threshold(piece);
        if (!threshold) return std::nullopt;
        filter.default_threshold_ = *threshold;
        default_given = true;
      } else {
        std::string_view target = trim(piece.substr(0, eq));
        auto threshold = parse_threshold(trim(piece.substr(eq + 1)));
        if (!threshold || !valid_target(target)) return std::nullopt;
        auto same = std::find_if(filter.directives_.begin(), filter.directives_.end(),
                                 [&](const Directive& d) { return d.target == target; });
        // A repeated target overwrites its earlier level, so "a=info,a=debug" keeps a single
        // directive at debug. Repeated bare levels likewise leave the last one in force.
        if (same != filter.directives_.end()) {
          same->threshold = *threshold;
        } else {
          filter.directives_.push_back({std::string(target), *threshold});
        }
      }
      any = true;
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (!any) return std::nullopt;
  // Directives alone let nothing else through.
  if (!default_given && !filter.directives_.empty()) filter.default_threshold_ = kOff;
  // allows() stops at the first match, so longer prefixes must come first: with
  // "a=warn,a::b=debug" the target "a::b::c" has to meet "a::b" before "a". Directives of equal
  // length cannot both match one target, so their relative order has no effect.
  std::stable_sort(filter.directives_.begin(), filter.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return filter;
}

Filter Filter::parse_or_info(std::string_view text) {
  auto filter = parse(text);
  return filter ? std::move(*filter) : Filter();
}

Filter Filter::off() {
  Filter filter;
  filter.default_threshold_ = kOff;
  return filter;
}

// The first matching directive decides alone, even when the default would be more generous. A
// threshold of kOff (5) lies above Error (4), so no level reaches it.
bool Filter::allows(Level level, std::string_view target) const {
  auto l = static_cast<std::uint8_t>(level);
  for (const Directive& d : directives_) {
    if (target_matches(target, d.target)) return l >= d.threshold;
  }
  return l >= default_threshold_;
}

// A directive may let through more than the default does. For "warn,a=debug" the result is 1, so
// an Info event of target "b" gets past the quick test in enabled() and is then refused by
// allows().
std::uint8_t Filter::min_threshold() const {
  std::uint8_t min = default_threshold_;
  for (const Directive& d : directives_) min = std::min(min, d.threshold);
  return min;
}

void set_filter(const Filter& filter) {
  Globals& g = globals();
  std::lock_guard lock(g.config_mutex);
  g.filters.push_back(std::make_unique<Filter>(filter));
  // The release store pairs with the acquire loads in enabled() and write(): a thread that sees
  // the new pointer also sees the completed Filter behind it.
  g.filter.store(g.filters.back().get(), std::memory_order_release);
  update_min_threshold_locked(g);
}

// ---- layout ----------------------------------------------------------------

unsigned current_thread_number() {
  // Drawn on the first call in each thread and then kept, so numbers follow the order of first use
  // rather than of thread creation. A thread that ends does not give its number back.
  thread_local const unsigned number = next_thread_number.fetch_add(1);
  return number;
}

bool color_from_environment() {
  const char* no_color = std::getenv("NO_COLOR");
  // NO_COLOR set to an empty string counts as not set, and the terminal test then decides.
  if (no_color != nullptr && *no_color != '\0') return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

namespace {

// RFC 3339 in UTC with six fractional digits: 2026-12-16T00:12:17.123456Z.
template <class Out>
void format_time(Out it, std::chrono::system_clock::time_point time) {
  auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(micros / 1'000'000);
  long frac = static_cast<long>(micros % 1'000'000);
  // Division and remainder round towards zero, so times before 1970 give a negative fraction. For
  // -1 microsecond, secs is 0 and frac is -1; borrowing a second makes them -1 and 999999, which
  // prints as 23:59:59.999999 of the previous day.
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  std::tm tm{};
  gmtime_r(&secs, &tm);
  fmt::format_to(it, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                 tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

// Appends `text` with every control character written as an escape, so that
// a logged value (a model name, a path) can neither start a line of its own
// nor send the terminal an escape sequence: "\\n", "\\r", "\\t", "\\x1b", and
// "\\u{9b}" for the C1 controls of UTF-8.
template <class Out>
void append_escaped(Out it, std::string_view text) {
  // Start of the stretch not yet written. Ordinary bytes only move `i` on, and the stretch is
  // copied in one go when an escape is due or the text ends. For "a\nb" that writes "a", then the
  // escape, then "b".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // U+0080 to U+009F are encoded as 0xC2 followed by a byte of the same value as the code point.
    // The bound on `i + 1` keeps a 0xC2 at the very end from reading past the text.
    const bool c1 = c == 0xC2 && i + 1 < text.size() &&
                    static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    if (c >= 0x20 && c != 0x7F && !c1) continue;
    // The text goes in as an argument, not as the format string, so braces in a message are
    // printed as they are.
    fmt::format_to(it, "{}", text.substr(run, i - run));
    switch (c) {
      case '\n':
        fmt::format_to(it, "\\n");
        break;
      case '\r':
        fmt::format_to(it, "\\r");
        break;
      case '\t':
        fmt::format_to(it, "\\t");
        break;
      default:
        if (c1) {
          fmt::format_to(it, "\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
          // Steps over the second byte of the pair, so that `run` below starts after both.
          ++i;
        } else {
          fmt::format_to(it, "\\x{:02x}", c);
        }
    }
    run = i + 1;
  }
  fmt::format_to(it, "{}", text.substr(run));
}

// A JSON string of `text` in which DEL and the C1 controls of UTF-8 are
// escaped too (the JSON writer escapes the C0 controls, quote and backslash).
void append_log_json_string(std::string& out, std::string_view text) {
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x7F || (c == 0xC2 && i + 1 < text.size() &&
                      static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                      static_cast<unsigned char>(text[i + 1]) <= 0x9F)) {
      break;
    }
  }
  // Most messages contain none of these characters, so they are encoded straight into `out`
  // without a temporary string.
  if (i == text.size()) return append_json_string(out, text);
  std::string json;
  append_json_string(json, text);
  out.reserve(out.size() + json.size() + 16);
  for (std::size_t k = 0; k < json.size(); ++k) {
    const auto c = static_cast<unsigned char>(json[k]);
    if (c == 0x7F) {
      out.append("\\u007f");
    } else if (c == 0xC2 && k + 1 < json.size() && static_cast<unsigned char>(json[k + 1]) >= 0x80 &&
               static_cast<unsigned char>(json[k + 1]) <= 0x9F) {
      fmt::format_to(std::back_inserter(out), "\\u00{:02x}", static_cast<unsigned char>(json[k + 1]));
      ++k;
    } else {
      out.push_back(json[k]);
    }
  }
}

}  // namespace

// Without colour a full line looks like "2026-12-16T00:12:17.123456Z  INFO ThreadId(01)
// request{id=ab12}: kestrane::log: ready". An escaped message keeps the event on one line, and the
// line feed added at the end is the only one the message part can bring.
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::optional<unsigned> thread_id, std::string_view target,
                        std::string_view message, bool color, std::string_view request_id) {
  auto lvl = static_cast<std::size_t>(level);

  fmt::memory_buffer out;
  auto it = std::back_inserter(out);
  if (color) fmt::format_to(it, "{}", kDim);
  format_time(it, time);
  if (color) {
    fmt::format_to(it, "{} {}{}{}", kReset, kLevelColors[lvl], kLevelNames[lvl], kReset);
  } else {
    fmt::format_to(it, " {}", kLevelNames[lvl]);
  }
  if (thread_id) {
    if (color) {
      fmt::format_to(it, " {}ThreadId({:02}){}", kDim, *thread_id, kReset);
    } else {
      fmt::format_to(it, " ThreadId({:02})", *thread_id);
    }
  }
  if (!request_id.empty()) fmt::format_to(it, " request{{id={}}}:", request_id);
  if (color) {
    fmt::format_to(it, " {}{}:{} ", kDim, target, kReset);
  } else {
    fmt::format_to(it, " {}: ", target);
  }
  append_escaped(it, message);
  out.push_back('\n');
  return fmt::to_string(out);
}

std::string format_json_line(std::chrono::system_clock::time_point time, Level level,
                             std::string_view target, std::string_view message,
                             std::string_view request_id) {
  std::string out;
  // Room for the fixed text and the three values, to spare repeated growth; escapes may still make
  // the string grow.
  out.reserve(96 + target.size() + message.size() + request_id.size());
  out.append(R"({"time":")");
  format_time(std::back_inserter(out), time);
  out.append(R"(","level":")");
  std::string_view name = kLevelNames[static_cast<std::size_t>(level)];
  // Removes the column padding: " INFO" becomes "INFO", while "ERROR" is left whole.
  out.append(name.substr(name.find_first_not_of(' ')));
  out.append(R"(","target":)");
  append_json_string(out, target);
  out.append(R"(,"message":)");
  append_log_json_string(out, message);
  if (!request_id.empty()) {
    out.append(R"(,"request_id":)");
    append_json_string(out, request_id);
  }
  out.append("}\n");
  return out;
}

// The match is exact, so "JSON" is refused, unlike the level names of a filter, which may be in
// any case.
std::optional<Format> parse_format(std::string_view text) {
  if (text == "pretty") return Format::Pretty;
  if (text == "json") return Format::Json;
  return std::nullopt;
}

// Builds the name by the same pattern as FileWriter, so the two must be changed together.
std::string daily_file_name(std::string_view base, std::chrono::system_clock::time_point time) {
  std::time_t secs = static_cast<std::time_t>(utc_day(time) * 86400);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{}.{:04}-{:02}-{:02}", base, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// ---- outputs ---------------------------------------------------------------

std::optional<std::string> setup(const Options& options) {
  Globals& g = globals();
  g.color.store(options.color);
  g.json.store(options.format == Format::Json);
  g.request_id.store(options.request_id);
  if (options.file) {
    auto writer = std::make_unique<FileWriter>(*options.file);
    // Opened on this thread before start(), because the file belongs to the writer thread from
    // then on. A failure returns before the new writer is published or the filter replaced, and
    // `writer` is freed on the way out.
    if (auto failure = writer->open(utc_day(std::chrono::system_clock::now()))) return failure;
    writer->start();
    // exit() from anywhere still writes out what is queued.
    static const bool flush_at_exit = [] { return std::atexit([] { shutdown(); }) == 0; }();
    (void)flush_at_exit;
    // This lock ends with the enclosing block. set_filter() below takes the same mutex, which is
    // not recursive, so calling it inside the block would deadlock.
    std::lock_guard lock(g.config_mutex);
    // Drains the previous writer and joins its thread before the new one is published. Lines
    // pushed to it from then on are counted as dropped.
    if (g.file_owner) g.file_owner->stop();
    // Must come before the move on the next line, which leaves `writer` empty.
    g.file.store(writer.get());
    g.file_owner = std::move(writer);
  }
  set_filter(Filter::parse_or_info(options.filter));
  return std::nullopt;
}

void shutdown() {
  Globals& g = globals();
  // The writer object stays alive: a late event on another thread may still push
  // to it, and a stopped writer drops such lines.
  if (FileWriter* file = g.file.load()) file->stop();
}

bool enabled(Level level, std::string_view target) {
  const Globals& g = globals();
  auto l = static_cast<std::uint8_t>(level);
  // Rejects most unwanted events with one relaxed load, before the filter is looked at or the
  // message formatted.
  if (l < g.min_threshold.load(std::memory_order_relaxed)) return false;
  if (g.capture_count.load(std::memory_order_relaxed) > 0) return true;
  return g.filter.load(std::memory_order_acquire)->allows(level, target);
}

void write(Level level, std::string_view target, std::string_view message) {
  Globals& g = globals();
  // Captures get the event before the filter is applied. The strings are copied because the views
  // handed in, and the request id, are only borrowed from the caller.
  if (g.capture_count.load(std::memory_order_relaxed) > 0) {
    std::lock_guard lock(g.capture_mutex);
    for (const auto& state : g.captures) {
      std::lock_guard state_lock(state->mutex);
      state->records.push_back({level, std::string(target), std::string(message),
                                std::string(current_request_id())});
    }
  }
  // Needed although enabled() has run: while a capture is alive enabled() accepts everything, and
  // this check keeps the extra events off the console and out of the file.
  if (!g.filter.load(std::memory_order_acquire)->allows(level, target)) return;

  // Read once, so that the console line, the file line and the day that selects the file agree
  // even around midnight.
  auto now = std::chrono::system_clock::now();
  std::string_view request_id =
      g.request_id.load(std::memory_order_relaxed) ? current_request_id() : std::string_view();
  FileWriter* file = g.file.load(std::memory_order_acquire);
  if (g.json.load(std::memory_order_relaxed)) {
    std::string line = format_json_line(now, level, target, message, request_id);
    {
      std::lock_guard lock(g.console_mutex);
      write_all(STDOUT_FILENO, line);
    }
    // The JSON layout has neither colour nor thread number, so both outputs share one string,
    // which may be moved away once the console has it.
    if (file != nullptr) file->push(std::move(line), utc_day(now));
    return;
  }
  bool color = g.color.load(std::memory_order_relaxed);
  std::string line =
      format_line(now, level, current_thread_number(), target, message, color, request_id);
  {
    std::lock_guard lock(g.console_mutex);
    write_all(STDOUT_FILENO, line);
  }
  if (file != nullptr) {
    // A file is never a terminal: its lines carry no colour.
    file->push(format_line(now, level, std::nullopt, target, message, false, request_id), utc_day(now));
  }
}

// ---- capture ---------------------------------------------------------------

Capture::Capture() : state_(std::make_shared<State>()) {
  Globals& g = globals();
  std::lock_guard config_lock(g.config_mutex);
  {
    std::lock_guard lock(g.capture_mutex);
    // Registered before the count goes up. The threshold is lowered last, so by the time it lets
    // extra events through the sink is already in place.
    g.captures.push_back(state_);
  }
  g.capture_count.fetch_add(1);
  update_min_threshold_locked(g);
}

Capture::~Capture() {
  Globals& g = globals();
  std::lock_guard config_lock(g.config_mutex);
  {
    std::lock_guard lock(g.capture_mutex);
    // Compares pointers, not contents, so only this capture's own entry goes. The conversion to
    // the base type is needed to match the element type of the registry.
    std::erase(g.captures, std::shared_ptr<CaptureSink>(state_));
  }
  g.capture_count.fetch_sub(1);
  // With the last capture gone this restores the filter's own minimum; while others remain the
  // threshold stays at Trace.
  update_min_threshold_locked(g);
}

std::vector<Record> Capture::records() const {
  // The copy is made under the lock, so the caller can walk through it while other threads go on
  // logging.
  std::lock_guard lock(state_->mutex);
  return state_->records;
}

// The target must be equal here, whereas a filter directive matches by prefix.
std::vector<std::string> Capture::messages(Level level, std::string_view target) const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> out;
  for (const Record& r : state_->records) {
    if (r.level == level && r.target == target) out.push_back(r.message);
  }
  return out;
}

bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(state_->mutex);
  return std::any_of(state_->records.begin(), state_->records.end(), [&](const Record& r) {
    return r.level == level && r.target == target && r.message == message;
  });
}

}  // namespace kestrane::log
