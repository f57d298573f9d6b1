// Colour in the console lines: only when standard output is a terminal and
// NO_COLOR is not set to a non-empty value.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "log/setup.hpp"

namespace kestrane::log {
namespace {

// Points standard output at `fd` while it lives.
class StdoutTo {
 public:
  // The member initialiser runs before the body, so saved_ already refers to the old standard
  // output when dup2 puts fd in its place.
  explicit StdoutTo(int fd) : saved_(::dup(STDOUT_FILENO)) { ::dup2(fd, STDOUT_FILENO); }
  ~StdoutTo() {
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  // A duplicate descriptor owned by this object: the destructor copies it back over standard
  // output and then closes it.
  int saved_;
};

TEST(ColorTest, OnlyOnATerminalAndWithoutNoColor) {
  int master = -1;
  int terminal = -1;
  ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const int file = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(file, 0);

  struct Case {
    const char* output;
    int fd;
    std::optional<std::string> no_color;
    bool color;
  };
  // An empty NO_COLOR counts as unset, so the second row still expects colour; on a pipe or file
  // the answer is no whatever the variable holds.
  const Case cases[] = {
      {"terminal", terminal, std::nullopt, true},
      {"terminal", terminal, "", true},
      {"terminal", terminal, "1", false},
      {"pipe", pipe_fds[1], std::nullopt, false},
      {"file", file, std::nullopt, false},
      {"pipe", pipe_fds[1], "1", false},
  };
  // Copied into a string below because setenv and unsetenv may invalidate the pointer getenv
  // returns.
  const char* before = std::getenv("NO_COLOR");
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  for (const Case& c : cases) {
    if (c.no_color) {
      ::setenv("NO_COLOR", c.no_color->c_str(), 1);
    } else {
      ::unsetenv("NO_COLOR");
    }
    // Declared outside the inner block so the check runs after standard output is restored and a
    // failure message reaches the real one.
    bool color = false;
    {
      StdoutTo redirect(c.fd);
      color = color_from_environment();
    }
    EXPECT_EQ(color, c.color) << c.output << " NO_COLOR=" << c.no_color.value_or("(unset)");
  }
  if (saved) {
    ::setenv("NO_COLOR", saved->c_str(), 1);
  } else {
    ::unsetenv("NO_COLOR");
  }
  ::close(master);
  ::close(terminal);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  ::close(file);
}

}  // namespace
}  // namespace kestrane::log
