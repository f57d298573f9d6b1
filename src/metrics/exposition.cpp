// The Prometheus text exposition of the proxy's counters and measurements.
#include "metrics/exposition.hpp"

#include <fmt/format.h>

#include <chrono>
#include <ctime>
#include <initializer_list>
#include <utility>

#include "config/config.hpp"
#include "json/codec.hpp"
#include "core/stats.hpp"

namespace kestrane::metrics {

namespace {

// One labelled sample: label pairs already escaped and joined.
struct Sample {
  // Text that goes between the braces, such as path="llm",direction="input"; empty means the
  // sample is written without braces.
  std::string labels;
  // The number already turned into text, so counters, costs and 0/1 flags fit into one list of
  // samples.
  std::string value;
};

// Escapes the value but not the name, so the name has to be a valid label name already; the
// callers pass literals. A value of a"b under the name model gives model="a\"b".
std::string label(std::string_view name, std::string_view value) {
  return fmt::format("{}=\"{}\"", name, escape_label(value));
}

// Joins the pairs in the order given, with a comma between two pairs and none at the ends: path
// and llm, then direction and input, give path="llm",direction="input". An empty list gives an
// empty string, which Writer::sample takes as "no labels".
std::string labels(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    if (!out.empty()) out += ',';
    out += label(name, value);
  }
  return out;
}

// Appends to one string in the order of the calls. The format wants the samples of a family in one
// block under a single HELP and TYPE, so after header come the samples or histograms of that same
// name, and no other family may start in between.
class Writer {
 public:
  // For families whose samples can be listed at the call. Families filled from a loop call header
  // once and then sample for each entry.
  void family(std::string_view name, std::string_view type, std::string_view help,
              std::initializer_list<Sample> samples) {
    header(name, type, help);
    for (const Sample& s : samples) sample(name, s.labels, s.value);
  }
  // The help text is written without escaping, so it has to stay on one line and hold no
  // backslash. A header with no samples after it is still valid output, as happens when a
  // per-model map is empty.
  void header(std::string_view name, std::string_view type, std::string_view help) {
    fmt::format_to(std::back_inserter(out_), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
  }
  void sample(std::string_view name, std::string_view label_text, std::string_view value) {
    if (label_text.empty()) {
      fmt::format_to(std::back_inserter(out_), "{} {}\n", name, value);
    } else {
      // In a fmt string "{{" and "}}" stand for literal braces, so the middle "{}" is the label
      // text between them: name{path="llm"} 5.
      fmt::format_to(std::back_inserter(out_), "{}{{{}}} {}\n", name, label_text, value);
    }
  }
  // Shorthand for a single label: escapes the value through label, then hands the joined text to
  // the other overload, which does not escape.
  void histogram(std::string_view name, std::string_view label_name, std::string_view label_value,
                 const Histogram::Snapshot& h) {
    histogram(name, label(label_name, label_value), h);
  }
  // `base`: the label pairs, already joined.
  void histogram(std::string_view name, const std::string& base, const Histogram::Snapshot& h) {
    // The snapshot counts each observation in one bucket, while the format wants each "le" bucket
    // to include all the smaller ones, hence the running sum. Bucket counts of 2, 3 and 1 are
    // written as 2, 5 and 6.
    std::uint64_t cumulative = 0;
    for (std::size_t i = 0; i < kLatencyBounds.size(); ++i) {
      cumulative += h.buckets[i];
      // "le" is appended after the base labels with a comma, so the base must not be empty here,
      // or the label text would begin with that comma.
      sample(fmt::format("{}_bucket", name),
             fmt::format("{},le=\"{}\"", base, kLatencyBounds[i]), fmt::format("{}", cumulative));
    }
    // The last bucket is for observations above the highest bound and shows up only in "+Inf".
    // This relies on the snapshot having exactly one bucket more than kLatencyBounds; with equal
    // lengths the last one would be added twice.
    cumulative += h.buckets.back();
    sample(fmt::format("{}_bucket", name), fmt::format("{},le=\"+Inf\"", base),
           fmt::format("{}", cumulative));
    sample(fmt::format("{}_sum", name), base, fmt::format("{}", h.sum_seconds));
    // The count is the sum of the buckets just written, not a figure of its own, so it equals the
    // "+Inf" bucket, as the format requires.
    sample(fmt::format("{}_count", name), base, fmt::format("{}", cumulative));
  }
  // Moves the text out, so it has to be the last call on a Writer.
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Decimal text of a whole-number counter. Costs and the timestamp in seconds go through
// fmt::format directly, because this parameter type would drop their fraction.
std::string n(std::uint64_t value) { return fmt::format("{}", value); }

}  // namespace

// One pass over the input, so the backslashes it inserts are not escaped again. The bytes of
// multi-byte UTF-8 characters never equal one of the three escaped characters and pass through
// unchanged. The reserved size fits a value with nothing to escape; otherwise the string grows.
std::string escape_label(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out;
}

// Builds the whole reply in one string. The /stats counters come from one snapshot and so belong
// to one moment; the registry is read value by value as the lines are written, so its figures can
// be slightly newer than those of the snapshot.
std::string exposition(const Config& config, const RequestCounter& requests,
                       const StatsCell& stats_cell, const Registry& registry,
                       const LocalModelCheck* local_check) {
  const std::uint64_t processed = requests.get();
  const Stats s = stats_cell.snapshot();
  Writer w;

  // Sample values are numbers, so the version and the addresses can only be carried as labels; the
  // value itself is a constant 1.
  w.family("kestrane_info", "gauge", "Version and the two peers of this proxy.",
           {{labels({{"version", KESTRANE_VERSION},
                     {"upstream", config.server.upstream_url},
                     {"local_llm", config.llm.endpoint}}),
             "1"}});
  w.family("kestrane_image_pipeline_enabled", "gauge", "1 when image-pipeline.enabled is set.",
           {{"", config.image_pipeline.enabled ? "1" : "0"}});
  w.family("kestrane_tool_execution_enabled", "gauge", "1 when tool-execution.enabled is set.",
           {{"", config.tool_execution.enabled ? "1" : "0"}});

  // The /stats counters.
  w.family("kestrane_requests_processed_total", "counter",
           "Requests of the three fronts (chat completions, Messages, Responses) accepted with a readable body.",
           {{"", n(processed)}});
  // The paths of /requests and the dashboard: one vocabulary. Streams are a
  // label of their own, not paths.
  w.header("kestrane_requests_total", "counter",
           "Finished requests by front, path (remote, bypass, local, fast_local, remote_fallback, "
           "guard_local, refused) and whether the answer streamed.");
  // Writes every combination, also those still at 0, so each series exists from the first scrape
  // and its first increase is visible to a rate. Three fronts times two stream values make six
  // samples for each path.
  for (Api api : {Api::Chat, Api::Messages, Api::Responses}) {
    for (std::size_t p = 0; p < kRoutedPathCount; ++p) {
      for (bool stream : {false, true}) {
        w.sample("kestrane_requests_total",
                 labels({{"api", api_name(api)}, {"path", routed_path_name(p)}, {"stream", stream ? "true" : "false"}}),
                 n(registry.finished(api, p, stream)));
      }
    }
  }
  w.header("kestrane_request_seconds", "histogram",
           "Time from a request's arrival to the end of its reply, by path and whether it streamed.");
  // No front label here, unlike the counter above: each label set of a histogram costs one line
  // per bound plus "+Inf", sum and count, and three fronts would triple that.
  for (std::size_t p = 0; p < kRoutedPathCount; ++p) {
    for (bool stream : {false, true}) {
      w.histogram("kestrane_request_seconds",
                  labels({{"path", routed_path_name(p)}, {"stream", stream ? "true" : "false"}}),
                  registry.finished_total(p, stream));
    }
  }
  w.header("kestrane_first_byte_seconds", "histogram",
           "Time from a request's arrival to the first byte of its reply, by path and whether it streamed.");
  // Uses the same label sets as kestrane_request_seconds, so the two can be set against each other
  // path by path.
  for (std::size_t p = 0; p < kRoutedPathCount; ++p) {
    for (bool stream : {false, true}) {
      w.histogram("kestrane_first_byte_seconds",
                  labels({{"path", routed_path_name(p)}, {"stream", stream ? "true" : "false"}}),
                  registry.finished_first_byte(p, stream));
    }
  }
  // The fronts are spelled out one by one, so a new Api value has to be added here as well as to
  // the loop over kestrane_requests_total.
  w.family("kestrane_api_requests_total", "counter",
           "Requests accepted with a readable body, by the API they came in by.",
           {{label("api", api_name(Api::Chat)), n(registry.accepted(Api::Chat))},
            {label("api", api_name(Api::Messages)), n(registry.accepted(Api::Messages))},
            {label("api", api_name(Api::Responses)), n(registry.accepted(Api::Responses))}});
  // These path labels are literals tied to fields of Stats and do not come from routed_path_name,
  // so "local" here is not the same count as "local" in kestrane_requests_total.
  w.family("kestrane_path_requests_total", "counter",
           "Kept for one release under its old path names; kestrane_requests_total counts by the "
           "paths of /requests. Requests by the /stats counters: the pipeline's local route, local "
           "model (every plain answer), remote upstream, bypass, and streams of the local model and "
           "the upstream.",
           {{label("path", "local"), n(s.local_requests)},
            {label("path", "llm"), n(s.llm_requests)},
            {label("path", "remote"), n(s.remote_requests)},
            {label("path", "bypass"), n(s.bypass_requests)},
            {label("path", "llm_stream"), n(s.llm_stream_requests)},
            {label("path", "remote_stream"), n(s.remote_stream_requests)}});
  // Only four of the paths above carry token counts; "local" and "bypass" have no samples in this
  // family.
  w.family("kestrane_tokens_total", "counter",
           "Tokens reported by the local model and the upstream, by path and direction.",
           {{labels({{"path", "llm"}, {"direction", "input"}}), n(s.llm_input_tokens)},
            {labels({{"path", "llm"}, {"direction", "output"}}), n(s.llm_output_tokens)},
            {labels({{"path", "llm_stream"}, {"direction", "input"}}), n(s.llm_stream_input_tokens)},
            {labels({{"path", "llm_stream"}, {"direction", "output"}}), n(s.llm_stream_output_tokens)},
            {labels({{"path", "remote"}, {"direction", "input"}}), n(s.remote_input_tokens)},
            {labels({{"path", "remote"}, {"direction", "output"}}), n(s.remote_output_tokens)},
            {labels({{"path", "remote_stream"}, {"direction", "input"}}),
             n(s.remote_stream_input_tokens)},
            {labels({{"path", "remote_stream"}, {"direction", "output"}}),
             n(s.remote_stream_output_tokens)}});
  w.family("kestrane_local_input_tokens_estimated_total", "counter",
           "Estimated prompt tokens of the requests answered on the pipeline's local route.",
           {{"", n(s.local_input_tokens_estimated)}});
  w.family("kestrane_local_fallbacks_total", "counter",
           "Requests meant for the local model that went to the remote API instead (unreachable, "
           "no_fit), or were refused because they had to stay on this machine (refused).",
           {{label("reason", "no_fit"), n(s.local_fallback_no_fit)},
            {label("reason", "refused"), n(s.local_refused)},
            {label("reason", "unreachable"), n(s.local_fallback_unreachable)}});
  w.family("kestrane_stream_mid_errors_total", "counter",
           "Streams broken after they had started, local or remote.",
           {{"", n(s.stream_mid_errors)}});
  w.family("kestrane_images_processed_total", "counter",
           "Inline images processed, answers from the image cache included.",
           {{"", n(s.images_processed)}});
  w.family("kestrane_image_bytes_total", "counter",
           "Decoded bytes of the processed images, as they came and as they left.",
           {{label("direction", "in"), n(s.images_bytes_in)},
            {label("direction", "out"), n(s.images_bytes_out)}});
  w.family("kestrane_image_cache_hits_total", "counter",
           "Inline images answered from the image cache.", {{"", n(s.images_cache_hits)}});
  w.family("kestrane_image_failures_total", "counter",
           "Inline images that could not be processed or did not decode.",
           {{"", n(s.images_failures)}});
  // With the guard off neither family is written, not even its header, so a scrape can tell "guard
  // off" from "nothing found".
  if (config.egress_guard.enabled) {
    w.header("kestrane_egress_findings_total", "counter",
             "Credentials found in outgoing requests by the egress guard, by rule and action.");
    // Only pairs of rule and action that have an entry in the map appear; there is no fixed list
    // of rules to write zeros for.
    for (const auto& [rule, counts] : s.egress_findings) {
      for (const auto& [action, count] : counts) {
        w.sample("kestrane_egress_findings_total", labels({{"rule", rule}, {"action", action}}),
                 n(count));
      }
    }
    w.header("kestrane_egress_requests_total", "counter",
             "Requests with findings of the egress guard, by the action taken.");
    // The actions are a fixed list, so all three are written and one without an entry counts as 0.
    // An action outside this list would not show up in this family, though it would in the
    // findings above.
    for (std::string_view action : {"block", "local", "redact"}) {
      auto it = s.egress_requests.find(action);
      w.sample("kestrane_egress_requests_total", label("action", action),
               n(it == s.egress_requests.end() ? 0 : it->second));
    }
  }

  w.header("kestrane_model_requests_total", "counter", "Plain requests counted per model.");
  // The per-model map is walked again for each family instead of once for all, because a single
  // loop would mix the samples of different families. Model names go through label or labels and
  // are escaped there.
  for (const auto& [model, m] : s.per_model) {
    w.sample("kestrane_model_requests_total", label("model", model), n(m.requests));
  }
  w.header("kestrane_model_stream_requests_total", "counter", "Streaming requests per model.");
  for (const auto& [model, m] : s.per_model) {
    w.sample("kestrane_model_stream_requests_total", label("model", model), n(m.stream_requests));
  }
  w.header("kestrane_model_tokens_total", "counter",
           "Tokens of plain and streaming requests per model and direction.");
  for (const auto& [model, m] : s.per_model) {
    w.sample("kestrane_model_tokens_total", labels({{"model", model}, {"direction", "input"}}),
             n(m.input_tokens));
    w.sample("kestrane_model_tokens_total", labels({{"model", model}, {"direction", "output"}}),
             n(m.output_tokens));
  }

  // Money and the remote prompt cache.
  w.header("kestrane_cost_total", "counter",
           "What the answers of each priced model cost at the configured prices (pricing.currency).");
  for (const auto& [model, m] : s.per_model) {
    // A model without a cost gets no sample; a 0 would read as "free" instead of "no price known".
    if (m.cost) w.sample("kestrane_cost_total", label("model", model), fmt::format("{}", *m.cost));
  }
  w.family("kestrane_saved_cost_total", "counter",
           "What the requests answered on this machine would have cost at the requested remote "
           "model's prices.",
           {{"", fmt::format("{}", s.saved_cost)}});
  // saved_tokens is indexed by the number of the SavedReason value. The reasons are listed by
  // hand, so a new one needs its own sample here.
  w.family("kestrane_saved_tokens_total", "counter",
           "Input tokens (estimated) taken out of requests before they left, by reason.",
           {{label("reason", saved_reason_name(SavedReason::Compression)),
             n(s.saved_tokens[static_cast<std::size_t>(SavedReason::Compression)])},
            {label("reason", saved_reason_name(SavedReason::Images)),
             n(s.saved_tokens[static_cast<std::size_t>(SavedReason::Images)])}});
  w.header("kestrane_cache_read_tokens_total", "counter",
           "Input tokens the remote API reported read from its prompt cache, per model.");
  // Unlike the cost, a model with no cached tokens is still written, with the value 0.
  for (const auto& [model, m] : s.per_model) {
    w.sample("kestrane_cache_read_tokens_total", label("model", model), n(m.cache_read_tokens));
  }
  w.header("kestrane_cache_write_tokens_total", "counter",
           "Input tokens the remote API reported written to its prompt cache, per model.");
  for (const auto& [model, m] : s.per_model) {
    w.sample("kestrane_cache_write_tokens_total", label("model", model), n(m.cache_write_tokens));
  }

  // Latency.
  w.header("kestrane_request_duration_seconds", "histogram",
           "Kept for one release under its old path names (kestrane_request_seconds has the paths "
           "of /requests): time from sending a request to the whole answer: local model, routed "
           "remote, bypass, and whole streams.");
  // Only StreamTotal goes into this family, as "stream". StreamFirstByte measures something else
  // and has a family of its own below, since mixing both in one histogram would make its sum and
  // buckets meaningless.
  w.histogram("kestrane_request_duration_seconds", "path", "local", registry.latency(Path::Local));
  w.histogram("kestrane_request_duration_seconds", "path", "remote", registry.latency(Path::Remote));
  w.histogram("kestrane_request_duration_seconds", "path", "bypass", registry.latency(Path::Bypass));
  w.histogram("kestrane_request_duration_seconds", "path", "stream",
              registry.latency(Path::StreamTotal));
  w.header("kestrane_stream_first_byte_seconds", "histogram",
           "Kept for one release (kestrane_first_byte_seconds has the paths of /requests): time from "
           "sending a streamed request to its first relayed chunk.");
  w.histogram("kestrane_stream_first_byte_seconds", "path", "stream",
              registry.latency(Path::StreamFirstByte));

  // Answers and failures.
  w.header("kestrane_answers_total", "counter",
           "Answers of the upstream and the local model by status class.");
  // Like the request counter, writes every pair of peer and status class, zeros included.
  for (Peer peer : {Peer::Upstream, Peer::Local}) {
    for (std::size_t c = 0; c < kStatusClassCount; ++c) {
      w.sample("kestrane_answers_total",
               labels({{"peer", peer_name(peer)}, {"class", status_class_name(c)}}),
               n(registry.answers(peer, c)));
    }
  }
  w.header("kestrane_call_failures_total", "counter",
           "Calls to the upstream or the local model that got no answer (connect, time-out, "
           "transfer).");
  for (Peer peer : {Peer::Upstream, Peer::Local}) {
    w.sample("kestrane_call_failures_total", label("peer", peer_name(peer)),
             n(registry.failures(peer)));
  }
  w.header("kestrane_refused_requests_total", "counter",
           "Chat requests refused before routing (unreadable, too large, wrong type), by status "
           "class.");
  // The class number 4 and the label "4xx" have to be changed together; this is the only class
  // written for refusals.
  w.sample("kestrane_refused_requests_total", label("class", "4xx"), n(registry.refused(4)));
  // A gauge goes down as well as up. It is formatted in its own type and not through n, which
  // would turn a negative reading into a huge number.
  w.family("kestrane_open_streams", "gauge", "Streamed answers being relayed now.",
           {{"", fmt::format("{}", registry.open_streams())}});
  w.family("kestrane_relayed_bytes_total", "counter",
           "Bytes relayed: request bodies sent to the peers, answer bodies as the peers sent them.",
           {{label("direction", "request"), n(registry.bytes_sent())},
            {label("direction", "response"), n(registry.bytes_relayed())}});
  w.family("kestrane_classifier_calls_total", "counter",
           "Classifications of the pipeline: answered by the local model, or fallen back to the "
           "keyword classifier.",
           {{label("outcome", "model"), n(registry.classifier(ClassifierOutcome::Model))},
            {label("outcome", "fallback"), n(registry.classifier(ClassifierOutcome::Fallback))}});

  // Without a check object both gauges are left out, so a missing series means "not checked here"
  // and not "down".
  if (local_check != nullptr) {
    // One copy serves both gauges, so the up flag and the time belong to the same check.
    LocalModelCheck::Status status = local_check->status();
    w.family("kestrane_local_model_up", "gauge",
             "1 when the last check of the local model endpoint connected.",
             {{"", status.answered ? "1" : "0"}});
    // Dividing as double keeps the milliseconds: 1500 is written as 1.5, where an integer division
    // would give 1.
    w.family("kestrane_local_model_last_check_timestamp_seconds", "gauge",
             "Unix time of the last finished check of the local model endpoint (0: none yet).",
             {{"", fmt::format("{}", static_cast<double>(status.checked_at_ms) / 1000.0)}});
  }
  return w.take();
}

// Assembles the JSON by hand with the keys in alphabetical order; strings go through
// append_json_string, which adds the quotes. Before the first check the time is null, the model is
// "not checked yet" and there is no reason.
std::string ready_document(const LocalModelCheck::Status& status, const std::string& endpoint) {
  std::string body = "{\"checked_at\":";
  if (status.checked) {
    // Splits the milliseconds into whole seconds for the calendar fields and a remainder for the
    // fraction. The remainder is padded to three digits, so 7 ms becomes .007 and not .7.
    std::time_t secs = static_cast<std::time_t>(status.checked_at_ms / 1000);
    std::tm tm{};
    // Converts to UTC, which the "Z" suffix promises, and fills a local struct where gmtime would
    // use a buffer shared by all threads.
    gmtime_r(&secs, &tm);
    append_json_string(body, fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z",
                                         tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                         tm.tm_min, tm.tm_sec, status.checked_at_ms % 1000));
  } else {
    body += "null";
  }
  // The context the local routing budgets against, and where it came from.
  body += ",\"context\":{\"source\":";
  append_json_string(body, status.context_source);
  // The "}}" at the end of the format string is one literal brace and closes the context object;
  // the token count is written unquoted, as a number.
  body += fmt::format(",\"tokens\":{}}}", status.context_tokens);
  body += ",\"endpoint\":";
  append_json_string(body, endpoint);
  body += ",\"local_model\":";
  // Tests checked first: without a check behind it, answered says nothing about the server.
  append_json_string(body, !status.checked ? "not checked yet"
                           : status.answered ? "answered"
                                             : "no answer");
  body += ",\"ready\":";
  body += status.answered ? "true" : "false";
  // The reason appears only after a check that failed, so a reader must not expect the key in
  // every document.
  if (status.checked && !status.answered) {
    body += ",\"reason\":";
    append_json_string(body, status.reason);
  }
  body += "}";
  return body;
}

}  // namespace kestrane::metrics
