// Inline images through the running proxy: what reaches the upstream, refusals, counters.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>

#include "images/container_strip.hpp"
#include "images/image_pipeline.hpp"
#include "integration/server/proxy_fixture.hpp"
#include "json/codec.hpp"
#include "support/image_corpus.hpp"

namespace kestrane::testing {
namespace {

namespace fs = std::filesystem;

// The text part comes first and the image second, so a refusal of the image names
// messages[0].content[1]. The tests below look for that path.
std::string chat_with_image(const std::string& data_url, bool stream) {
  std::string body = R"({"model":"remote-model",)";
  if (stream) body += R"("stream":true,)";
  body += R"("messages":[{"role":"user","content":[{"type":"text","text":"what is on my screen?"},)"
          R"({"type":"image_url","image_url":{"url":)";
  // append_json_string writes the surrounding quotes as well as the escapes, which is why the
  // literal before it stops right after the colon.
  append_json_string(body, data_url);
  body += R"(}}]}]})";
  return body;
}

// The image URL of the first image part of a request body that was sent on.
std::string sent_image_url(const std::string& body) {
  // Gives back an empty string when the body does not parse or holds no image part. The parse
  // failure is recorded with EXPECT, so the calling test runs on and compares against that empty
  // string.
  auto parsed = read_chat_request(body);
  EXPECT_TRUE(parsed.ok());
  if (!parsed.ok()) return {};
  for (const ChatMessage& m : parsed->messages) {
    // parts() yields null for content that is not a list of parts, and such a message is passed
    // over.
    if (const auto* parts = m.content.parts()) {
      for (const ContentPart& p : *parts) {
        if (const auto* image = std::get_if<ContentPart::Image>(&p.part)) return image->image_url.url;
      }
    }
  }
  return {};
}

class ImageRequestTest : public ProxyTest {
 protected:
  // The process id keeps test processes that run side by side out of each other's cache. Clearing
  // the directory before each test matters because the tests count cache hits exactly: an entry
  // left behind would turn an expected miss into a hit.
  ImageRequestTest()
      : cache_dir_(fs::temp_directory_path() / ("kestrane-proxy-images-" + std::to_string(::getpid()))) {
    fs::remove_all(cache_dir_);
  }
  ~ImageRequestTest() override { fs::remove_all(cache_dir_); }
  // The tweak runs after the cache directory is set, so it sees that value and may replace it. The
  // default is an empty function, which must be tested first because calling one throws.
  void start(const std::function<void(Config&)>& tweak = {}) {
    start_proxy([this, &tweak](Config& c) {
      c.cache.cache_dir = cache_dir_.string();
      if (tweak) tweak(c);
    });
  }
  fs::path cache_dir_;
};

TEST_F(ImageRequestTest, LargeScreenshotLeavesSmallerAndTheSameEveryTime) {
  // The form of the answer follows the forwarded body: a request that still asks for a stream gets
  // SSE chunks, the others get one JSON object.
  upstream_.set_handler([](const RecordedRequest& r) {
    if (r.body.find(R"("stream":true)") != std::string::npos) return FakeReply::stream(sse_chunks(3, 4));
    return FakeReply::json(200, R"({"id":"u","usage":{"prompt_tokens":3,"completion_tokens":4}})");
  });
  start();
  // Larger than the old fixed 2 MiB body limit once in base64.
  const std::string png = rgba_png(2560, 1600, false);
  const std::string url = "data:image/png;base64," + images::base64_encode(png);
  // Base64 turns 3 bytes into 4 characters, so the PNG itself must be over about 1.5 MiB for this
  // to hold. If the generated image ever compresses better, the test stops here instead of passing
  // without having sent a large body.
  ASSERT_GT(url.size(), 2u * 1024 * 1024);

  struct Case {
    const char* name;
    bool stream;
    std::vector<std::string> headers;
  };
  // The order matters for the counters below: the first request fills the cache, and the other two
  // find the same image there.
  const Case cases[] = {
      {"bypass", false, {"X-Kestrane-Bypass: true"}},
      {"bypass again", false, {"X-Kestrane-Bypass: true"}},
      {"stream", true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = chat_with_image(url, c.stream);
    CurlReply r = post_chat(body, c.headers);
    EXPECT_EQ(r.status, 200) << r.body;
  }
  // Wherever each went (the stream may take the fast local route), every
  // request carried the same processed image.
  std::vector<RecordedRequest> sent = upstream_.requests();
  // The local server also receives the proxy's own classification calls. They are left out, or the
  // count of three would be off whenever a request was classified.
  for (const RecordedRequest& r : local_.requests()) {
    if (!is_classification_call(r)) sent.push_back(r);
  }
  ASSERT_EQ(sent.size(), 3u);
  const std::string first = sent_image_url(sent[0].body);
  // rfind with position 0 can match only at the start, so this is a prefix test. The PNG has left
  // as a JPEG.
  EXPECT_EQ(first.rfind("data:image/jpeg;base64,", 0), 0u) << first.substr(0, 40);
  EXPECT_LT(sent[0].body.size(), url.size() / 4);
  for (const RecordedRequest& r : sent) EXPECT_EQ(sent_image_url(r.body), first);
  // The sent image is the processed one: scaled to 1024 on its longer side.
  auto payload = images::parse_data_url(first);
  ASSERT_TRUE(payload.has_value());
  const ImageFacts facts = read_image(*images::base64_decode(payload->payload));
  // 2560x1600 is scaled by 1024/2560 = 0.4, which makes the height 1600 * 0.4 = 640.
  EXPECT_EQ(facts.width, 1024);
  EXPECT_EQ(facts.height, 640);

  // A cache hit counts as processed too: one miss and two hits give 3 processed. The byte count
  // likewise grows on each request, by the size of the decoded PNG and not of its base64 text.
  EXPECT_EQ(stat("images", "processed"), 3u);
  EXPECT_EQ(stat("images", "cache_hits"), 2u);
  EXPECT_EQ(stat("images", "bytes_in"), 3u * png.size());
  EXPECT_EQ(stat("images", "failures"), 0u);
  EXPECT_LT(stat("images", "bytes_out"), stat("images", "bytes_in") / 4);
  CurlCall get;
  get.method = "GET";
  // The local string named url hides the fixture's method, hence the qualified call.
  get.url = ProxyTest::url("/metrics");
  const CurlReply metrics = perform(get);
  // The newlines on both sides pin a whole line, so a value such as 30 or a help line that
  // mentions the metric cannot match.
  EXPECT_NE(metrics.body.find("\nkestrane_images_processed_total 3\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("\nkestrane_image_cache_hits_total 2\n"), std::string::npos);
  EXPECT_NE(metrics.body.find("\nkestrane_image_bytes_total{direction=\"in\"} " +
                              std::to_string(3 * png.size()) + "\n"),
            std::string::npos);
}

// The Messages and Responses fronts process their inline images too, and
// splice the processed image into the body as sent: every other byte, member
// order and layout included, leaves as it came, the same every time.
TEST_F(ImageRequestTest, MessagesAndResponsesImagesAreProcessedInPlace) {
  upstream_.set_handler([](const RecordedRequest& r) {
    if (r.target.starts_with("/v1/messages")) {
      return FakeReply::json(200, R"({"id":"m","type":"message","role":"assistant","content":[],"usage":{"input_tokens":1,"output_tokens":1}})");
    }
    return FakeReply::json(200, R"({"id":"r","object":"response","output":[],"usage":{"input_tokens":1,"output_tokens":1}})");
  });
  start_proxy([this](Config& c) {
    c.cache.cache_dir = cache_dir_.string();
    // Both fronts are pointed at the same fake upstream, so one list of recorded requests serves
    // both cases.
    c.messages.upstream_url = upstream_.url("");
    // With no fast local intents the question stays off the fast local route. The checks below
    // index into upstream_ and need both sends to arrive there.
    c.routing.fast_local_intents.clear();
  });
  const std::string png = images::base64_encode(rgba_png(2560, 1600, false));
  // The uneven spaces and the data member placed before media_type would not survive parsing and
  // writing the body anew, so the comparison of head and tail below would catch that.
  const std::string messages_head =
      R"({ "max_tokens" : 8, "model":"claude-x", "messages":[{"role":"user","content":[)"
      R"({"type":"image","source":{"data":")";
  const std::string messages_tail =
      R"(","media_type":"image/png","type":"base64"}},{"type":"text","text":"what is this?"}]}]})";
  // Here the media type stands in front of the image data, inside the data URL. In the Messages
  // body it comes after the data, so the two cases expect their change on different sides.
  const std::string responses_head =
      R"({"input":[{"role":"user","type":"message","content":[{"type":"input_text","text":"what is this?"},)"
      R"({"image_url":"data:image/png;base64,)";
  const std::string responses_tail = R"(","type":"input_image"}]}],"model":"gpt-x"})";
  struct Case {
    std::string path, head, tail;
  };
  for (const Case& c : {Case{"/v1/messages", messages_head, messages_tail},
                        Case{"/v1/responses", responses_head, responses_tail}}) {
    SCOPED_TRACE(c.path);
    // The upstream keeps the requests of the earlier path, so this one's begin at this offset: 0
    // for the first path, 2 for the second.
    const std::size_t before = upstream_.request_count();
    for (int i = 0; i < 2; ++i) {
      CurlCall call = json_post(url(c.path), c.head + png + c.tail,
                                {"x-api-key: k", "anthropic-version: 2023-06-01"});
      CurlReply r = perform(call);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    ASSERT_EQ(upstream_.request_count(), before + 2);
    const std::string sent = upstream_.requests()[before].body;
    // The second send takes its image from the cache and must still match the first byte for byte.
    EXPECT_EQ(upstream_.requests()[before + 1].body, sent);
    // The head and tail around the image are the client's bytes, but for the new media type.
    std::string head = c.head;
    std::string tail = c.tail;
    if (c.path == "/v1/messages") {
      // 9 is the length of "image/png". The replacement is one character longer, so the payload
      // must be cut out using the changed head and tail, not the client's.
      tail.replace(tail.find("image/png"), 9, "image/jpeg");
    } else {
      head.replace(head.find("image/png"), 9, "image/jpeg");
    }
    // These two stop the test on a mismatch because the cut below subtracts both lengths from the
    // size of the body, which is only meaningful once head and tail are known to be there.
    ASSERT_EQ(sent.rfind(head, 0), 0u) << sent.substr(0, 200);
    ASSERT_TRUE(sent.ends_with(tail)) << sent.substr(sent.size() - 200);
    const std::string payload = sent.substr(head.size(), sent.size() - head.size() - tail.size());
    EXPECT_LT(payload.size(), png.size() / 4);
    EXPECT_EQ(payload.rfind("/9j/", 0), 0u);  // a JPEG's first bytes in base64
    const ImageFacts facts = read_image(*images::base64_decode(payload));
    EXPECT_EQ(facts.width, 1024);
  }
  // Two paths with two sends each make 4. Only the very first send misses: the Responses requests
  // find the image that the Messages requests stored, so the cache is shared between the fronts.
  EXPECT_EQ(stat("images", "processed"), 4u);
  EXPECT_EQ(stat("images", "cache_hits"), 3u);
}

TEST_F(ImageRequestTest, UndecodableImageIsRefusedAndNothingIsSent) {
  start();
  struct Case {
    const char* name;
    std::string url;
  };
  // The two cases fail at different steps. The first is sound base64 with a PNG signature but no
  // image behind it; the second already fails as base64, since '!' is not in that alphabet.
  const Case cases[] = {
      {"garbage after a png signature",
       "data:image/png;base64," + images::base64_encode("\x89PNG\r\n\x1a\n" + std::string(300, 'q'))},
      {"bad base64", "data:image/png;base64,iVBORw0KGgo!!!!"},
  };
  std::uint64_t refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CurlReply r = post_chat(chat_with_image(c.url, false), {"X-Kestrane-Bypass: true"});
    EXPECT_EQ(r.status, 400);
    EXPECT_NE(r.body.find("messages[0].content[1]"), std::string::npos) << r.body;
    ++refused;
    EXPECT_EQ(stat("images", "failures"), refused);
  }
  // The local server is included, so not even a classification call goes out for a refused
  // request.
  EXPECT_EQ(upstream_.request_count() + local_.request_count(), 0u);
  EXPECT_EQ(stat("", "requests_processed"), 0u);
}

TEST_F(ImageRequestTest, LinksAndOtherFormatsGoOnUnchangedAndBrokenImagesWithoutMetadata) {
  upstream_.set_handler([](const RecordedRequest&) {
    return FakeReply::json(200, R"({"id":"u","usage":{"prompt_tokens":1,"completion_tokens":1}})");
  });
  start();
  const std::string link = "https://example.com/screen.png";
  // TIFF is not among the formats allowed by default, so it passes through untouched. The next
  // test allows it and gets a different outcome.
  const std::string tiff = "data:image/tiff;base64," + images::base64_encode(photo_tiff(64, 64));
  // Its header reads, its pixels end half-way: it cannot be decoded, and
  // leaves with its ancillary chunks cut out.
  const std::string png = screenshot_png(1280, 800);
  const std::string cut = png.substr(0, png.size() / 2);
  std::string reason;
  const std::optional<std::string> stripped = images::strip_png(cut, reason);
  ASSERT_TRUE(stripped.has_value()) << reason;
  // Without this check an image that had nothing to strip would make the expected URL equal to the
  // one sent in, and the test would pass even if no metadata were removed.
  ASSERT_NE(*stripped, cut);
  const std::string truncated = "data:image/png;base64," + images::base64_encode(cut);
  const std::string urls[] = {link, tiff, truncated};
  const std::string expected[] = {link, tiff,
                                  "data:image/png;base64," + images::base64_encode(*stripped)};
  for (const std::string& url : urls) {
    CurlReply r = post_chat(chat_with_image(url, false), {"X-Kestrane-Bypass: true"});
    EXPECT_EQ(r.status, 200);
  }
  ASSERT_EQ(upstream_.request_count(), 3u);
  // The requests were made one after another, so the recorded order is that of urls.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent_image_url(upstream_.requests()[i].body), expected[i]) << i;
  }
  // All three went on, but only one of them counts as processed.
  EXPECT_EQ(stat("images", "processed"), 1u);
}

// An allowed format that neither decodes nor can be walked block by block is refused.
TEST_F(ImageRequestTest, UndecodedImageWhoseMetadataCannotBeRemovedIsRefused) {
  // The extension is added to the default list, so the other formats stay allowed. It takes TIFF
  // from being passed through to being processed.
  start([](Config& c) { c.image_pipeline.allowed_extensions.push_back(".tiff"); });
  const std::string tiff = photo_tiff(64, 64);
  const std::string url =
      "data:image/tiff;base64," + images::base64_encode(tiff.substr(0, tiff.size() / 2));
  CurlReply r = post_chat(chat_with_image(url, false), {"X-Kestrane-Bypass: true"});
  // A truncated PNG still goes on with its chunks cut out, but for this half TIFF there is no such
  // way out, so the request ends in a 400 that names the image part.
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.body.find("messages[0].content[1]"), std::string::npos) << r.body;
  EXPECT_EQ(upstream_.request_count(), 0u);
}

}  // namespace
}  // namespace kestrane::testing
