// GET /v1/models: the local model and the remote API's models.
#include "server/models.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/client.hpp"
#include "json/codec.hpp"
#include "json/value.hpp"
#include "log/log.hpp"
#include "server/app_state.hpp"

namespace kestrane {

namespace asio = boost::asio;

namespace {

constexpr const char* kTarget = "kestrane::server";
// A constant, so the local entry's time does not change between calls.
constexpr std::uint64_t kLocalCreated = 1700000000;
// Each distinct credential gets its own list, so the number of lists needs a bound.
constexpr std::size_t kMaxCachedLists = 256;
constexpr std::chrono::seconds kFetchTimeout{15};

using Clock = std::chrono::steady_clock;
using Digest = std::array<unsigned char, 32>;

// Where the list comes from and with which credential.
struct Source {
  bool messages = false;  // the Messages upstream's shape
  std::string url;
  http::Headers headers;  // the credential and API version headers sent on
};

// Strips all trailing slashes, so that appending a path that starts with one does not double it.
std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// Nullopt when the request carries no credential.
std::optional<Source> source_for(const Config& config, const http::Request& request) {
  const std::string* api_key = request.header("x-api-key");
  const std::string* version = request.header("anthropic-version");
  const std::string* authorization = request.header("authorization");
  Source source;
  // Either header selects the Messages shape. When both credentials are present x-api-key wins and
  // authorization is not sent on.
  if (api_key != nullptr || version != nullptr) {
    source.messages = true;
    source.url = trimmed_base(config.messages.upstream_url) + "/v1/models";
    if (api_key != nullptr) source.headers.push_back({"x-api-key", *api_key});
    if (api_key == nullptr && authorization != nullptr) source.headers.push_back({"authorization", *authorization});
    // A version header alone is no credential; the handler then lists the local model in the plain
    // shape.
    if (source.headers.empty()) return std::nullopt;
    source.headers.push_back({"anthropic-version", version != nullptr ? *version : std::string("2023-06-01")});
    // Becomes part of the cache key as well, so requests with different beta values do not share a
    // list.
    if (const std::string* beta = request.header("anthropic-beta")) source.headers.push_back({"anthropic-beta", *beta});
    return source;
  }
  if (authorization == nullptr) return std::nullopt;
  // Just "/models" is added here, against "/v1/models" above, so this base URL has to bring any
  // version prefix itself.
  source.url = trimmed_base(config.server.upstream_url) + "/models";
  source.headers.push_back({"authorization", *authorization});
  return source;
}

// SHA-256 of where the list comes from and the credential it was fetched with.
Digest cache_key(const Source& source) {
  // The zero bytes mark where each name and value starts; without them "ab" + "c" and "a" + "bc"
  // would give the same material and share a list.
  std::string material = source.url;
  for (const http::Header& h : source.headers) {
    material += '\0';
    material += h.name;
    material += '\0';
    material += h.value;
  }
  Digest digest{};
  unsigned int length = 0;
  EVP_Digest(material.data(), material.size(), digest.data(), &length, EVP_sha256(), nullptr);
  return digest;
}

// Remote lists by the digest of their source and credential.
class ListCache {
 public:
  // Hands out a copy, so the caller may move models out of it after the lock is released.
  std::optional<JsonArray> get(const Digest& key, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = lists_.find(key);
    if (it == lists_.end()) return std::nullopt;
    if (now - it->second.fetched >= kModelListTtl) {
      lists_.erase(it);
      return std::nullopt;
    }
    return it->second.models;
  }

  // Expects a list just fetched, with now as its time. Replacing a list under a known key needs no
  // room and evicts nothing.
  void put(const Digest& key, JsonArray models, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    if (lists_.size() >= kMaxCachedLists && !lists_.contains(key)) {
      // Expired lists go first, then the oldest one.
      std::erase_if(lists_, [&](const auto& entry) { return now - entry.second.fetched >= kModelListTtl; });
      if (lists_.size() >= kMaxCachedLists) {
        // A linear search is enough, as the map holds at most kMaxCachedLists entries.
        auto oldest = lists_.begin();
        for (auto it = lists_.begin(); it != lists_.end(); ++it) {
          if (it->second.fetched < oldest->second.fetched) oldest = it;
        }
        lists_.erase(oldest);
      }
    }
    // Two requests that missed at the same time both end up here; the later one overwrites the
    // earlier.
    lists_[key] = Entry{std::move(models), now};
  }

 private:
  struct Entry {
    JsonArray models;
    Clock::time_point fetched;
  };
  // Guards lists_. It is held for map work alone and not across a co_await.
  std::mutex mutex_;
  std::map<Digest, Entry> lists_;
};

// One cache for the whole process, built on first use; the language makes that initialisation
// thread-safe.
ListCache& cache() {
  static ListCache instance;
  return instance;
}

// "2025-02-19T00:00:00Z" as Unix seconds; 0 when it is not such a time.
std::uint64_t unix_seconds(const std::string& text) {
  // Parsing stops after the seconds, so a "Z" or a fraction is not looked at, and timegm reads the
  // fields as UTC: "1970-01-02T00:00:00Z" gives 86400.
  std::tm tm{};
  if (::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &tm) == nullptr) return 0;
  const std::time_t t = ::timegm(&tm);
  return t < 0 ? 0 : static_cast<std::uint64_t>(t);
}

// One remote model in the list's shape; nullopt for an entry without an id.
std::optional<JsonObject> model_entry(const JsonValue& item, bool messages) {
  const JsonValue* id = item.find("id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  JsonObject out;
  out["id"] = *id;
  out["object"] = "model";
  if (messages) {
    // Both shapes at once: the OpenAI members and the Messages API's own.
    out["type"] = "model";
    out["owned_by"] = "anthropic";
    const JsonValue* created_at = item.find("created_at");
    out["created"] = created_at != nullptr && created_at->is_string() ? unix_seconds(*created_at->as_string())
                                                                       : std::uint64_t{0};
    if (created_at != nullptr) out["created_at"] = *created_at;
    if (const JsonValue* name = item.find("display_name")) out["display_name"] = *name;
    return out;
  }
  // Members missing or of the wrong type get a default, so each entry has the same four members;
  // others the remote sent are left out.
  const JsonValue* created = item.find("created");
  out["created"] = created != nullptr && created->is_number() ? *created : JsonValue(std::uint64_t{0});
  const JsonValue* owner = item.find("owned_by");
  out["owned_by"] = owner != nullptr && owner->is_string() ? *owner : JsonValue("remote");
  return out;
}

// The remote models, or the reason there are none.
asio::awaitable<Result<JsonArray, std::string>> fetch(const AppState& state, const Source& source) {
  http::ClientRequest request(source.url, source.headers, {}, std::chrono::milliseconds(kFetchTimeout));
  // The client's call is named post; this flag makes the request a GET.
  request.get = true;
  auto response = co_await state.client->post(std::move(request));
  // A string returned from here is the error side of the Result, an array the success side.
  if (!response) co_return response.error().display();
  auto body = co_await response->read_all();
  if (!body) co_return body.error().display();
  if (response->status < 200 || response->status > 299) {
    co_return fmt::format("status {}", response->status);
  }
  auto parsed = read_json_value(*body);
  // data points into parsed, which has to stay alive until the loop below is done.
  const JsonValue* data = parsed ? parsed->find("data") : nullptr;
  if (data == nullptr || !data->is_array()) co_return std::string("the answer has no data list");
  JsonArray models;
  for (const JsonValue& item : *data->as_array()) {
    // Entries without a string id are skipped, so each model returned has one; the handler relies
    // on that for first_id and last_id.
    if (auto entry = model_entry(item, source.messages)) models.emplace_back(std::move(*entry));
  }
  co_return models;
}

JsonObject local_entry(const Config& config, bool messages) {
  JsonObject local{{"created", kLocalCreated}, {"id", config.llm.model}, {"object", "model"}, {"owned_by", "kestrane"}};
  if (messages) {
    local["type"] = "model";
    local["display_name"] = config.llm.model;
  }
  return local;
}

}  // namespace

// Both parameters are taken by value and live in the coroutine's frame, so config stays valid
// across the co_await of the fetch.
asio::awaitable<http::Response> models_list_handler(std::shared_ptr<const AppState> state, http::Request request) {
  const Config& config = state->config;
  std::optional<Source> source = source_for(config, request);
  JsonArray data;
  // Added before anything can fail, so the list is never empty and front() and back() below are
  // valid.
  data.emplace_back(local_entry(config, source && source->messages));
  if (source) {
    const Digest key = cache_key(*source);
    std::optional<JsonArray> remote = cache().get(key, Clock::now());
    if (!remote) {
      // No lock is held while fetching, so parallel misses for one key each fetch the list.
      auto fetched = co_await fetch(*state, *source);
      if (fetched) {
        // Stores a copy, as the original is moved out next. A failure is not stored, so the next
        // request tries again.
        cache().put(key, *fetched, Clock::now());
        remote = std::move(fetched).value();
      } else {
        // Names the URL and the reason but not the headers, which hold the credential.
        log::warn(kTarget, "Remote model list unavailable from {}: {}; listing the local model only", source->url,
                  fetched.error());
      }
    }
    if (remote) {
      for (JsonValue& model : *remote) {
        const JsonValue* id = model.find("id");
        // The remote may list a model under the local one's id; the local entry already stands for
        // it.
        if (id != nullptr && id->as_string() != nullptr && *id->as_string() == config.llm.model) continue;
        data.push_back(std::move(model));
      }
    }
  }
  JsonObject list{{"data", std::move(data)}, {"object", "list"}};
  if (source && source->messages) {
    const JsonArray& models = *list["data"].as_array();
    // The whole list goes out as one page.
    list["has_more"] = false;
    list["first_id"] = *models.front().find("id");
    list["last_id"] = *models.back().find("id");
  }
  co_return http::Response::json(200, write_json(JsonValue(std::move(list))));
}

}  // namespace kestrane
