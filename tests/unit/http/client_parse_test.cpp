// The outbound client's response reading and target parsing, without sockets.
#include <gtest/gtest.h>

#include <cstdlib>

#include "http/client_parse.hpp"
#include "http/client_url.hpp"

namespace kestrane::http {
namespace {

// Three checks in turn: the verdict for a table of heads, the normalising of header names and
// values, and the reading of a folded line.
TEST(ResponseHead, ParsesStatusHeadersAndLength) {
  struct Case {
    const char* name;
    std::string bytes;
    HeadParse result;
    int status;
    std::size_t consumed;
  };
  // X-A has blanks on both sides of its value so that trimming can be checked below. The four
  // bytes of BODY come after the blank line and are not part of the head, hence the expected
  // ok.size() - 4.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nX-A:  b \r\n\r\nBODY";
  // The consumed count includes the blank line: a 12-byte status line plus two CRLF pairs gives
  // 16, and 22 bytes plus two bare newlines gives 24. A malformed line is refused once the head
  // has ended; until then the answer is Incomplete. A head past the size limit is Invalid even
  // without an end, so waiting for more input has a limit.
  const std::vector<Case> cases = {
      {"complete", ok, HeadParse::Done, 200, ok.size() - 4},
      {"no reason phrase", "HTTP/1.1 204\r\n\r\n", HeadParse::Done, 204, 16},
      {"bare newlines", "HTTP/1.0 404 Not Found\n\n", HeadParse::Done, 404, 24},
      {"incomplete", "HTTP/1.1 200 OK\r\nContent-", HeadParse::Incomplete, 0, 0},
      {"not http", "SSH-2.0-OpenSSH\r\n\r\n", HeadParse::Invalid, 0, 0},
      {"bad status", "HTTP/1.1 2x0 OK\r\n\r\n", HeadParse::Invalid, 0, 0},
      {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\n\r\n", HeadParse::Invalid, 0, 0},
      {"space in name", "HTTP/1.1 200 OK\r\nbad name: x\r\n\r\n", HeadParse::Invalid, 0, 0},
      {"head too long", "HTTP/1.1 200 OK\r\nx: " + std::string(kMaxResponseHead, 'a'), HeadParse::Invalid, 0, 0},
      {"malformed line, head not ended", "HTTP/1.1 200 OK\r\nbroken\r\n", HeadParse::Incomplete, 0, 0},
      {"empty status line", "\r\nHTTP/1.1 200 OK\r\n", HeadParse::Invalid, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseHead head;
    std::size_t consumed = 0;
    EXPECT_EQ(parse_response_head(c.bytes, head, consumed), c.result);
    // The zeros in the Incomplete and Invalid rows are not compared with anything.
    if (c.result != HeadParse::Done) continue;
    EXPECT_EQ(head.status, c.status);
    EXPECT_EQ(consumed, c.consumed);
  }
  ResponseHead head;
  std::size_t consumed = 0;
  ASSERT_EQ(parse_response_head(ok, head, consumed), HeadParse::Done);
  ASSERT_EQ(head.headers.size(), 2u);
  // Names come out lower-cased, so lookups need no case folding of their own.
  EXPECT_EQ(head.headers[0].name, "content-type");
  EXPECT_EQ(head.headers[1].name, "x-a");
  EXPECT_EQ(head.headers[1].value, "b");

  // A continuation line folds into the value before it.
  ASSERT_EQ(parse_response_head("HTTP/1.1 200 OK\r\nX-Long: one\r\n \t two \r\n\r\n", head, consumed),
            HeadParse::Done);
  // The same head object held two headers from the parse above, so a count of one also requires
  // the new parse to drop the old list.
  ASSERT_EQ(head.headers.size(), 1u);
  EXPECT_EQ(head.headers[0].name, "x-long");
  EXPECT_EQ(head.headers[0].value, "one two");
}

// Runs a body through the decoder in pieces of `step` bytes.
std::pair<std::string, bool> decode(const std::string& head_text, const std::string& body, std::size_t step,
                                     bool eof_at_end = false) {
  ResponseHead head;
  std::size_t consumed = 0;
  // A fatal ASSERT cannot be used here, because it returns from the function without a value.
  EXPECT_EQ(parse_response_head(head_text, head, consumed), HeadParse::Done);
  bool valid = false;
  // The framing is chosen from the head alone; valid turns false when the headers do not describe
  // a usable one.
  BodyDecoder decoder = BodyDecoder::for_response(head, valid);
  if (!valid) return {"<invalid>", false};
  std::string out;
  // Stops feeding once the decoder is done. With a step larger than the body, the decoder itself
  // has to stop at the right byte.
  for (std::size_t at = 0; at < body.size() && !decoder.done(); at += step) {
    std::string_view in(body.data() + at, std::min(step, body.size() - at));
    if (!decoder.feed(in, out)) return {out + "<bad framing>", false};
  }
  // A body with neither a length nor chunks ends when the connection closes, so the decoder must
  // be told of it.
  if (eof_at_end) decoder.on_eof();
  return {out, decoder.done()};
}

TEST(BodyDecoder, StripsEveryFramingInAnyPieces) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes are hexadecimal: 1A is 26, the length of the alphabet. The extension after 5 and
  // the trailer after the last chunk must not reach the output.
  const std::string chunked_body = "5;ext=1\r\nhello\r\n1A\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\nTrailer: x\r\n\r\n";
  // Steps of 1 and 2 split size lines and CRLF pairs between calls, so state must carry over from
  // one feed to the next; 1000 delivers each body whole.
  for (std::size_t step : {1u, 2u, 7u, 1000u}) {
    SCOPED_TRACE(step);
    EXPECT_EQ(decode(chunked, chunked_body, step), std::pair(std::string("helloabcdefghijklmnopqrstuvwxyz"), true));
    EXPECT_EQ(decode("HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", "hello", step),
              std::pair(std::string("hello"), true));
    EXPECT_EQ(decode("HTTP/1.1 200 OK\r\n\r\n", "until close", step, true),
              std::pair(std::string("until close"), true));
  }
  // Ends exactly at its length; what follows is not body.
  EXPECT_EQ(decode("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", "abcdef", 100), std::pair(std::string("abc"), true));
  // The empty body means feed is not called, so the decoder must be done from the start.
  EXPECT_EQ(decode("HTTP/1.1 204 No Content\r\n\r\n", "", 1), std::pair(std::string(), true));
  // Nine bytes were promised and five came: they are handed out, but the body does not count as
  // complete.
  EXPECT_EQ(decode("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\n", "short", 100), std::pair(std::string("short"), false));
  EXPECT_FALSE(decode(chunked, "zz\r\n", 1).second);
  // After three bytes of data a line end is due, and XY comes instead.
  EXPECT_FALSE(decode(chunked, "3\r\nabcXY", 1).second);
  EXPECT_FALSE(decode("HTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", "", 1).second);
  EXPECT_FALSE(decode("HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "", 1).second);
}

TEST(Target, SplitsUrls) {
  struct Case {
    const char* url;
    bool ok;
    bool tls;
    const char* host;
    std::uint16_t port;
    const char* authority;
    const char* path;
  };
  // A default port, 443 or 80, is left out of the authority. IPv6 brackets stay in the authority
  // but not in the host. A missing path becomes a slash, also in front of a bare query. Port 99999
  // does not fit 16 bits.
  const Case cases[] = {
      {"https://api.example.com/v1/chat/completions", true, true, "api.example.com", 443, "api.example.com", "/v1/chat/completions"},
      {"http://127.0.0.1:8081/v1/chat/completions?x=1", true, false, "127.0.0.1", 8081, "127.0.0.1:8081", "/v1/chat/completions?x=1"},
      {"HTTP://[::1]:9/", true, false, "::1", 9, "[::1]:9", "/"},
      {"http://host", true, false, "host", 80, "host", "/"},
      {"http://host?q", true, false, "host", 80, "host", "/?q"},
      {"ftp://host/", false, false, "", 0, "", ""},
      {"http://:80/", false, false, "", 0, "", ""},
      {"http://host:99999/", false, false, "", 0, "", ""},
      {"not a url", false, false, "", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto t = parse_target(c.url);
    ASSERT_EQ(t.has_value(), c.ok);
    if (!t) continue;
    EXPECT_EQ(t->tls, c.tls);
    EXPECT_EQ(t->host, c.host);
    EXPECT_EQ(t->port, c.port);
    EXPECT_EQ(t->authority, c.authority);
    EXPECT_EQ(t->path, c.path);
  }
}

TEST(ProxySettings, NoProxyMatchesHostsAndDomains) {
  ProxySettings s;
  // This is the proxy for https targets, itself reached over plain http. The http proxy stays
  // unset.
  s.https = parse_target("http://proxy:3128");
  s.no_proxy = {"localhost", ".internal.example", "10.0.0.1"};
  // The parse result is dereferenced unchecked, so pass only URLs that parse. A null result from
  // for_target means a direct connection.
  auto via = [&](const char* url) { return s.for_target(*parse_target(url)) != nullptr; };
  EXPECT_TRUE(via("https://api.example.com/"));
  EXPECT_FALSE(via("https://localhost/"));
  // An entry with a leading dot covers subdomains and the bare domain, but not a name that merely
  // ends in the same letters, such as notinternal.example.
  EXPECT_FALSE(via("https://a.internal.example/"));
  EXPECT_FALSE(via("https://internal.example/"));
  EXPECT_TRUE(via("https://notinternal.example/"));
  // The entry names no port, so it matches the host on any port.
  EXPECT_FALSE(via("https://10.0.0.1:8443/"));
  EXPECT_FALSE(via("http://api.example.com/"));  // no http proxy set
  s.no_proxy = {"*"};
  EXPECT_FALSE(via("https://api.example.com/"));
}

// Loopback targets never go through a proxy of the environment, whatever
// no_proxy lists (here: nothing, or an unrelated host).
TEST(ProxySettings, LoopbackIsAlwaysDirect) {
  const struct {
    const char* url;
    bool proxied;
  } cases[] = {
      {"http://localhost:8081/v1/chat/completions", false},
      {"http://LOCALHOST:8081/", false},
      {"http://localhost.:8081/", false},
      {"http://model.localhost/", false},
      {"http://127.0.0.1:8081/", false},
      {"http://127.8.9.10/", false},
      {"http://[::1]:8081/", false},
      {"http://[::ffff:127.0.0.1]:8081/", false},
      {"https://127.0.0.1:8443/", false},
      {"http://128.0.0.1/", true},
      {"http://[::2]/", true},
      {"http://[::ffff:10.0.0.1]/", true},
      {"http://localhost.example.com/", true},
      {"http://mylocalhost/", true},
      {"https://api.example.com/", true},
  };
  for (const char* no_proxy : {"", "other.example"}) {
    ProxySettings s;
    s.http = parse_target("http://proxy:3128");
    s.https = parse_target("http://proxy:3128");
    if (*no_proxy) s.no_proxy = {no_proxy};
    for (const auto& c : cases) {
      EXPECT_EQ(s.for_target(*parse_target(c.url)) != nullptr, c.proxied) << c.url << " no_proxy=" << no_proxy;
    }
  }
}

}  // namespace
}  // namespace kestrane::http
