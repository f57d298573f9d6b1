// Program entry: runtime, command line, configuration, logging, then the server.


#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <sys/resource.h>
#if defined(KESTRANE_WITH_MIMALLOC)
#include <mimalloc.h>
#endif

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "config/advice.hpp"
#include "config/config.hpp"
#include "error/error.hpp"
#include "log/log.hpp"
#include "log/setup.hpp"
#include "server/cpus.hpp"
#include "server/memory_return.hpp"
#include "server/server.hpp"

namespace asio = boost::asio;
using namespace kestrane;

namespace {

constexpr const char* kVersion = KESTRANE_VERSION;

struct Args {
  std::string config = "kestrane.yaml";
  std::optional<std::string> log_level;
  bool check_config = false;
  // --config was given: only that file is read.
  bool config_given = false;
};

// The parsed arguments, or the exit status when the program stops here (help and
// version on standard output with 0; usage errors on standard error with 2).
std::variant<Args, int> parse_args(int argc, char** argv) {
  CLI::App app{
      "Local LLM preprocessor - guards the boundary between workspace and remote inference APIs",
      "kestrane"};
  app.set_version_flag("-V,--version", std::string("kestrane ") + kVersion);
  app.failure_message(CLI::FailureMessage::help);
  Args args;
  std::string log_level;
  auto* config_option = app.add_option("-c,--config", args.config, "Configuration file path")
                           ->type_name("CONFIG")
                           ->capture_default_str();
  auto* level_option =
      app.add_option("-l,--log-level", log_level, "Log level (trace, debug, info, warn, error)")
          ->type_name("LOG_LEVEL");
  app.add_flag("--check-config", args.check_config,
               "Read and validate the configuration, list what would be ignored and the carried-only "
               "keys, and exit (0 when it loads and nothing is ignored, 1 when not)");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    app.exit(e, std::cerr, std::cerr);
    return 2;
  }
  if (level_option->count() > 0) args.log_level = log_level;
  args.config_given = config_option->count() > 0;
  return args;
}

// The asynchronous runtime: one event loop per usable CPU (or as many as
// server.threads says), each run by its own thread. A connection lives on one
// loop from accept to close, with its outbound connections, so a request never
// changes threads.
class Runtime {
 public:
  explicit Runtime(unsigned count) {
    for (unsigned i = 0; i < std::max(1u, count); ++i) loops_.push_back(std::make_unique<asio::io_context>(1));
  }

  // The first loop: signals, start-up and background checks run here.
  asio::io_context& io() { return *loops_.front(); }

  std::vector<asio::any_io_executor> executors() const {
    std::vector<asio::any_io_executor> out;
    for (const auto& loop : loops_) out.emplace_back(loop->get_executor());
    return out;
  }

  // Runs every loop (the first on the calling thread) until stop().
  void run() {
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
    for (const auto& loop : loops_) guards.push_back(asio::make_work_guard(*loop));
    std::vector<std::thread> workers;
    workers.reserve(loops_.size() - 1);
    for (std::size_t i = 1; i < loops_.size(); ++i) workers.emplace_back([this, i] { loops_[i]->run(); });
    loops_.front()->run();
    stop();
    for (auto& worker : workers) worker.join();
  }

  void stop() {
    for (const auto& loop : loops_) loop->stop();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> loops_;
};

// "Error: " with the debug form, then one plain line of advice.
void print_failure(const std::string& debug, const std::string& advice) {
  std::fprintf(stderr, "Error: %s\n", debug.c_str());
  if (!advice.empty()) std::fprintf(stderr, "%s\n", advice.c_str());
}

// A configuration that cannot be loaded: what is wrong in words (the setting,
// what was found, what is allowed), then the advice.
void print_config_failure(const ConfigError& error, const ConfigNotes& notes) {
  const std::string what = error.kind() == ConfigError::Kind::NotFound ? error.text() : error.display();
  print_failure(what, config_failure_advice(error, notes));
}

void log_findings(const std::vector<ConfigFinding>& findings) {
  for (const ConfigFinding& f : findings) {
    log::warn("kestrane", "{} (line {} column {})", f.message, f.line, f.column);
  }
}

// --check-config: loads as start-up does, including the listening address,
// and reports; starts nothing. Fails when anything would be ignored.
int check_config(const Result<Config, ConfigError>& config, const ConfigNotes& notes) {
  if (!config) {
    print_config_failure(config.error(), notes);
    return 1;
  }
  if (auto addr = parse_bind_address(config->server.bind); !addr.ok()) {
    print_failure(Error(ConfigError::validation("Invalid bind address: " + addr.error())).debug(),
                  bind_address_advice(config->server.bind, notes));
    return 1;
  }
  const std::vector<ConfigFinding> findings = config->findings(notes);
  std::fputs(check_report(notes, findings).c_str(), stdout);
  return check_fails(notes, findings) ? 1 : 0;
}

// Every stop signal is a stop request: the first drains the server, a
// second cuts what is left.
void stop_on_signal(const std::shared_ptr<StopRequests>& stop, asio::signal_set& signals) {
  signals.async_wait([stop, &signals](const boost::system::error_code& ec, int) {
    if (ec) return;
    stop->request();
    stop_on_signal(stop, signals);
  });
}

// SIGHUP: the file read at start-up is read and validated again; a valid one
// serves the requests that start afterwards, an invalid one is logged and the
// running configuration stays.
struct Reloading {
  std::string path;
  std::optional<std::string> log_level;  // from the command line: wins over the file
  std::string running_level;
  std::shared_ptr<LiveState> live;
};

void reload_configuration(Reloading& reload) {
  log::info("kestrane", "Reloading the configuration from {}", debug_quote(reload.path));
  ConfigNotes notes;
  auto config = Config::load_from_file(reload.path, &notes);
  if (!config) {
    // The advice names the file, line, column and setting; the bare error when there is none.
    std::string advice = config_failure_advice(config.error(), notes);
    log::error("kestrane", "Configuration not reloaded, the running one stays: {}",
               advice.empty() ? config.error().display() : advice);
    return;
  }
  for (const ConfigKey& key : notes.unknown_keys) {
    log::warn("kestrane", "Unknown configuration key `{}` at line {} column {}: ignored{}", key.name,
              key.line, key.column, did_you_mean(key));
  }
  log_findings(config->findings(notes));
  const std::string level = config->logging.level;
  const std::string upstream = config->server.upstream_url;
  const std::string endpoint = config->llm.endpoint;
  if (auto applied = reload.live->reload(std::move(*config)); !applied) {
    log::error("kestrane", "Configuration not reloaded, the running one stays: {}", applied.error().display());
    return;
  }
  if (level != reload.running_level) {
    if (reload.log_level) {
      log::warn("kestrane", "logging.level changed to {}: the command line's --log-level {} stays", level,
                *reload.log_level);
    } else {
      log::set_filter(log::Filter::parse_or_info(level));
      log::info("kestrane", "Log level now {}", level);
    }
    reload.running_level = level;
  }
  log::info("kestrane", "Configuration reloaded; remote requests go to {}; the local model is at {}", upstream,
            endpoint);
}

void reload_on_signal(const std::shared_ptr<Reloading>& reload, asio::signal_set& signals) {
  signals.async_wait([reload, &signals](const boost::system::error_code& ec, int) {
    if (ec) return;
    reload_configuration(*reload);
    reload_on_signal(reload, signals);
  });
}

// Every client connection and outbound connection takes a descriptor: the
// soft limit (often 1,024) goes up to the hard limit.
void raise_descriptor_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

int run(int argc, char** argv) {
  // A reader of standard output that goes away must not kill the server.
  std::signal(SIGPIPE, SIG_IGN);
  // Until the reload handler is installed, a SIGHUP must not end the process.
  std::signal(SIGHUP, SIG_IGN);
  raise_descriptor_limit();
  tune_allocator();
#if defined(KESTRANE_WITH_MIMALLOC)
  // Pages a burst freed go back to the system at the next check of each loop.
  set_thread_heap_collect([] { mi_collect(false); });
#endif

  // 2. Command line.
  auto parsed = parse_args(argc, argv);
  if (auto* status = std::get_if<int>(&parsed)) return *status;
  const Args& args = std::get<Args>(parsed);

  // 3. Configuration. Logging is not set up yet: what loading logs reaches no output.
  log::set_filter(log::Filter::off());
  ConfigNotes notes;
  auto config = Config::load(args.config, &notes, args.config_given);
  if (args.check_config) return check_config(config, notes);
  if (!config) {
    print_config_failure(config.error(), notes);
    return 1;
  }
  const std::vector<ConfigFinding> findings = config->findings(notes);
  const std::string bind = config->server.bind;

  // 1. Runtime, sized by the configuration. It is left to the end of the
  // process, never destroyed: work pending on one loop may hold sockets of
  // another (the outbound pools), and no order of tearing the loops down is
  // safe for all of them. Everything that must be written out is (log::shutdown).
  const LoopCount loop_count = count_loops(config->server.threads, read_cpu_facts());
  static Runtime* runtime = nullptr;
  try {
    runtime = new Runtime(loop_count.loops);
  } catch (const std::exception&) {
    std::fputs("Failed building the Runtime\n", stderr);
    return 1;
  }

  // 4. Logging: the command line wins over the configuration.
  log::Options log_options;
  log_options.filter = args.log_level.value_or(config->logging.level);
  log_options.file = config->logging.file;
  log_options.color = log::color_from_environment();
  log_options.format = log::parse_format(config->logging.format).value_or(log::Format::Pretty);
  log_options.request_id = config->logging.include_request_id;
  if (auto failure = log::setup(log_options)) {
    std::fprintf(stderr, "Error: %s\n", failure->c_str());
    return 1;
  }

  // A stop signal drains the server, which then returns: the process ends
  // normally, so the log file is written out.
  asio::signal_set signals(runtime->io(), SIGINT, SIGTERM);
  auto stop = std::make_shared<StopRequests>(runtime->io().get_executor());
  stop_on_signal(stop, signals);

  // 5, 6. Start lines.
  log::info("kestrane", "Starting KESTRANE v{}", kVersion);
  log::info("kestrane", "Configuration loaded from: {}", debug_quote(args.config));
  log::info("kestrane", "{}", loop_count.reason);
  log_findings(findings);

  // 7. The server, built on the runtime.
  auto server = Server::create(std::move(*config), runtime->io().get_executor());
  if (!server) {
    log::shutdown();
    // Server::create fails on its own settings only: the bind address, or the client.
    std::string advice;
    if (!parse_bind_address(bind).ok()) advice = bind_address_advice(bind, notes);
    print_failure(server.error().debug(), advice);
    return 1;
  }
  server->set_unknown_keys(notes.unknown_keys);
  server->set_loops(runtime->executors());
  asio::signal_set hangups(runtime->io(), SIGHUP);
  auto reloading = std::make_shared<Reloading>(
      Reloading{notes.path, args.log_level, server->state().config.logging.level, server->live()});
  reload_on_signal(reloading, hangups);

  // 8. Serve until a stop signal; a failed bind or serving loop ends the process.
  std::optional<Error> failure;
  bool listening = false;
  asio::co_spawn(
      runtime->io(),
      [&, s = std::move(*server)]() mutable -> asio::awaitable<void> {
        // The call is made before the co_await: g++ 12 destroys class-type
        // temporaries of a call inside co_await twice.
        Server::ListeningCallback on_listening = [&](const asio::ip::tcp::endpoint&) { listening = true; };
        auto running = Server::run(std::move(s), std::move(on_listening), stop);
        Result<Unit> served = co_await std::move(running);
        if (!served) failure = std::move(served).error();
        runtime->stop();
      },
      asio::detached);
  runtime->run();

  log::shutdown();
  if (failure) {
    // Before the listener was bound, the failure is the bind itself.
    std::string advice;
    if (!listening) {
      advice = bind_failure_advice(bind, failure->cause() != nullptr ? failure->cause()->display()
                                                                     : failure->display(), notes);
    }
    print_failure(failure->debug(), advice);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Error: %s\n", e.what());
    log::shutdown();
    return 1;
  }
}
