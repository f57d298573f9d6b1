// The local model client, the model classifier's fallback and the pipeline
// against a fake local model on 127.0.0.1.
#include "llm/llm_client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <regex>
#include <thread>

#include "http/client.hpp"
#include "intent/fast_classifier.hpp"
#include "json/codec.hpp"
#include "log/log.hpp"
#include "pipeline/pipeline.hpp"
#include "support/fake_http_server.hpp"

namespace kestrane {
namespace {

namespace asio = boost::asio;
using asio::awaitable;
using testing::FakeHttpServer;
using testing::FakeReply;
using testing::RecordedRequest;
using namespace std::chrono_literals;

// A chat completion whose first choice says `content`.
std::string completion(std::string_view content) {
  // The content is escaped into a JSON string, so a model answer that is itself JSON ends up
  // nested: {"intent":"SHELL"} travels as "{\"intent\":\"SHELL\"}" and has to be parsed a second
  // time by the classifier.
  std::string body = R"({"id":"c1","object":"chat.completion","created":1,"model":"m","choices":[)"
                     R"({"index":0,"message":{"role":"assistant","content":)";
  append_json_string(body, content);
  body += R"(},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":4,"total_tokens":7}})";
  return body;
}

// Members are filled by position. The three optional ones after the content stay unset, so a
// change to their order or number in ChatMessage has to be followed here.
ChatMessage msg(MessageRole role, MessageContent content) {
  return ChatMessage{role, std::move(content), std::nullopt, std::nullopt, std::nullopt};
}

// Runs the code under test on an io_context served by two background threads, while the test body
// waits on its own thread in run(). Clients and pipelines are created on this context's executor,
// so they depend on the threads from SetUp and must be done before TearDown stops them.
class LocalModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The work guard already exists at this point, so run() does not return even though nothing
    // has been posted yet.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  void TearDown() override {
    // The guard must go before the joins. While it is held, run() waits for more work and the
    // joins would never return.
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // The limit of five seconds is ample for a fake server that answers at once. Tests about time
  // limits pass their own value.
  LlmConfig llm_config(std::string endpoint, std::uint64_t timeout_secs = 5) {
    LlmConfig config;
    config.endpoint = std::move(endpoint);
    config.model = "local-test-model";
    config.timeout_secs = timeout_secs;
    return config;
  }

  LlmClient make_client(LlmConfig config) {
    auto client = LlmClient::create(std::move(config), io_.get_executor());
    EXPECT_TRUE(client.ok());
    return std::move(client).value();
  }

  // Runs a coroutine on the test's io_context and waits (bounded) for it.
  // (Wrapped in an optional: use_future needs a default-constructible value.)
  template <class T>
  T run(awaitable<T> task) {
    // The task is handed over as a parameter, not a capture, so it lives in the coroutine's own
    // frame for as long as that runs.
    auto wrapped = [](awaitable<T> inner) -> awaitable<std::optional<T>> { co_return co_await std::move(inner); };
    auto future = asio::co_spawn(io_, wrapped(std::move(task)), asio::use_future);
    if (future.wait_for(20s) != std::future_status::ready) {
      ADD_FAILURE() << "coroutine did not finish";
      // There is no value to return here, and the stuck coroutine may still refer to locals of the
      // test, so unwinding the stack under it is not an option.
      std::abort();
    }
    // get() rethrows an exception that escaped the coroutine. Otherwise the optional holds a
    // value, because the wrapper finishes only by returning one.
    return *future.get();
  }

  // Sends one fixed user message with a short system prompt, for tests that care about the
  // transport and not the content. The client is taken by reference, which holds because run()
  // returns only once the call is over.
  Result<ChatCompletionResponse> complete(const LlmClient& client) {
    std::vector<ChatMessage> messages{msg(MessageRole::User, "hello")};
    return run(client.chat_completion(std::move(messages), "be brief"));
  }

  asio::io_context io_;
  // Declared after io_ because it is built from it; members are also destroyed in reverse order,
  // so the guard never outlives its context.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(io_);
  std::vector<std::thread> threads_;
};

TEST_F(LocalModelTest, ClassifiesThroughTheModelWithTheExactRequest) {
  FakeHttpServer model([](const RecordedRequest&) {
    return FakeReply::json(200, completion(R"({"intent": "DEBUG", "confidence": 0.85, "reasoning": "trace"})"));
  });
  model.start();
  // The query string is part of the endpoint to check that it survives into the request target,
  // which is compared below.
  const IntentClassifier classifier(make_client(llm_config(model.url("/v1/chat/completions?x=1"))), {});
  // Only the text of the last user message should reach the prompt. The system message and the
  // later assistant answer are left out, the image part is skipped, and the two text parts are
  // joined with a line break into "why does it\ncrash?".
  const std::vector<ChatMessage> conversation{
      msg(MessageRole::System, "sys"),
      msg(MessageRole::User, std::vector<ContentPart>{ContentPart::text("why does it"),
                                                      ContentPart::image("a.png"), ContentPart::text("crash?")}),
      msg(MessageRole::Assistant, "later answer")};

  log::Capture capture;
  auto got = run(classifier.classify(conversation));
  ASSERT_TRUE(got.ok()) << got.error().display();
  EXPECT_EQ(got->intent, Intent::Debug);
  // The f suffix is needed: 0.85 has no exact binary form, so the float and the double nearest to
  // it differ and would not compare equal.
  EXPECT_EQ(got->confidence, 0.85f);
  EXPECT_EQ(got->reasoning, "trace");
  EXPECT_TRUE(capture.messages(log::Level::Error, "kestrane::llm").empty());

  ASSERT_EQ(model.request_count(), 1u);
  const RecordedRequest request = model.requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/v1/chat/completions?x=1");
  // header() gives a null pointer for a header that was not sent. No key is configured here, so
  // there must be no authorization header.
  EXPECT_EQ(request.header("authorization"), nullptr);
  ASSERT_NE(request.header("content-type"), nullptr);
  EXPECT_EQ(*request.header("content-type"), "application/json");
  // The body is compared as text, so member order and number format count as well. The prompts
  // come from the program's own constants: rewording them does not break the test, but changing
  // how they are put together does.
  std::string expected = R"({"model":"local-test-model","messages":[{"role":"system","content":)";
  append_json_string(expected, kClassifierSystemPrompt);
  expected += R"(},{"role":"user","content":)";
  append_json_string(expected, std::string(kClassifierPrompt) + "\n\nUser request:\nwhy does it\ncrash?");
  expected += R"(}],"temperature":0.1,"top_p":0.9,"stream":false})";
  EXPECT_EQ(request.body, expected);
}

TEST_F(LocalModelTest, EmptyUserMessageIsUnknownWithoutACallOrWarning) {
  FakeHttpServer model;
  model.start();
  Config config;
  config.llm.endpoint = model.url("/");
  auto pipeline = Pipeline::create(config, io_.get_executor());
  ASSERT_TRUE(pipeline.ok());
  // In the second conversation the last user message is empty. The earlier "fix it" must not be
  // used in its place, so both conversations end the same way.
  for (const std::vector<ChatMessage>& conversation :
       {std::vector<ChatMessage>{}, std::vector<ChatMessage>{msg(MessageRole::User, "fix it"),
                                                             msg(MessageRole::User, "")}}) {
    log::Capture capture;
    const IntentClassification got = run(pipeline->classify_intent(conversation));
    EXPECT_EQ(got.intent, Intent::Unknown);
    EXPECT_EQ(got.confidence, 0.0f);
    EXPECT_EQ(got.reasoning, "No user message found");
    // Having nothing to classify is not a failure: the fallback to keywords, which logs a warning,
    // is not taken.
    EXPECT_TRUE(capture.messages(log::Level::Warn, "kestrane::pipeline").empty());
  }
  // The server is running and would have recorded a call, so a zero here shows that none was made.
  EXPECT_EQ(model.request_count(), 0u);
}

TEST_F(LocalModelTest, ErrorStatusBecomesLlmErrorWithStatusAndBody) {
  struct Case {
    FakeReply reply;
    std::string status;
    std::string body;  // as text
  };
  // The byte E9 is é in ISO-8859-1 and must come out as the UTF-8 pair C3 A9. The charset is
  // quoted, so the quotes have to be taken off before the name is looked up.
  FakeReply latin1;
  latin1.status = 503;
  latin1.headers.emplace_back("Content-Type", "text/plain; charset=\"ISO-8859-1\"");
  latin1.body = "caf\xE9";
  // In the last case the body is read as UTF-8. FF can never occur there, and C3 opens a two-byte
  // sequence that the following space breaks off, so each of the two bytes turns into its own
  // replacement character, EF BF BD.
  const std::vector<Case> cases{
      {FakeReply::text(500, "oops"), "500 Internal Server Error", "oops"},
      {latin1, "503 Service Unavailable", "caf\xC3\xA9"},
      {FakeReply::json(404, "bad \xFF\xC3 end"), "404 Not Found", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
  };
  for (const Case& c : cases) {
    // Each case gets its own server. The handler refers to c, which outlives the server because
    // both last for one round of the loop and the server goes first.
    FakeHttpServer model([&](const RecordedRequest&) { return c.reply; });
    model.start();
    const LlmClient client = make_client(llm_config(model.url("/v1/chat/completions")));
    log::Capture capture;
    auto got = complete(client);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().kind(), Error::Kind::Llm);
    // The error and the log line carry the same status and body but are worded differently, so
    // both are pinned. Comparing with a list of one also shows that the failure is logged once.
    EXPECT_EQ(got.error().message(), "Request failed with status " + c.status + ": " + c.body);
    EXPECT_EQ(capture.messages(log::Level::Error, "kestrane::llm"),
              std::vector<std::string>{"LLM request failed: " + c.status + " - " + c.body});
  }
}

TEST_F(LocalModelTest, UndecodableReplyIsLlmErrorWithoutLogLine) {
  // This is valid JSON but lacks the members of a completion, so the call fails after a 200
  // answer, in reading the reply.
  const std::string not_completion = R"({"id":"x","object":"chat.completion"})";
  FakeHttpServer model([&](const RecordedRequest&) { return FakeReply::json(200, not_completion); });
  model.start();
  const LlmClient client = make_client(llm_config(model.url("/v1/chat/completions")));
  log::Capture capture;
  auto got = complete(client);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), Error::Kind::Llm);
  // The expected reason is taken from the reader itself, so the test fixes the prefix and not the
  // reader's wording.
  EXPECT_EQ(got.error().message(),
            "Failed to parse LLM response: " + read_chat_response(not_completion).error().display());
  // Unlike an error status or a failed connection, this failure leaves no error line under
  // kestrane::llm; the caller learns of it from the returned error alone.
  EXPECT_TRUE(capture.messages(log::Level::Error, "kestrane::llm").empty());
}

TEST_F(LocalModelTest, RefusedConnectionFailsAtOnceWithHttpKind) {
  // The time limit is 30 seconds while the check below allows 5, so a client that sat out its
  // limit instead of reporting the refusal would fail the test.
  const LlmClient client = make_client(llm_config(
      "http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1/chat/completions", 30));
  log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  auto got = complete(client);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), Error::Kind::Http);
  // Checked before use, since the expected log line is built from the cause.
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(capture.messages(log::Level::Error, "kestrane::llm"),
            std::vector<std::string>{"LLM request error: " + got.error().cause()->display()});
}

// With the HTTP client's own limit out of the way, the header wait alone ends the call.
TEST_F(LocalModelTest, SilentServerTimesOutOnTheHeaderWait) {
  FakeHttpServer model([](const RecordedRequest&) { return FakeReply::hang(); });
  model.start();
  auto http = http::Client::create(io_.get_executor(), http::ClientOptions{});
  ASSERT_TRUE(http.ok());
  // This constructor takes a ready HTTP client, here one with default options, so the single
  // second from the config governs only LlmClient's own wait.
  const LlmClient client(llm_config(model.url("/v1/chat/completions"), 1), *http);
  log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  auto got = complete(client);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound shows that the call really waited and did not fail early; it sits 100 ms under
  // the limit to allow for timer slack. The upper bound is well below the 20 seconds after which
  // run() aborts.
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 5s);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind(), Error::Kind::Timeout);
  EXPECT_EQ(got.error().message(), "LLM request timed out after 1s");
  EXPECT_EQ(capture.messages(log::Level::Error, "kestrane::llm"),
            std::vector<std::string>{"LLM request timeout after 1s"});
}

// Built by create(), the client's own one-second limit may fire first; either way the call ends.
TEST_F(LocalModelTest, SilentServerEndsWithinTheConfiguredLimit) {
  FakeHttpServer model([](const RecordedRequest&) { return FakeReply::hang(); });
  model.start();
  const LlmClient client = make_client(llm_config(model.url("/v1/chat/completions"), 1));
  log::Capture capture;
  const auto start = std::chrono::steady_clock::now();
  auto got = complete(client);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 900ms);
  EXPECT_LT(elapsed, 5s);
  ASSERT_FALSE(got.ok());
  const auto errors = capture.messages(log::Level::Error, "kestrane::llm");
  // Whichever limit fires first, the failure is logged exactly once. The checks below read
  // errors[0], so the test must stop if it is missing.
  ASSERT_EQ(errors.size(), 1u);
  if (got.error().kind() == Error::Kind::Timeout) {
    EXPECT_EQ(got.error().message(), "LLM request timed out after 1s");
    EXPECT_EQ(errors[0], "LLM request timeout after 1s");
  } else {
    EXPECT_EQ(got.error().kind(), Error::Kind::Http);
    // The cast gives null if the cause is some other kind of error. is_timeout() then tells an
    // expired limit from other HTTP failures, such as a refused connection, which share
    // Error::Kind::Http.
    const auto* cause = dynamic_cast<const ClientError*>(got.error().cause());
    ASSERT_NE(cause, nullptr);
    EXPECT_TRUE(cause->is_timeout());
    EXPECT_EQ(errors[0], "LLM request error: " + cause->display());
  }
}

// Settings shared by the pipeline tests. The threshold of 0.7 lies below the 0.9 that the fake
// model reports in the routing tests, and the listing limit of 2 decides where the long file list
// is cut.
Config pipeline_config(std::string endpoint) {
  Config config;
  config.llm.endpoint = std::move(endpoint);
  config.llm.timeout_secs = 5;
  config.routing.confidence_threshold = 0.7f;
  config.routing.uncertain_fallback_to_remote = true;
  config.text_compression.enabled = true;
  config.text_compression.max_files_in_listing = 2;
  return config;
}

// Classification failures of every kind fall back to the keyword classifier with one WARN line.
TEST_F(LocalModelTest, ClassifyIntentFallsBackToKeywordsOnAnyFailure) {
  struct Case {
    std::string name;
    FakeReply reply;
    std::string warn_reason;  // the error's display text
  };
  // The cases fail at successive stages: the HTTP status, a completion without choices, and a
  // completion whose text is not JSON. Without choices the text counts as empty, so the reason
  // equals that of parsing an empty string. The first case carries the client's error, hence its
  // different prefix.
  const std::vector<Case> cases{
      {"500", FakeReply::text(500, "oops"),
       "LLM inference error: Request failed with status 500 Internal Server Error: oops"},
      {"no choices", FakeReply::json(200, R"({"id":"c","object":"o","created":1,"model":"m","choices":[],)"
                                          R"("usage":{"prompt_tokens":0,"completion_tokens":0,"total_tokens":0}})"),
       "Intent classification error: Failed to parse intent classification: " +
           read_json_value("").error().display()},
      {"prose", FakeReply::json(200, completion("It is probably a shell question.")),
       "Intent classification error: Failed to parse intent classification: " +
           read_json_value("It is probably a shell question.").error().display()},
  };
  const std::vector<ChatMessage> conversation{msg(MessageRole::User, "list the files in src")};
  for (const Case& c : cases) {
    FakeHttpServer model([&](const RecordedRequest&) { return c.reply; });
    model.start();
    auto pipeline = Pipeline::create(pipeline_config(model.url("/v1/chat/completions")), io_.get_executor());
    ASSERT_TRUE(pipeline.ok());
    log::Capture capture;
    const IntentClassification got = run(pipeline->classify_intent(conversation));
    // The keyword classifier is called directly for comparison, so the test shows where the answer
    // came from without fixing what the keywords yield.
    const IntentClassification fast = FastClassifier::classify_fast(conversation);
    EXPECT_EQ(got.intent, fast.intent) << c.name;
    EXPECT_EQ(got.confidence, fast.confidence) << c.name;
    EXPECT_EQ(got.reasoning, fast.reasoning) << c.name;
    // Equality with a list of one means exactly one warning, whichever stage failed.
    EXPECT_EQ(capture.messages(log::Level::Warn, "kestrane::pipeline"),
              std::vector<std::string>{"LLM classification failed: " + c.warn_reason +
                                       ", falling back to fast classifier"})
        << c.name;
  }
}

TEST_F(LocalModelTest, ClassifyIntentUsesFencedModelReplyWithoutWarning) {
  FakeHttpServer model([](const RecordedRequest&) {
    // The reply has prose before the fence and a lower-case intent name, and both must be
    // accepted. The object is taken from inside the fenced block.
    return FakeReply::json(200, completion("Here you go:\n```json\n{\"intent\": \"review\", \"confidence\": 0.4,"
                                           " \"reasoning\": \"audit\", \"sub_intent\": \"security\"}\n```\n"));
  });
  model.start();
  auto pipeline = Pipeline::create(pipeline_config(model.url("/v1/chat/completions")), io_.get_executor());
  ASSERT_TRUE(pipeline.ok());
  log::Capture capture;
  const std::vector<ChatMessage> conversation{msg(MessageRole::User, "list the files")};
  const IntentClassification got = run(pipeline->classify_intent(conversation));
  EXPECT_EQ(got.intent, Intent::Review);
  // 0.4 is below the configured threshold of 0.7, yet classify_intent returns it as it is and does
  // not turn to the keywords. The reasoning and sub-intent can only have come from the model.
  EXPECT_EQ(got.confidence, 0.4f);
  EXPECT_EQ(got.reasoning, "audit");
  EXPECT_EQ(got.sub_intent, std::optional<std::string>("security"));
  EXPECT_TRUE(capture.messages(log::Level::Warn, "kestrane::pipeline").empty());
}

// The elapsed time varies from run to run, so the line is matched by pattern, and regex_match
// requires the whole line to fit. The intent and route go into the pattern unescaped, which works
// because the names used here contain only letters and underscores.
bool completion_line(const std::string& line, std::string_view intent, std::string_view route) {
  const std::regex pattern("Pipeline completed in [0-9]+ms, intent=" + std::string(intent) +
                           ", route=" + std::string(route));
  return std::regex_match(line, pattern);
}

TEST_F(LocalModelTest, ProcessLocalOnlyKeepsMessagesAndProposesCommands) {
  FakeHttpServer model([](const RecordedRequest&) {
    return FakeReply::json(200, completion(R"({"intent":"SHELL","confidence":0.9,"reasoning":"listing"})"));
  });
  model.start();
  auto pipeline = Pipeline::create(pipeline_config(model.url("/v1/chat/completions")), io_.get_executor());
  ASSERT_TRUE(pipeline.ok());
  ProcessRequest request;
  // Several lines long, so any shortening would show up in the comparison of messages below.
  request.messages = {msg(MessageRole::User, "a\nb\nc\nshow me the src folder and count the files")};
  log::Capture capture;
  auto result = run(pipeline->process(request));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->route, Route::LocalOnly);
  EXPECT_TRUE(result->use_local);
  EXPECT_EQ(result->messages, request.messages);
  // One sentence asks for two things and yields two proposals, ls before find. The size is
  // asserted first because the next lines index into the list.
  ASSERT_EQ(result->local_commands.size(), 2u);
  EXPECT_EQ(result->local_commands[0].command, "ls");
  EXPECT_EQ(result->local_commands[1].command, "find");
  EXPECT_TRUE(result->image_results.empty());
  const auto info = capture.messages(log::Level::Info, "kestrane::pipeline");
  // Two lines mean that the compression and image stages were not entered: after classification, a
  // local-only request goes straight to its end.
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "Stage 1: Intent Classification");
  EXPECT_TRUE(completion_line(info[1], "SHELL", "local_only")) << info[1];
  // The confidence of 0.9 is above the threshold of 0.7, which is why the route is given as high
  // confidence.
  EXPECT_EQ(capture.messages(log::Level::Debug, "kestrane::intent"),
            std::vector<std::string>{"Routing: SHELL -> LOCAL_ONLY (high confidence)"});
}

TEST_F(LocalModelTest, ProcessRemoteCompressesAndJudgesImages) {
  FakeHttpServer model([](const RecordedRequest&) {
    // The reply leaves out the reasoning. The last log line still names ARCHITECTURE, so a missing
    // reasoning does not make the classification fail.
    return FakeReply::json(200, completion(R"({"intent":"ARCHITECTURE","confidence":0.9})"));
  });
  model.start();
  auto pipeline = Pipeline::create(pipeline_config(model.url("/v1/chat/completions")), io_.get_executor());
  ASSERT_TRUE(pipeline.ok());
  ProcessRequest request;
  std::string listing;
  // Ten paths against a limit of two: file_1 and file_2 stay, and the marker stands for entries 3
  // to 10.
  for (int i = 1; i <= 10; ++i) listing += "src/module/file_" + std::to_string(i) + ".cpp\n";
  // Of the four messages only the tool output may change. The assistant message and both user
  // messages also have several lines, to show that having many lines is not by itself a reason to
  // cut.
  request.messages = {msg(MessageRole::Assistant, "1\n2\n3"), msg(MessageRole::User, "list\nsrc\nplease\nnow"),
                      msg(MessageRole::Tool, listing), msg(MessageRole::User, "and\nnow\nthe\nquestion")};
  // The two entries differ only in their path, so the different verdicts below, dropped and
  // compressed, follow from the path.
  request.images = {{"assets/logo.png", std::nullopt}, {"docs/flow.png", std::nullopt}};
  log::Capture capture;
  auto result = run(pipeline->process(request));
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result->route, Route::RemoteOnly);
  EXPECT_FALSE(result->use_local);
  EXPECT_TRUE(result->local_commands.empty());
  ASSERT_EQ(result->messages.size(), 4u);
  EXPECT_EQ(result->messages[0], request.messages[0]);
  EXPECT_EQ(result->messages[1], request.messages[1]);  // user messages go on whole
  EXPECT_EQ(result->messages[2].content,
            MessageContent("src/module/file_1.cpp\nsrc/module/file_2.cpp\n[entries 3-10 of 10 omitted; list "
                           "again with a narrower path or pattern to see them]\n"));
  EXPECT_EQ(result->messages[3], request.messages[3]);  // the question goes on whole
  ASSERT_EQ(result->image_results.size(), 2u);
  EXPECT_EQ(result->image_results[0].transmission, ImageTransmission::Dropped);
  EXPECT_EQ(result->image_results[1].transmission, ImageTransmission::Compressed);
  const auto info = capture.messages(log::Level::Info, "kestrane::pipeline");
  // A remote route passes through the later stages too, which adds one line for compression and
  // one for images, the latter with the image count.
  ASSERT_EQ(info.size(), 4u);
  EXPECT_EQ(info[0], "Stage 1: Intent Classification");
  EXPECT_EQ(info[1], "Stage 2-4: Context Compression & Prompt Engineering");
  EXPECT_EQ(info[2], "Stage 5-8: Image Processing (2 images)");
  EXPECT_TRUE(completion_line(info[3], "ARCHITECTURE", "remote_only")) << info[3];
}

TEST_F(LocalModelTest, ProcessWithUnreachableModelUsesKeywordsAndSkipsDisabledImages) {
  // Nothing listens on this port, so classification has to fail at the connection.
  Config config =
      pipeline_config("http://127.0.0.1:" + std::to_string(testing::unused_port()) + "/v1/chat/completions");
  // The request still carries an image, so the empty result below comes from this switch and not
  // from a lack of input.
  config.image_pipeline.enabled = false;
  auto pipeline = Pipeline::create(config, io_.get_executor());
  ASSERT_TRUE(pipeline.ok());
  ProcessRequest request;
  request.messages = {msg(MessageRole::User, "fix this bug")};
  request.images = {{"docs/flow.png", std::nullopt}};
  log::Capture capture;
  auto result = run(pipeline->process(request));
  ASSERT_TRUE(result.ok());
  // With no model to ask, this intent comes from the keywords in "fix this bug".
  EXPECT_EQ(result->classification.intent, Intent::SimpleCode);
  EXPECT_EQ(result->route, Route::LocalThenRemote);
  EXPECT_TRUE(result->image_results.empty());
  // The one warning is the fallback's; skipping the image adds none.
  EXPECT_EQ(capture.messages(log::Level::Warn, "kestrane::pipeline").size(), 1u);
  const auto info = capture.messages(log::Level::Info, "kestrane::pipeline");
  // One line fewer than a remote request with images: the image stage logs nothing when it is
  // disabled, while compression still runs because part of this route is remote.
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[1], "Stage 2-4: Context Compression & Prompt Engineering");
  EXPECT_TRUE(completion_line(info[2], "SIMPLE_CODE", "local_then_remote")) << info[2];
}

}  // namespace
}  // namespace kestrane
