// The routing corpus through the real listener: requests the agent programs
// sent (tests/corpus/routing, with routes.tsv naming each one's route), posted
// to the proxy as configured by config/default.yaml, with a fake local model
// that reports its context (8192 or 32768 tokens) on GET /props and a fake
// remote that speaks each front's API. Both fakes answer like a tool-calling
// model: a request whose next turn is in the corpus gets the tool call that
// turn answers, under a fresh id, which the next turn then carries back. One
// test per row and context, named after the fixture; a row's earlier turns are
// sent first, on the same proxy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "integration/server/proxy_fixture.hpp"
#include "json/codec.hpp"

namespace kestrane::testing {
namespace {

// Plays recorded agent conversations against the proxy and checks which fake each final turn
// reaches. load_rows() parses routes.tsv, and all_cases() makes one Case per row and context,
// following `after` back to the first turn. For each step the test puts into script_ the call that
// the next fixture answers; the handlers of both fakes read it under its mutex and render it with
// the builder for the API in use. The last step has no call to script, so the fakes answer
// "Done.", and the route follows from how many requests each fake received during that step.
const std::string kCorpus = KESTRANE_SOURCE_DIR "/tests/corpus/routing/";

// load_rows() fills this by position, so the order of the members must stay that of the columns.
// `fixture` is both a file name under kCorpus and the key that `after` refers to. A row with
// `error` set carries no usable route.
struct Row {
  std::string fixture;
  std::string path;
  std::string after;   // the row whose answer made the call this one answers, or empty
  std::string route_small;  // at 8192 tokens
  std::string route_large;  // at 32768 tokens
  std::string evidence;      // what the reason must hold, or empty
  std::string known_fault;   // why the proxy routes it wrongly today, or empty
  std::string error;         // a line of routes.tsv that is no row
};

// A file that cannot be opened reads as an empty string; the test checks fixtures for that before
// it posts them.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Keeps the order of the file and skips blank lines and lines that start with '#'.
std::vector<Row> load_rows() {
  std::vector<Row> rows;
  std::istringstream in(read_file(kCorpus + "routes.tsv"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> cells;
    std::istringstream fields(line);
    // getline yields no cell after a final tab, so a line of six cells that ends in a tab still
    // counts as six.
    for (std::string cell; std::getline(fields, cell, '\t');) cells.push_back(cell);
    // A line with the wrong number of cells becomes a row of its own, so it shows up as a failing
    // test instead of vanishing. The number keeps names apart: after 12 rows it is "malformed12",
    // and the list grows with each such line.
    if (cells.size() != 6 && cells.size() != 7) {
      Row bad;
      bad.fixture = "malformed" + std::to_string(rows.size());
      bad.error = "routes.tsv: " + line;
      rows.push_back(std::move(bad));
      continue;
    }
    // A lone "-" stands for an empty cell. The optional seventh cell does not go through this, so
    // any text in it marks the row as a known fault.
    auto dash = [](const std::string& s) { return s == "-" ? std::string() : s; };
    rows.push_back({cells[0], cells[1], dash(cells[2]), cells[3], cells[4], dash(cells[5]),
                    cells.size() == 7 ? cells[6] : std::string(), {}});
  }
  return rows;
}

// The call an agent's next turn answers: as the recording fake made it.
struct RecordedCall {
  std::string id;
  std::string name;
  std::string arguments;  // JSON text
};

// Null both for a missing key and for a value that is no string, so callers need a single check.
const std::string* member_string(const JsonValue& v, std::string_view key) {
  const JsonValue* m = v.find(key);
  return m == nullptr ? nullptr : m->as_string();
}

// The last tool call in the conversation of a recorded request, in any front's shape.
std::optional<RecordedCall> last_call(const JsonValue& body) {
  std::optional<RecordedCall> found;
  // Only the Responses API carries its conversation in an `input` array, so its presence settles
  // the shape and `messages` is not looked at.
  if (const JsonValue* input = body.find("input"); input != nullptr && input->as_array() != nullptr) {
    for (const JsonValue& item : *input->as_array()) {
      const std::string* type = member_string(item, "type");
      if (type == nullptr || *type != "function_call") continue;
      const std::string* id = member_string(item, "call_id");
      const std::string* name = member_string(item, "name");
      const std::string* args = member_string(item, "arguments");
      // Each complete call overwrites the one before, so the last one wins; an entry with a
      // missing part leaves the earlier find in place.
      if (id && name && args) found = RecordedCall{*id, *name, *args};
    }
    return found;
  }
  // The other two fronts both use `messages` and differ in where an assistant message holds its
  // calls: in `tool_calls`, or as blocks in `content`. Both places are searched.
  const JsonValue* messages = body.find("messages");
  if (messages == nullptr || messages->as_array() == nullptr) return found;
  for (const JsonValue& m : *messages->as_array()) {
    const std::string* role = member_string(m, "role");
    if (role == nullptr || *role != "assistant") continue;
    if (const JsonValue* calls = m.find("tool_calls"); calls != nullptr && calls->as_array() != nullptr) {
      for (const JsonValue& c : *calls->as_array()) {
        const JsonValue* fn = c.find("function");
        const std::string* id = member_string(c, "id");
        const std::string* name = fn == nullptr ? nullptr : member_string(*fn, "name");
        // Here the arguments are already a string holding JSON, so they are taken as they are.
        const std::string* args = fn == nullptr ? nullptr : member_string(*fn, "arguments");
        if (id && name && args) found = RecordedCall{*id, *name, *args};
      }
    }
    if (const JsonValue* content = m.find("content"); content != nullptr && content->as_array() != nullptr) {
      for (const JsonValue& b : *content->as_array()) {
        const std::string* type = member_string(b, "type");
        if (type == nullptr || *type != "tool_use") continue;
        const std::string* id = member_string(b, "id");
        const std::string* name = member_string(b, "name");
        const JsonValue* input = b.find("input");
        // In this shape the input is a JSON value and not a string; writing it out gives
        // `arguments` the same form for all fronts.
        if (id && name && input) found = RecordedCall{*id, *name, write_json(*input)};
      }
    }
  }
  return found;
}

// The result includes the surrounding quotes, so the builders add none. Arguments that are JSON
// text themselves are escaped once more: {"a":1} becomes "{\"a\":1}".
std::string json_quoted(std::string_view s) {
  std::string out;
  append_json_string(out, s);
  return out;
}

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again: "a" to "aa" turns "a-a" into "aa-aa". `from` must not be empty, since an empty
// text matches at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// What both fakes answer: the call to make (with its fresh id), or a short text.
struct Script {
  // The test changes `call` between steps while the handlers of the running fakes may read it.
  std::mutex mutex;
  std::optional<RecordedCall> call;
};

// Sends the whole call, arguments included, in one delta. The finish reason follows in a chunk of
// its own, then the usage in a chunk without choices, then [DONE].
std::string chat_stream(const std::optional<RecordedCall>& call) {
  std::string delta = call ? R"({"role":"assistant","content":null,"tool_calls":[{"index":0,"id":)" + json_quoted(call->id) +
                                 R"(,"type":"function","function":{"name":)" + json_quoted(call->name) +
                                 R"(,"arguments":)" + json_quoted(call->arguments) + "}}]}"
                           : R"({"role":"assistant","content":"Done."})";
  const std::string head = R"({"id":"chatcmpl-corpus","object":"chat.completion.chunk","created":1700000000,"model":"m",)";
  return "data: " + head + R"("choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":null}]})" + "\n\n" +
         "data: " + head + R"("choices":[{"index":0,"delta":{},"finish_reason":)" +
         (call ? "\"tool_calls\"" : "\"stop\"") + "}]}\n\n" + "data: " + head +
         R"("choices":[],"usage":{"prompt_tokens":20,"completion_tokens":5,"total_tokens":25}})" + "\n\n" +
         "data: [DONE]\n\n";
}

// The same answer as chat_stream() for a request that does not stream: a full message instead of
// deltas, with the same usage.
std::string chat_plain(const std::optional<RecordedCall>& call) {
  std::string message = call ? R"({"role":"assistant","content":null,"tool_calls":[{"id":)" + json_quoted(call->id) +
                                   R"(,"type":"function","function":{"name":)" + json_quoted(call->name) +
                                   R"(,"arguments":)" + json_quoted(call->arguments) + "}}]}"
                             : R"({"role":"assistant","content":"Done."})";
  return R"({"id":"chatcmpl-corpus","object":"chat.completion","created":1700000000,"model":"m","choices":[{"index":0,"message":)" +
         message + R"(,"finish_reason":)" + (call ? "\"tool_calls\"" : "\"stop\"") +
         R"(}],"usage":{"prompt_tokens":20,"completion_tokens":5,"total_tokens":25}})";
}

// `data` must be a single line, because a line break would end the data field; line breaks inside
// strings are already escaped by json_quoted().
std::string sse_event(std::string_view name, const std::string& data) {
  return "event: " + std::string(name) + "\ndata: " + data + "\n\n";
}

// Keeps the event order of the Messages API: the message opens, one content block starts, gets its
// delta and stops, then the stop reason and the end follow.
std::string messages_stream(const std::optional<RecordedCall>& call) {
  std::string out = sse_event(
      "message_start",
      R"({"type":"message_start","message":{"id":"msg_corpus","type":"message","role":"assistant","model":"m","content":[],"stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":20,"output_tokens":1}}})");
  if (call) {
    // A tool block opens with an empty input object, and the real arguments arrive as text in the
    // delta.
    out += sse_event("content_block_start",
                     R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":)" +
                         json_quoted(call->id) + R"(,"name":)" + json_quoted(call->name) + R"(,"input":{}}})");
    out += sse_event("content_block_delta",
                     R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":)" +
                         json_quoted(call->arguments) + "}}");
  } else {
    out += sse_event("content_block_start",
                     R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
    out += sse_event("content_block_delta",
                     R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Done."}})");
  }
  out += sse_event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  // The stop reason has to agree with the block sent: "tool_use" after a call, "end_turn" after
  // text.
  out += sse_event("message_delta", std::string(R"({"type":"message_delta","delta":{"stop_reason":)") +
                                        (call ? "\"tool_use\"" : "\"end_turn\"") +
                                        R"(,"stop_sequence":null},"usage":{"output_tokens":5}})");
  out += sse_event("message_stop", R"({"type":"message_stop"})");
  return out;
}

// The finished item goes out twice, alone and inside the completed response, and is built once so
// that both agree. The fresh id is carried by `call_id`; the `id` of the item itself is fixed.
std::string responses_stream(const std::optional<RecordedCall>& call) {
  const std::string item =
      call ? R"({"id":"fc_corpus","type":"function_call","status":"completed","call_id":)" + json_quoted(call->id) +
                 R"(,"name":)" + json_quoted(call->name) + R"(,"arguments":)" + json_quoted(call->arguments) + "}"
           : R"({"id":"msg_corpus","type":"message","status":"completed","role":"assistant","content":[{"type":"output_text","text":"Done.","annotations":[]}]})";
  // `output` and `usage` are pasted in as JSON, not quoted, which is why the first event passes
  // "[]" and "null".
  auto response = [](std::string_view status, const std::string& output, std::string_view usage) {
    return std::string(R"({"id":"resp_corpus","object":"response","created_at":1700000000,"status":")") +
           std::string(status) + R"(","model":"m","output":)" + output + R"(,"usage":)" + std::string(usage) + "}";
  };
  std::string out = sse_event("response.created", R"({"type":"response.created","sequence_number":0,"response":)" +
                                                      response("in_progress", "[]", "null") + "}");
  out += sse_event("response.output_item.done",
                   R"({"type":"response.output_item.done","sequence_number":1,"output_index":0,"item":)" + item + "}");
  out += sse_event("response.completed",
                   R"({"type":"response.completed","sequence_number":2,"response":)" +
                       response("completed", "[" + item + "]",
                                R"({"input_tokens":20,"output_tokens":5,"total_tokens":25})") +
                       "}");
  return out;
}

// Sends the complete event text as a single chunk without delay.
FakeReply stream_reply(std::string body) {
  return FakeReply::stream({{std::move(body), std::chrono::milliseconds(0)}});
}

// A plain text search, so it recognizes only the compact spelling without a space after the colon.
bool streamed(const RecordedRequest& r) { return r.body.find("\"stream\":true") != std::string::npos; }

// `tokens` is what the local fake reports and what selects the route column; `name` goes into the
// test's name and output.
struct Context {
  std::uint64_t tokens;
  const char* name;
};

// One row at one local context, after the rows whose answers lead to it.
struct Case {
  std::vector<Row> chain;  // the row under test last
  Context context;
};

// googletest finds this by argument-dependent lookup, so it must stay in the namespace of Case; it
// replaces a dump of the object's bytes in failure messages.
void PrintTo(const Case& c, std::ostream* os) { *os << c.chain.back().fixture << " at " << c.context.name; }

// ProxyTest supplies the proxy and the two fakes, and WithParamInterface adds GetParam() to it.
class RoutingCorpusTest : public ProxyTest, public ::testing::WithParamInterface<Case> {
 protected:
  // Returns a copy taken under the lock, so a reply is built from one consistent call without
  // holding the mutex meanwhile.
  std::optional<RecordedCall> scripted() {
    std::lock_guard lock(script_.mutex);
    return script_.call;
  }

  // Called before start_proxy(), so that the proxy finds the reported context from its first GET
  // /props on. The handlers keep `this` and read script_ anew for each request, so they are
  // installed once for the whole chain.
  void install_fakes(std::uint64_t n_ctx) {
    local_.set_handler([this, n_ctx](const RecordedRequest& r) {
      if (r.method == "GET" && r.target == "/props") {
        return FakeReply::json(200, R"({"default_generation_settings":{"n_ctx":)" + std::to_string(n_ctx) +
                                        R"(},"total_slots":1})");
      }
      if (r.method == "GET") return FakeReply::json(200, R"({"object":"list","data":[{"id":"local-model"}]})");
      // Classification calls fail on purpose, so no route here rests on a verdict from the local
      // model. local_chats() leaves them out for the same reason: they are not the agent's
      // request.
      if (is_classification_call(r)) return FakeReply::json(500, R"({"error":"no classification"})");
      return streamed(r) ? stream_reply(chat_stream(scripted())) : FakeReply::json(200, chat_plain(scripted()));
    });
    // The target selects the API. The Messages and Responses fronts get a stream in every case,
    // while chat completions follow the request's stream flag.
    upstream_.set_handler([this](const RecordedRequest& r) {
      if (r.target.starts_with("/v1/messages")) return stream_reply(messages_stream(scripted()));
      if (r.target.starts_with("/v1/responses")) return stream_reply(responses_stream(scripted()));
      return streamed(r) ? stream_reply(chat_stream(scripted())) : FakeReply::json(200, chat_plain(scripted()));
    });
  }

  std::size_t local_chats() const {
    std::size_t n = 0;
    // The condition adds 1 for each chat request and 0 for the rest.
    for (const RecordedRequest& r : local_.requests()) n += r.method == "POST" && !is_classification_call(r);
    return n;
  }

  // Waits (bounded) for /ready to name the context the fake reports.
  std::uint64_t reported_context() {
    CurlCall call;
    call.method = "GET";
    call.url = url("/ready");
    std::uint64_t tokens = 0;
    // 300 rounds with a pause of 10 ms, so about three seconds plus the requests themselves. If
    // the context never arrives the result stays 0, which matches neither 8192 nor 32768.
    for (int i = 0; i < 300; ++i) {
      auto doc = read_json_value(perform(call).body);
      const JsonValue* context = doc.ok() ? doc->find("context") : nullptr;
      const JsonValue* t = context == nullptr ? nullptr : context->find("tokens");
      const std::string* source = context == nullptr ? nullptr : member_string(*context, "source");
      // The source tells whether the number was fetched from the local server; until it begins
      // with "GET ", any number shown is not yet the one the fake reported.
      if (t != nullptr && source != nullptr && source->starts_with("GET ")) {
        if (const auto* u = std::get_if<std::uint64_t>(&t->variant())) tokens = *u;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return tokens;
  }

  // The reason of the newest of `count` /requests records (bounded wait).
  std::string newest_reason(std::size_t count) {
    CurlCall call;
    call.method = "GET";
    call.url = url("/requests");
    for (int i = 0; i < 300; ++i) {
      auto doc = read_json_value(perform(call).body);
      const JsonValue* requests = doc.ok() ? doc->find("requests") : nullptr;
      const JsonArray* list = requests == nullptr ? nullptr : requests->as_array();
      // Waiting for `count` records keeps the reason of an earlier turn from being taken for the
      // newest, which stands first in the list.
      if (list != nullptr && list->size() >= count) {
        const std::string* reason = member_string(list->front(), "reason");
        // The texts in parentheses take the place of a reason, so a failure message tells a
        // missing field from a missing record.
        return reason == nullptr ? "(no reason)" : *reason;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "(no record)";
  }

  Script script_;
};

TEST_P(RoutingCorpusTest, TakesItsRoute) {
  const Case& c = GetParam();
  const Row& row = c.chain.back();
  ASSERT_TRUE(row.error.empty()) << row.error;
  // all_cases() stops following `after` when the named row does not exist or the names form a
  // loop; in both cases the first step still points to another row.
  ASSERT_TRUE(c.chain.front().after.empty()) << "routes.tsv has no row " << c.chain.front().after;

  auto loaded = Config::load_from_file(KESTRANE_SOURCE_DIR "/config/default.yaml");
  ASSERT_TRUE(loaded.ok());
  // Must precede start_proxy(), whose lambda then changes the loaded settings further.
  config_ = std::move(*loaded);
  install_fakes(c.context.tokens);
  start_proxy([this](Config& config) {
    config.llm.context_from_server = true;
    config.messages.upstream_url = upstream_.url();
  });
  // The route depends on the context, so no request is sent before the proxy knows it.
  ASSERT_EQ(reported_context(), c.context.tokens);

  // The earlier turns first: each one's answer makes the call the next one
  // answers, under the id the agent then sends back.
  std::optional<RecordedCall> answered;  // as recorded, and the id it was given
  std::string given_id;
  for (std::size_t i = 0; i < c.chain.size(); ++i) {
    const Row& step = c.chain[i];
    std::string body = read_file(kCorpus + step.fixture);
    ASSERT_FALSE(body.empty()) << step.fixture;
    // Uses `answered` and `given_id` from the previous round, so it must run before both are
    // overwritten below. In a chain of two, step 0 hands out call_corpus_0, and in step 1 the
    // recorded id is replaced by it throughout the body.
    if (answered) body = replace_all(std::move(body), answered->id, given_id);
    answered.reset();
    given_id = "call_corpus_" + std::to_string(i);
    // The next fixture tells which call this step's answer has to make. After the last step
    // nothing follows, `answered` stays empty and the fakes reply with text.
    if (i + 1 < c.chain.size()) {
      auto next = read_json_value(read_file(kCorpus + c.chain[i + 1].fixture));
      ASSERT_TRUE(next.ok()) << c.chain[i + 1].fixture;
      answered = last_call(*next);
      ASSERT_TRUE(answered.has_value()) << c.chain[i + 1].fixture << " answers no tool call";
    }
    {
      std::lock_guard lock(script_.mutex);
      script_.call = answered;
      // Only the scripted copy gets the fresh id; `answered` keeps the recorded one, which the
      // next round has to find in its body.
      if (script_.call) script_.call->id = given_id;
    }

    // Counted before each step, so requests from earlier turns do not enter the differences below.
    const std::size_t local_before = local_chats();
    const std::size_t remote_before = upstream_.request_count();
    // Each front gets the key in its own header. The x-api-key form leaves out the first seven
    // characters of kSecret, which the authorization form keeps.
    const std::vector<std::string> headers =
        step.path.starts_with("/v1/messages")
            ? std::vector<std::string>{"x-api-key: " + std::string(kSecret).substr(7), "anthropic-version: 2023-06-01"}
            : std::vector<std::string>{"authorization: " + std::string(kSecret)};
    CurlCall call = json_post(url(step.path), std::move(body), headers);
    call.timeout_ms = 30000;
    const CurlReply reply = perform(call);
    ASSERT_EQ(reply.status, 200) << step.fixture << ": " << reply.body.substr(0, 600);
    // For an earlier turn it is enough that the answer carries the id; its route is not judged
    // here, as that row has a case of its own.
    if (answered) {
      ASSERT_NE(reply.body.find(given_id), std::string::npos)
          << step.fixture << ": the answer does not carry the call " << given_id << ": " << reply.body.substr(0, 600);
      continue;
    }

    const std::size_t to_local = local_chats() - local_before;
    const std::size_t to_remote = upstream_.request_count() - remote_before;
    // Exactly one request to one side counts as a route. Anything else, such as "1 local, 1
    // remote", equals no wanted route and appears as it is in the message.
    const std::string took = to_local == 1 && to_remote == 0   ? "local"
                             : to_local == 0 && to_remote == 1 ? "remote"
                                                               : std::to_string(to_local) + " local, " +
                                                                     std::to_string(to_remote) + " remote";
    const std::string& want = c.context.tokens <= 8192 ? row.route_small : row.route_large;
    // Each step posts one request, so the chain's length is the number of records to wait for.
    const std::string reason = newest_reason(c.chain.size());
    std::printf("%s at %s: want %s, took %s; reason: %s\n", row.fixture.c_str(), c.context.name, want.c_str(),
                took.c_str(), reason.c_str());
    // An empty evidence text is found at position 0 of any reason, so such a row checks the route
    // alone.
    const bool as_wanted = took == want && reason.find(row.evidence) != std::string::npos;
    // A marked row is skipped while it still goes wrong and fails once it goes right, so an
    // outdated mark does not stay unnoticed. GTEST_SKIP returns by itself; ADD_FAILURE does not,
    // hence the return below.
    if (!row.known_fault.empty()) {
      if (as_wanted) {
        ADD_FAILURE() << "marked as a known routing fault, yet it took its route (" << reason
                      << "): drop the mark in routes.tsv";
      } else {
        GTEST_SKIP() << "known routing fault: " << row.known_fault << " Took " << took << "; reason: " << reason;
      }
      return;
    }
    EXPECT_EQ(took, want) << "reason: " << reason;
    EXPECT_NE(reason.find(row.evidence), std::string::npos) << "reason: " << reason << "; wanted in it: " << row.evidence;
  }
  expect_secret_never_logged();
  // The agent's key is the remote's: the local model never sees it.
  for (const RecordedRequest& r : local_.requests()) {
    EXPECT_EQ(r.header("authorization"), nullptr) << r.target;
    EXPECT_EQ(r.header("x-api-key"), nullptr) << r.target;
  }
}

std::vector<Case> all_cases() {
  const std::vector<Row> rows = load_rows();
  std::vector<Case> cases;
  for (const Context context : {Context{8192, "8192"}, Context{32768, "32768"}}) {
    for (const Row& row : rows) {
      Case c{{row}, context};
      // Puts predecessors in front until a first turn is reached: with C after B and B after A,
      // the chain grows from C to B, C and then A, B, C. The guard ends the walk after as many
      // steps as there are rows, so names that form a loop cannot keep it running.
      for (std::size_t guard = 0; guard < rows.size() && !c.chain.front().after.empty(); ++guard) {
        auto it = std::find_if(rows.begin(), rows.end(),
                               [&](const Row& r) { return r.fixture == c.chain.front().after; });
        // Leaves the unresolved `after` at the front, where the test reports it by name.
        if (it == rows.end()) break;
        c.chain.insert(c.chain.begin(), *it);
      }
      cases.push_back(std::move(c));
    }
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Recorded, RoutingCorpusTest, ::testing::ValuesIn(all_cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           // googletest accepts only letters, digits and underscores in these
                           // names and wants them unique: "a-b.json" at 8192 becomes
                           // "a_b_n_ctx_8192".
                           std::string name = info.param.chain.back().fixture;
                           if (name.ends_with(".json")) name.resize(name.size() - 5);
                           for (char& ch : name) {
                             // The cast matters because isalnum is undefined for negative values,
                             // which a plain char can hold.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name + "_n_ctx_" + info.param.context.name;
                         });

}  // namespace
}  // namespace kestrane::testing
