// Request and token counters of the proxy, and the /stats document built from them.
#include "core/stats.hpp"

#include <fmt/format.h>

#include <iterator>
#include <limits>

#include "config/config.hpp"
#include "json/codec.hpp"
#include "json/object_writer.hpp"

namespace kestrane {

// Integer counts grow through one saturating addition, while money is summed as plain doubles. The
// record functions change a single Stats and take no lock themselves; StatsCell::update hands its
// callable one shard's Stats under that shard's lock. Reading goes the other way: snapshot merges
// the shards into a fresh total, and stats_document writes that total as JSON. A new counter
// therefore needs a place in merge_stats as well as in the document, or what the shards hold of it
// is lost on the way to the reader.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = a + b;
  // Unsigned addition wraps modulo 2^64, so a sum that did not fit is smaller than either operand.
  // With a at the largest value and b = 2 the sum is 1, which is below a, and the largest value is
  // returned.
  return sum < a ? std::numeric_limits<std::uint64_t>::max() : sum;
}

namespace {

void add(std::uint64_t& counter, std::uint64_t amount) { counter = saturating_add(counter, amount); }

// One plain (non-streaming) answer: the path's three totals and the model's entry.
void record_plain(std::uint64_t& requests, std::uint64_t& input, std::uint64_t& output, ModelStats& m,
                  std::uint64_t prompt, std::uint64_t completion) {
  add(requests, 1);
  add(input, prompt);
  add(output, completion);
  add(m.requests, 1);
  add(m.input_tokens, prompt);
  add(m.output_tokens, completion);
}

}  // namespace

// The transparent comparator looks the name up without building a string; only a new name
// allocates one. Map entries do not move when others are inserted, so the reference stays good
// while further models are added.
ModelStats& Stats::model(std::string_view name) {
  auto it = per_model.find(name);
  if (it == per_model.end()) it = per_model.emplace(std::string(name), ModelStats{}).first;
  return it->second;
}

void Stats::record_llm(std::string_view name, std::uint64_t prompt, std::uint64_t completion) {
  record_plain(llm_requests, llm_input_tokens, llm_output_tokens, model(name), prompt, completion);
}

void Stats::record_remote(std::string_view name, std::uint64_t prompt, std::uint64_t completion) {
  record_plain(remote_requests, remote_input_tokens, remote_output_tokens, model(name), prompt,
               completion);
}

// A bypass raises the model's requests but not remote_requests, so the two request totals of the
// remote path stay separate.
void Stats::record_bypass(std::string_view name) {
  add(bypass_requests, 1);
  add(model(name).requests, 1);
}

// Only the request is counted here. Its tokens come through add_stream_tokens, and the model's
// plain requests count is left alone.
void Stats::record_stream(std::string_view name) {
  add(remote_stream_requests, 1);
  add(model(name).stream_requests, 1);
}

void Stats::record_llm_stream(std::string_view name) {
  add(llm_stream_requests, 1);
  add(model(name).stream_requests, 1);
}

// Bypass tokens join the plain remote totals, not the stream ones. No request is counted, since
// record_bypass has already done that.
void Stats::add_bypass_tokens(std::string_view name, std::uint64_t prompt,
                              std::uint64_t completion) {
  add(remote_input_tokens, prompt);
  add(remote_output_tokens, completion);
  ModelStats& m = model(name);
  add(m.input_tokens, prompt);
  add(m.output_tokens, completion);
}

void Stats::record_local(std::uint64_t estimated_prompt_tokens) {
  add(local_requests, 1);
  add(local_input_tokens_estimated, estimated_prompt_tokens);
}

void Stats::record_local_miss(LocalMiss miss) {
  // Without a default case a compiler can warn when a new LocalMiss value has no counter.
  switch (miss) {
    case LocalMiss::Unreachable: add(local_fallback_unreachable, 1); break;
    case LocalMiss::NoFit: add(local_fallback_no_fit, 1); break;
    case LocalMiss::Refused: add(local_refused, 1); break;
  }
}

void Stats::add_stream_tokens(bool local, std::string_view name, std::uint64_t prompt,
                              std::uint64_t completion) {
  if (local) {
    add(llm_stream_input_tokens, prompt);
    add(llm_stream_output_tokens, completion);
  } else {
    add(remote_stream_input_tokens, prompt);
    add(remote_stream_output_tokens, completion);
  }
  // Both routes, like the plain answers, share the model's two token fields. A plain answer with
  // 100 prompt tokens and a stream with 50 leave input_tokens at 150.
  ModelStats& m = model(name);
  add(m.input_tokens, prompt);
  add(m.output_tokens, completion);
}

void Stats::record_stream_mid_error() { add(stream_mid_errors, 1); }

void Stats::record_egress_finding(std::string_view rule, std::string_view action) {
  auto it = egress_findings.find(rule);
  if (it == egress_findings.end()) {
    // The decltype names the inner map's type, so a rule seen for the first time starts with no
    // actions; the lookup below then adds the action at zero before counting it.
    it = egress_findings.emplace(std::string(rule), decltype(it->second){}).first;
  }
  auto count = it->second.find(action);
  if (count == it->second.end()) count = it->second.emplace(std::string(action), 0).first;
  add(count->second, 1);
}

void Stats::record_egress_request(std::string_view action) {
  auto it = egress_requests.find(action);
  if (it == egress_requests.end()) it = egress_requests.emplace(std::string(action), 0).first;
  add(it->second, 1);
}

// A cache hit counts as a processed image too. A hit with 10000 bytes in and 4000 out raises
// processed and cache_hits by one and the byte totals by 10000 and 4000. A failure touches none of
// these.
void Stats::record_image(std::uint64_t bytes_in, std::uint64_t bytes_out, bool cache_hit) {
  add(images_processed, 1);
  add(images_bytes_in, bytes_in);
  add(images_bytes_out, bytes_out);
  if (cache_hit) add(images_cache_hits, 1);
}

void Stats::record_image_failure() { add(images_failures, 1); }

// Requests and the input and output tokens are not counted here, so calling this in place of the
// token call would lose them.
void Stats::record_cost(std::string_view name, const TokenUsage& usage, std::optional<double> cost,
                        std::optional<double> saved) {
  ModelStats& m = model(name);
  add(m.cache_read_tokens, usage.cache_read);
  add(m.cache_write_tokens, usage.cache_write);
  // The cost stays absent until a first priced answer arrives. Answers of 0.25, none and 0.5 leave
  // it at 0.75, while a model with only unpriced answers keeps no cost.
  if (cost) m.cost = m.cost.value_or(0) + *cost;
  if (saved) saved_cost += *saved;
}

void Stats::record_saved_tokens(SavedReason reason, std::uint64_t tokens) {
  // The reason's numeric value is the array index, so each reason has to stay below
  // kSavedReasonCount.
  add(saved_tokens[static_cast<std::size_t>(reason)], tokens);
}

namespace {

// Adds each count of `part` to the entry of the same name in `total`.
template <class Map, class AddValue>
void merge_map(Map& total, const Map& part, AddValue add_value) {
  for (const auto& [name, value] : part) {
    auto it = total.find(name);
    // A name that `total` lacks starts from a value-initialized entry, zero or an empty map, so
    // names seen by a single shard are carried over.
    if (it == total.end()) it = total.emplace(name, typename Map::mapped_type{}).first;
    add_value(it->second, value);
  }
}

}  // namespace

void merge_stats(Stats& total, const Stats& part) {
  merge_map(total.per_model, part.per_model, [](ModelStats& t, const ModelStats& p) {
    add(t.requests, p.requests);
    add(t.input_tokens, p.input_tokens);
    add(t.output_tokens, p.output_tokens);
    add(t.stream_requests, p.stream_requests);
    add(t.cache_read_tokens, p.cache_read_tokens);
    add(t.cache_write_tokens, p.cache_write_tokens);
    // A cost absent on both sides stays absent; adding a zero here would make an unpriced model
    // look priced.
    if (p.cost) t.cost = t.cost.value_or(0) + *p.cost;
  });
  total.saved_cost += part.saved_cost;
  for (std::size_t i = 0; i < kSavedReasonCount; ++i) add(total.saved_tokens[i], part.saved_tokens[i]);
  // The list holds the plain std::uint64_t members. The maps, the saved amounts and the array need
  // their own handling, so they are merged outside this loop.
  for (auto member : {&Stats::local_requests, &Stats::local_input_tokens_estimated, &Stats::remote_requests,
                      &Stats::remote_input_tokens, &Stats::remote_output_tokens, &Stats::remote_stream_requests,
                      &Stats::remote_stream_input_tokens, &Stats::remote_stream_output_tokens,
                      &Stats::bypass_requests, &Stats::stream_mid_errors, &Stats::llm_stream_requests,
                      &Stats::llm_stream_input_tokens, &Stats::llm_stream_output_tokens, &Stats::llm_requests,
                      &Stats::llm_input_tokens, &Stats::llm_output_tokens,
                      &Stats::local_fallback_unreachable, &Stats::local_fallback_no_fit,
                      &Stats::local_refused, &Stats::images_processed,
                      &Stats::images_bytes_in, &Stats::images_bytes_out, &Stats::images_cache_hits,
                      &Stats::images_failures}) {
    add(total.*member, part.*member);
  }
  const auto add_count = [](std::uint64_t& t, std::uint64_t p) { add(t, p); };
  // The mapped value is itself a map, so merging one rule means merging its action counts by name.
  merge_map(total.egress_findings, part.egress_findings,
            [&](auto& t, const auto& p) { merge_map(t, p, add_count); });
  merge_map(total.egress_requests, part.egress_requests, add_count);
}

Stats StatsCell::snapshot() const {
  Stats total;
  for (const auto& shard : shards_) {
    // Each lock is held only while its shard is merged, so the total is not one instant across
    // threads: an update to a shard already passed is missed, one to a later shard is included. A
    // single update call is seen whole or not at all.
    std::lock_guard lock(shard.mutex);
    merge_stats(total, shard.stats);
  }
  return total;
}

void append_amount(std::string& out, double amount) {
  fmt::format_to(std::back_inserter(out), "{}", amount);
}

std::string stats_document(const Config& config, std::uint64_t requests_processed,
                           const Stats& s) {
  std::string out;
  // The reservation is an estimate that saves regrowth, not a limit: ten models reserve 768 + 1280
  // = 2048 bytes, and longer output still grows the string.
  out.reserve(768 + s.per_model.size() * 128);
  // The nested writers append to this same string, so an inner object must be closed before its
  // parent writes the next member. The order of the calls is the order of the output; a new member
  // goes in at its sorted place.
  ObjectWriter top(out);
  top.key("cost");
  {
    // Money in the configured currency: answers of priced models, and what the
    // local model's answers would have cost remotely.
    double total = 0;
    // Unpriced models add nothing, so the total is written as zero when no model has a cost.
    for (const auto& [name, m] : s.per_model) total += m.cost.value_or(0);
    ObjectWriter cost(out);
    cost.text("currency", config.pricing.currency);
    cost.key("saved");
    // The amount is appended straight to the shared buffer, so it has to follow its key at once.
    append_amount(out, s.saved_cost);
    cost.key("saved_tokens_estimated");
    {
      ObjectWriter saved(out);
      saved.number(saved_reason_name(SavedReason::Compression),
                   s.saved_tokens[static_cast<std::size_t>(SavedReason::Compression)]);
      saved.number(saved_reason_name(SavedReason::Images),
                   s.saved_tokens[static_cast<std::size_t>(SavedReason::Images)]);
      saved.close();
    }
    cost.key("total");
    append_amount(out, total);
    cost.close();
  }
  // With the guard off the whole member is left out, whatever the counters hold.
  if (config.egress_guard.enabled) {
    // Each count under the three action names, zero included.
    auto actions = [&](const std::map<std::string, std::uint64_t, std::less<>>& counts) {
      ObjectWriter by_action(out);
      // The list fixes both the names and their order. A new action has to be added here, in byte
      // order, for its counts to appear.
      for (std::string_view name : {"block", "local", "redact"}) {
        auto it = counts.find(name);
        by_action.number(name, it == counts.end() ? 0 : it->second);
      }
      by_action.close();
    };
    top.key("egress_guard");
    ObjectWriter guard(out);
    guard.key("findings");
    {
      ObjectWriter rules(out);
      for (const auto& [rule, counts] : s.egress_findings) {
        rules.key(rule);
        actions(counts);
      }
      rules.close();
    }
    guard.key("requests");
    actions(s.egress_requests);
    guard.close();
  }
  // This comes before "images" because the names first differ at '_' against 's', and '_' is the
  // smaller byte.
  top.boolean("image_pipeline_enabled", config.image_pipeline.enabled);
  top.key("images");
  {
    ObjectWriter images(out);
    images.number("bytes_in", s.images_bytes_in);
    images.number("bytes_out", s.images_bytes_out);
    images.number("cache_hits", s.images_cache_hits);
    images.number("failures", s.images_failures);
    images.number("processed", s.images_processed);
    images.close();
  }

  top.key("llm");
  {
    ObjectWriter llm(out);
    llm.number("input_tokens", s.llm_input_tokens);
    llm.number("output_tokens", s.llm_output_tokens);
    llm.number("requests", s.llm_requests);
    llm.number("stream_input_tokens", s.llm_stream_input_tokens);
    llm.number("stream_output_tokens", s.llm_stream_output_tokens);
    llm.number("stream_requests", s.llm_stream_requests);
    // Once a partial sum has reached the largest value, further additions leave it there, so the
    // grouping does not change the result.
    llm.number("total_tokens",
               saturating_add(saturating_add(s.llm_input_tokens, s.llm_output_tokens),
                              saturating_add(s.llm_stream_input_tokens,
                                             s.llm_stream_output_tokens)));
    llm.close();
  }

  top.key("local");
  {
    ObjectWriter local(out);
    local.number("input_tokens_estimated", s.local_input_tokens_estimated);
    local.number("requests", s.local_requests);
    local.close();
  }

  top.key("local_fallbacks");
  {
    ObjectWriter fallbacks(out);
    fallbacks.number("no_fit", s.local_fallback_no_fit);
    fallbacks.number("refused", s.local_refused);
    fallbacks.number("unreachable", s.local_fallback_unreachable);
    fallbacks.close();
  }

  top.text("local_llm", config.llm.endpoint);

  top.key("per_model");
  {
    ObjectWriter models(out);
    for (const auto& [name, m] : s.per_model) {
      models.key(name);
      ObjectWriter entry(out);
      entry.number("cache_read_tokens", m.cache_read_tokens);
      entry.number("cache_write_tokens", m.cache_write_tokens);
      // Leaving the key out tells an unpriced model from one whose answers cost zero.
      if (m.cost) {
        entry.key("cost");
        append_amount(out, *m.cost);
      }
      entry.number("input_tokens", m.input_tokens);
      entry.number("output_tokens", m.output_tokens);
      entry.number("requests", m.requests);
      entry.number("stream_requests", m.stream_requests);
      // The cache counts are not part of this sum; they are reported only in their own members.
      entry.number("total_tokens", saturating_add(m.input_tokens, m.output_tokens));
      entry.close();
    }
    models.close();
  }

  top.key("remote");
  {
    // Bypass tokens are already inside the plain totals. With 100 plain, 20 bypass and 50 stream
    // input tokens, remote_input_tokens is 120 and total_in is 170.
    std::uint64_t total_in = saturating_add(s.remote_input_tokens, s.remote_stream_input_tokens);
    std::uint64_t total_out =
        saturating_add(s.remote_output_tokens, s.remote_stream_output_tokens);
    ObjectWriter remote(out);
    remote.number("bypass_requests", s.bypass_requests);
    remote.number("input_tokens", s.remote_input_tokens);
    remote.number("output_tokens", s.remote_output_tokens);
    remote.number("requests", s.remote_requests);
    remote.number("stream_input_tokens", s.remote_stream_input_tokens);
    remote.number("stream_mid_errors", s.stream_mid_errors);
    remote.number("stream_output_tokens", s.remote_stream_output_tokens);
    remote.number("stream_requests", s.remote_stream_requests);
    remote.number("total_input_tokens", total_in);
    remote.number("total_output_tokens", total_out);
    remote.number("total_tokens", saturating_add(total_in, total_out));
    remote.close();
  }

  top.number("requests_processed", requests_processed);
  top.boolean("tool_execution_enabled", config.tool_execution.enabled);
  top.text("upstream", config.server.upstream_url);
  top.close();
  return out;
}

std::string stats_document(const Config& config, const RequestCounter& requests,
                           const StatsCell& stats) {
  // The counter is read before any copy of the Stats is locked.
  std::uint64_t processed = requests.get();
  // StatsCell::read passes the lambda a merged copy, so the JSON is built with no shard lock held
  // and slow formatting does not hold up updates.
  return stats.read(
      [&](const Stats& s) { return stats_document(config, processed, s); });
}

}  // namespace kestrane
