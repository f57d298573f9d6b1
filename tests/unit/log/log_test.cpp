// Logging: filter expressions, line layout, captures and the file output.
#include "log/log.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "log/file_writer.hpp"
#include "log/setup.hpp"

namespace kestrane::log {
namespace {

// Each row asks whether one filter lets a level through for a target. Level names are read in any
// case, as "WARN" and "Warn" show. A filter made only of directives lets nothing through for other
// targets: "kestrane::server=debug" refuses even Error for "kestrane".
TEST(LogFilter, LevelsAndDirectives) {
  struct Case {
    std::string_view filter;
    Level level;
    std::string_view target;
    bool allowed;
  };
  // The longest matching prefix decides. With "warn,kestrane::serv=info,kestrane::server=error",
  // the target "kestrane::server" matches both directives and takes error, so Warn is refused,
  // while "kestrane::servo" matches only the shorter one and gets info. The row with spaces around
  // its comma shows they are ignored: if they made the filter unreadable, the info fallback would
  // let Warn through.
  const Case cases[] = {
      {"info", Level::Info, "kestrane", true},
      {"info", Level::Debug, "kestrane", false},
      {"WARN", Level::Info, "kestrane", false},
      {"Warn", Level::Error, "kestrane::server", true},
      {"trace", Level::Trace, "x", true},
      {"off", Level::Error, "kestrane", false},
      {"kestrane::server=debug", Level::Debug, "kestrane::server", true},
      {"kestrane::server=debug", Level::Debug, "kestrane::server::h2", true},
      // A directive's target is a plain prefix, not a whole "::" segment.
      {"kestrane::server=debug", Level::Debug, "kestrane::serverx", true},
      {"warn,kestrane::serv=info", Level::Info, "kestrane::server", true},
      {"warn,kestrane::serv=info", Level::Info, "kestrane::se", false},
      {"warn,kestrane::serv=info,kestrane::server=error", Level::Warn, "kestrane::server", false},
      {"warn,kestrane::serv=info,kestrane::server=error", Level::Info, "kestrane::servo", true},
      {"kestrane::server=debug", Level::Error, "kestrane", false},
      {"warn,kestrane::server=debug", Level::Info, "kestrane", false},
      {"warn,kestrane::server=debug", Level::Warn, "kestrane::llm", true},
      {"warn,kestrane::server=debug", Level::Debug, "kestrane::server", true},
      {"kestrane=error,kestrane::llm=trace", Level::Trace, "kestrane::llm", true},
      {"kestrane=error,kestrane::llm=trace", Level::Warn, "kestrane::config", false},
      {"kestrane::llm=trace , kestrane=error", Level::Warn, "kestrane", false},
      {"info,kestrane::intent=off", Level::Error, "kestrane::intent", false},
      {"info,kestrane::intent=off", Level::Info, "kestrane::server", true},
      // Not filter expressions: "info" instead.
      {"verbose", Level::Info, "kestrane", true},
      {"verbose", Level::Debug, "kestrane", false},
      {"", Level::Info, "kestrane", true},
      {"kestrane=loud", Level::Debug, "kestrane", false},
      {"=debug", Level::Info, "kestrane", true},
      {"info,nope", Level::Debug, "kestrane", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.filter << " / " << c.target);
    // One bad part spoils the whole expression: "info,nope" and "kestrane=loud" both end up as
    // plain info, which refuses Debug.
    EXPECT_EQ(Filter::parse_or_info(c.filter).allows(c.level, c.target), c.allowed);
  }
  // parse reports an unreadable expression as an empty optional, which is how it differs from
  // parse_or_info.
  EXPECT_FALSE(Filter::parse("verbose").has_value());
  EXPECT_TRUE(Filter::parse("DEBUG").has_value());
}

TEST(LogLayout, ConsoleLineWithoutColour) {
  using namespace std::chrono;
  auto t = sys_days{year{2026} / 12 / 16} + hours{0} + minutes{12} + seconds{17} + microseconds{123456};
  // The level is right-aligned to five characters, hence two spaces before INFO and one before
  // ERROR. Thread numbers are padded to two digits, so 1 becomes 01 and 123 stays as it is.
  // Without a thread number the whole ThreadId part is left out.
  EXPECT_EQ(format_line(t, Level::Info, 1u, "kestrane::server", "hello", false),
            "2026-12-16T00:12:17.123456Z  INFO ThreadId(01) kestrane::server: hello\n");
  EXPECT_EQ(format_line(t, Level::Error, 123u, "kestrane", "x", false),
            "2026-12-16T00:12:17.123456Z ERROR ThreadId(123) kestrane: x\n");
  EXPECT_EQ(format_line(t, Level::Warn, std::nullopt, "kestrane", "x", false),
            "2026-12-16T00:12:17.123456Z  WARN kestrane: x\n");
}

TEST(LogLayout, ColourWrapsLevelAndKeepsText) {
  // The time is the current one, so the line can only be checked against a pattern, not a fixed
  // text.
  auto line = format_line(std::chrono::system_clock::now(), Level::Warn, 2u, "kestrane", "m", true);
  EXPECT_NE(line.find("\x1b[33m WARN\x1b[0m"), std::string::npos) << line;
  // Removing the colour sequences must leave exactly the uncoloured layout, including the padding
  // of the level.
  std::string plain = std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
  EXPECT_TRUE(std::regex_match(
      plain, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  WARN ThreadId\(02\) kestrane: m\n)")))
      << plain;
}

// A logged value cannot start a line of its own or reach the terminal as an
// escape sequence, in either format.
TEST(LogLayout, ControlCharactersAreEscapedInBothFormats) {
  using namespace std::chrono;
  const auto t = sys_days{year{2026} / 12 / 16};
  struct Case {
    std::string message;
    std::string pretty;  // the message as the pretty line writes it
    std::string json;    // the "message" member
  };
  const Case cases[] = {
      {"Model m\n2026-12-16T00:00:00.000000Z  INFO kestrane: forged",
       "Model m\\n2026-12-16T00:00:00.000000Z  INFO kestrane: forged",
       R"("Model m\n2026-12-16T00:00:00.000000Z  INFO kestrane: forged")"},
      {"a\r\tb", "a\\r\\tb", R"("a\r\tb")"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m", R"("\u001b[31mred\u001b[0m")"},
      {"del\x7f", "del\\x7f", R"("del\u007f")"},
      {"csi\xC2\x9b" "2J, caf\xC3\xA9", "csi\\u{9b}2J, caf\xC3\xA9", "\"csi\\u009b2J, caf\xC3\xA9\""},
      {"plain", "plain", R"("plain")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pretty);
    const std::string line = format_line(t, Level::Warn, std::nullopt, "kestrane", c.message, false);
    EXPECT_EQ(line, "2026-12-16T00:00:00.000000Z  WARN kestrane: " + c.pretty + "\n");
    const std::string coloured = format_line(t, Level::Warn, 1u, "kestrane", c.message, true);
    // Only the end is compared, since the coloured line has escape sequences of its own further
    // left.
    EXPECT_TRUE(coloured.ends_with(" " + c.pretty + "\n")) << coloured;
    const std::string json = format_json_line(t, Level::Warn, "kestrane", c.message, "");
    EXPECT_NE(json.find(R"("message":)" + c.json + "}"), std::string::npos) << json;
    // The coloured line is left out because its colour codes contain the escape byte. The first
    // newline found must also be the last character, so each output is exactly one line.
    for (const std::string* out : {&line, &json}) {
      EXPECT_EQ(out->find('\n'), out->size() - 1);
      EXPECT_EQ(out->find('\x1b'), std::string::npos);
    }
  }
}

TEST(LogLayout, DailyFileNameUsesUtcDate) {
  using namespace std::chrono;
  // One minute before midnight UTC: a name built from local time in a zone ahead of UTC would say
  // 2026-01-06. Month and day are padded to two digits.
  auto t = sys_days{year{2026} / 1 / 5} + hours{23} + minutes{59};
  EXPECT_EQ(daily_file_name("logs/kestrane.log", t), "logs/kestrane.log.2026-01-05");
}

TEST(LogThreads, MainThreadIsOneAndOthersFollow) {
  EXPECT_EQ(current_thread_number(), 1u);
  unsigned a = 0, b = 0;
  // Each thread is joined before the next starts, so the numbers are handed out in a known order
  // and the writes to a and b do not race with the checks.
  std::thread([&] { a = current_thread_number(); }).join();
  std::thread([&] { b = current_thread_number(); }).join();
  EXPECT_GT(a, 1u);
  EXPECT_GT(b, a);
}

TEST(LogCapture, RecordsEveryLevelFromEveryThreadWhileAlive) {
  // With the filter off, anything enabled below is due to the live Capture alone.
  set_filter(Filter::off());
  EXPECT_FALSE(enabled(Level::Error, "kestrane"));
  {
    Capture capture;
    EXPECT_TRUE(enabled(Level::Trace, "kestrane::x"));
    trace("kestrane::x", "t {}", 1);
    // Joined before the checks, so the record from the other thread is already in the capture.
    std::thread([] { error("kestrane::y", "from {}", "thread"); }).join();
    EXPECT_TRUE(capture.contains(Level::Trace, "kestrane::x", "t 1"));
    EXPECT_TRUE(capture.contains(Level::Error, "kestrane::y", "from thread"));
    // contains compares the whole message: "from" does not match "from thread".
    EXPECT_FALSE(capture.contains(Level::Error, "kestrane::y", "from"));
    EXPECT_EQ(capture.messages(Level::Trace, "kestrane::x"), std::vector<std::string>{"t 1"});
    EXPECT_EQ(capture.records().size(), 2u);
  }
  EXPECT_FALSE(enabled(Level::Trace, "kestrane::x"));
  // A new capture starts empty, so it holds just the one line logged after it, not the two from
  // the first capture.
  Capture later;
  info("kestrane", "after");
  EXPECT_EQ(later.records().size(), 1u);
  // The filter outlives this test, so a default one is put back for the tests that follow.
  set_filter(Filter());
}

TEST(LogFileWriter, DropsNewLinesWhenFullAndFlushesOnStop) {
  // The process id keeps runs at the same time apart; the removal below clears what an earlier
  // process with the same id may have left.
  auto dir = std::filesystem::temp_directory_path() /
             ("kestrane-log-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::string base = (dir / "sub" / "app.log").string();
  {
    FileWriter writer(base, 3);
    // The argument counts days since 1970-01-01: day 20000 is 2024-10-04. An empty result means
    // success; otherwise it holds the failure text.
    ASSERT_EQ(writer.open(20000), std::nullopt);  // creates dir/sub
    for (int i = 0; i < 5; ++i) writer.push(fmt::format("line {}\n", i), 20000);
    EXPECT_EQ(writer.dropped(), 2u);
    writer.start();
    // stop() returns only once the queued lines are in the file. A push after it is counted as
    // dropped, which takes the count from 2 to 3.
    writer.stop();
    writer.push("after stop\n", 20000);
    EXPECT_EQ(writer.dropped(), 3u);
  }
  {
    // A new UTC day starts a new file; a late line of the previous day stays in it.
    FileWriter writer(base);
    writer.push("day one\n", 20000);
    writer.push("day two\n", 20001);
    writer.push("late\n", 20000);
    writer.start();
    writer.stop();
  }
  auto read = [](const std::filesystem::path& p) {
    std::ifstream in(p);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // The second writer opened the same day's file again and appended to it, so "day one" follows
  // the three lines of the first writer.
  EXPECT_EQ(read(base + ".2024-10-04"), "line 0\nline 1\nline 2\nday one\n");
  EXPECT_EQ(read(base + ".2024-10-05"), "day two\nlate\n");
  // The directories it made and the files are the user's alone.
  auto mode = [](const std::filesystem::path& p) {
    // Masking with 0777 removes the file type bits, leaving the permissions to compare.
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(mode(dir), 0700u);
  EXPECT_EQ(mode(dir / "sub"), 0700u);
  EXPECT_EQ(mode(base + ".2024-10-04"), 0600u);
  std::filesystem::remove_all(dir);
}

TEST(LogFileWriter, UnopenableFileIsReported) {
  // Directories cannot be created under /proc, even by root, so open fails whoever runs the test.
  FileWriter writer("/proc/kestrane-cannot-exist/x.log");
  auto failure = writer.open(20000);
  ASSERT_TRUE(failure.has_value());
  EXPECT_NE(failure->find("/proc/kestrane-cannot-exist"), std::string::npos) << *failure;

  // The path is quoted with its control characters, C1 included, escaped.
  FileWriter odd("/proc/kestrane\xC2\x85\n\"x\"/x.log");
  // The bytes C2 85 are U+0085, a control character in the C1 range; the path also holds a newline
  // and double quotes, each of which needs its own escape.
  failure = odd.open(20000);
  ASSERT_TRUE(failure.has_value());
  // The closing quote comes straight after the directory name, so the failure quotes the directory
  // and not the log file inside it.
  EXPECT_NE(failure->find(R"("/proc/kestrane\u{85}\n\"x\"")"), std::string::npos) << *failure;
  EXPECT_EQ(failure->find("\xC2\x85"), std::string::npos) << *failure;
}

}  // namespace
}  // namespace kestrane::log
