// The error kinds: statuses, codes, texts, reply bodies and cause chains.
#include "error/error.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>

#include "config/config_error.hpp"
#include "error/client_error.hpp"
#include "error/io_error.hpp"

namespace kestrane {
namespace {

struct TextKindCase {
  Error error;
  int status;
  std::string_view code;
  std::string_view display;
  std::string_view debug;
};

TEST(Error, TextKindsHaveStatusCodeDisplayAndDebug) {
  const TextKindCase cases[] = {
      {Error::llm("m"), 502, "LLM_ERROR", "LLM inference error: m", R"(Llm("m"))"},
      {Error::intent("m"), 500, "INTENT_ERROR", "Intent classification error: m", R"(Intent("m"))"},
      {Error::image("m"), 422, "IMAGE_ERROR", "Image processing error: m", R"(Image("m"))"},
      {Error::timeout("m"), 504, "TIMEOUT_ERROR", "Timeout error: m", R"(Timeout("m"))"},
      {Error::invalid_request("m"), 400, "INVALID_REQUEST", "Invalid request: m",
       R"(InvalidRequest("m"))"},
      {Error::upstream("Failed to call upstream: x"), 502, "UPSTREAM_ERROR",
       "Upstream error: Failed to call upstream: x", R"(Upstream("Failed to call upstream: x"))"},
      {Error::routing("m"), 500, "ROUTING_ERROR", "Routing error: m", R"(Routing("m"))"},
      {Error::tool_execution("m"), 500, "TOOL_EXECUTION_ERROR", "Tool execution error: m",
       R"(ToolExecution("m"))"},
      {Error::not_found("m"), 404, "NOT_FOUND", "Not found: m", R"(NotFound("m"))"},
      {Error::forbidden("m"), 403, "FORBIDDEN", "Forbidden: m", R"(Forbidden("m"))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(c.error.http_status(), c.status);
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
    EXPECT_EQ(c.error.cause(), nullptr);
    // The API's error shape: members in ascending order, the type by status.
    const std::string_view type = c.status == 404   ? "not_found_error"
                                  : c.status == 403 ? "permission_error"
                                  : c.status >= 500 ? "server_error"
                                                    : "invalid_request_error";
    EXPECT_EQ(c.error.reply_body(),
              fmt::format(R"({{"error":{{"code":"{}","message":"{}","param":null,"type":"{}"}}}})", c.code,
                          c.display, type));
  }
}

TEST(Error, ConfigErrorIsWrappedWithItsDisplayAndDebug) {
  ConfigError not_found = ConfigError::not_found(
      "Configuration file not found: \"kestrane.yaml\". Create one from config/default.yaml");
  Error e = not_found;
  EXPECT_EQ(e.kind(), Error::Kind::Config);
  EXPECT_EQ(e.http_status(), 500);
  EXPECT_EQ(e.code(), "CONFIG_ERROR");
  EXPECT_EQ(e.display(),
            "Configuration error: Configuration file not found: Configuration file not found: "
            "\"kestrane.yaml\". Create one from config/default.yaml");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->display(), not_found.display());
  EXPECT_EQ(e.cause()->cause(), nullptr);

  Error v = ConfigError::validation("server.bind must not be empty");
  EXPECT_EQ(v.debug(), R"(Config(Validation("server.bind must not be empty")))");
}

TEST(Error, IoErrorIsWrapped) {
  Error e = IoError(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(e.http_status(), 500);
  EXPECT_EQ(e.code(), "IO_ERROR");
  EXPECT_EQ(e.display(), "IO error: No such file or directory (os error 2)");
  EXPECT_EQ(e.debug(), R"(Io(Os { code: 2, message: "No such file or directory" }))");
  Error other = IoError::other("disk on fire");
  EXPECT_EQ(other.display(), "IO error: disk on fire");
}

TEST(Error, ReplyBodyEscapesAndKeepsUtf8) {
  Error e = Error::invalid_request("a \"q\" \\ \n\x01 \xE2\x86\x92 \xFF");
  EXPECT_EQ(e.reply_body(),
            "{\"error\":{\"code\":\"INVALID_REQUEST\",\"message\":\"Invalid request: a \\\"q\\\" "
            "\\\\ \\n\\u0001 \xE2\x86\x92 \xEF\xBF\xBD\",\"param\":null,\"type\":\"invalid_request_error\"}}");
}

TEST(Error, ErrorTypeFollowsTheStatus) {
  const std::pair<int, std::string_view> cases[] = {
      {400, "invalid_request_error"}, {401, "authentication_error"}, {403, "permission_error"},
      {404, "not_found_error"},       {413, "invalid_request_error"}, {415, "invalid_request_error"},
      {422, "invalid_request_error"}, {429, "rate_limit_error"},      {500, "server_error"},
      {502, "server_error"},          {503, "server_error"},          {504, "server_error"},
  };
  for (const auto& [status, type] : cases) EXPECT_EQ(error_type_for_status(status), type) << status;
}

TEST(Error, DebugQuoteEscapes) {
  EXPECT_EQ(debug_quote("a\"b\\c\nd\te\r\x1b"), R"("a\"b\\c\nd\te\r\u{1b}")");
  EXPECT_EQ(debug_quote("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // C1 controls (U+0080..U+009F) are escaped like C0; their neighbours are not.
  struct Case {
    std::string_view text;
    std::string_view quoted;
  };
  const Case cases[] = {
      {"a\xC2\x85z", R"("a\u{85}z")"},
      {"\xC2\x80\xC2\x9F", R"("\u{80}\u{9f}")"},
      {"\x7f", R"("\u{7f}")"},
      {"\xC2\xA0\xC2\xBF", "\"\xC2\xA0\xC2\xBF\""},  // U+00A0, U+00BF
      {"\xC3\x85", "\"\xC3\x85\""},                  // U+00C5
      {"\xE2\x80\x85", "\"\xE2\x80\x85\""},          // U+2005: 0x85 as a continuation byte
      {"\xC2", "\"\xC2\""},                          // a lone lead byte stays as it is
  };
  for (const auto& c : cases) EXPECT_EQ(debug_quote(c.text), c.quoted) << c.text;
}

TEST(Error, ErrorChainJoinsEveryCause) {
  auto os = std::make_shared<IoError>(std::make_error_code(std::errc::connection_refused));
  auto connect = std::make_shared<TextCause>("ConnectError", "tcp connect error", os);
  ClientError client(ClientError::Kind::Connect, "error sending request", connect);
  EXPECT_EQ(error_chain(client),
            "error sending request \u2192 tcp connect error \u2192 Connection refused (os error 111)");
  EXPECT_EQ(error_chain(ClientError(ClientError::Kind::Timeout, "timed out")), "timed out");

  Error wrapped = client;
  EXPECT_EQ(wrapped.http_status(), 502);
  EXPECT_EQ(wrapped.code(), "HTTP_ERROR");
  EXPECT_EQ(wrapped.display(), "HTTP request error: error sending request");
  EXPECT_EQ(wrapped.debug(),
            R"(Http(ClientError::Connect("error sending request", ConnectError("tcp connect error", )"
            R"(Os { code: 111, message: "Connection refused" }))))");
  EXPECT_TRUE(client.is_connect());
}

}  // namespace
}  // namespace kestrane
