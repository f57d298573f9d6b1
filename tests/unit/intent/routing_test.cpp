// The routing decision and its DEBUG lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "intent/intent_classifier.hpp"
#include "log/log.hpp"

namespace kestrane {
namespace {

// Runs make_routing_decision over a table of routing settings and classifications and checks the
// chosen route together with its log line. The expected lines show the order of the rules: the
// local_only list, then the remote_only list, then the confidence threshold, then a default for
// the intent. Each row builds its own classifier and log capture, so neither is shared between
// rows. Route and line are both compared because several reasons lead to the same route.
struct RoutingCase {
  std::vector<std::string> local_only;
  std::vector<std::string> remote_only;
  float threshold;
  bool fallback_to_remote;
  Intent intent;
  float confidence;
  Route route;
  std::string line;
};

class Routing : public ::testing::TestWithParam<RoutingCase> {};

TEST_P(Routing, RoutesAndLogsOneDebugLine) {
  const RoutingCase& c = GetParam();
  RoutingConfig routing;
  routing.local_only_intents = c.local_only;
  routing.remote_only_intents = c.remote_only;
  routing.confidence_threshold = c.threshold;
  routing.uncertain_fallback_to_remote = c.fallback_to_remote;
  // The decision works on a classification that is handed in, so the client gets default settings
  // and a null second argument.
  const IntentClassifier classifier(LlmClient(LlmConfig{}, nullptr), routing);

  // Starts after the classifier is built and before the decision, so what the capture holds comes
  // from the one call under test.
  log::Capture capture;
  const Route route = classifier.make_routing_decision(IntentClassification{c.intent, c.confidence, "r", {}});
  EXPECT_EQ(route, c.route) << c.line;
  EXPECT_EQ(capture.messages(log::Level::Debug, "kestrane::intent"), std::vector<std::string>{c.line});
  // Counts records without the level and name filter used above, so a second line at another level
  // or under another name fails the test too.
  EXPECT_EQ(capture.records().size(), 1u);
}

// A comparison with NaN is false, so the NaN rows tell a check for "at least the threshold" from a
// check for "below it": both rows must end as low confidence.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
using L = std::vector<std::string>;

// A confidence equal to the threshold passes: 0.7 against 0.7 gives SIMPLE_CODE its normal route,
// while 0.69 counts as low. Listed names match in either letter case but need the exact spelling,
// so "simple_code" matches while "simplecode" and "debug " do not. An intent in both lists stays
// local, and a listed one skips the threshold, as ARCHITECTURE at 0.1 shows. The confidence is
// part of the line just for low-confidence outcomes, in short form: 1.0f as 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Routing,
    ::testing::Values(
        RoutingCase{{}, {}, 0.7f, false, Intent::Shell, 0.8f, Route::LocalOnly,
                    "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
        RoutingCase{{}, {}, 0.7f, false, Intent::Meta, 0.9f, Route::LocalOnly,
                    "Routing: META -> LOCAL_ONLY (high confidence)"},
        RoutingCase{{}, {}, 0.7f, false, Intent::SimpleCode, 0.7f, Route::LocalThenRemote,
                    "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
        RoutingCase{{}, {}, 0.7f, false, Intent::Vision, 0.8f, Route::LocalThenRemote,
                    "Routing: VISION -> LOCAL_THEN_REMOTE"},
        RoutingCase{{}, {}, 0.7f, false, Intent::Debug, 0.69f, Route::LocalThenRemote,
                    "Routing: DEBUG (0.69) -> LOCAL_THEN_REMOTE (low confidence)"},
        RoutingCase{{}, {}, 0.7f, false, Intent::Architecture, 0.9f, Route::RemoteOnly,
                    "Routing: ARCHITECTURE -> REMOTE_ONLY"},
        RoutingCase{{}, {}, 0.7f, false, Intent::Exploration, 0.7f, Route::RemoteOnly,
                    "Routing: EXPLORATION -> REMOTE_ONLY"},
        RoutingCase{{}, {}, 0.7f, true, Intent::Debug, 0.69f, Route::RemoteOnly,
                    "Routing: DEBUG (0.69) -> REMOTE_ONLY (low confidence fallback)"},
        RoutingCase{{}, {}, 0.7f, true, Intent::Unknown, 0.3f, Route::RemoteOnly,
                    "Routing: UNKNOWN (0.3) -> REMOTE_ONLY (low confidence fallback)"},
        RoutingCase{{}, {}, 0.7f, true, Intent::Unknown, 0.9f, Route::RemoteOnly,
                    "Routing: UNKNOWN -> REMOTE_ONLY (uncertain fallback)"},
        RoutingCase{{}, {}, 0.7f, false, Intent::Unknown, 0.9f, Route::LocalThenRemote,
                    "Routing: UNKNOWN -> LOCAL_THEN_REMOTE"},
        RoutingCase{{"architecture"}, {}, 0.7f, true, Intent::Architecture, 0.1f, Route::LocalOnly,
                    "Routing: ARCHITECTURE -> LOCAL_ONLY (explicit)"},
        RoutingCase{{"Debug"}, {"DEBUG"}, 0.7f, true, Intent::Debug, 0.9f, Route::LocalOnly,
                    "Routing: DEBUG -> LOCAL_ONLY (explicit)"},
        RoutingCase{{}, {"unknown"}, 0.7f, false, Intent::Unknown, 0.9f, Route::RemoteOnly,
                    "Routing: UNKNOWN -> REMOTE_ONLY (explicit)"},
        RoutingCase{{}, {"unknown"}, 0.7f, false, Intent::Unknown, 0.0f, Route::RemoteOnly,
                    "Routing: UNKNOWN -> REMOTE_ONLY (explicit)"},
        RoutingCase{L{"debug ", " debug", "debu", "DEBUGG"}, {}, 0.7f, false, Intent::Debug, 0.5f,
                    Route::LocalThenRemote, "Routing: DEBUG (0.5) -> LOCAL_THEN_REMOTE (low confidence)"},
        RoutingCase{L{"simple_code"}, {}, 0.7f, false, Intent::SimpleCode, 0.0f, Route::LocalOnly,
                    "Routing: SIMPLE_CODE -> LOCAL_ONLY (explicit)"},
        RoutingCase{L{"simplecode"}, {}, 0.7f, false, Intent::SimpleCode, 0.75f, Route::LocalThenRemote,
                    "Routing: SIMPLE_CODE -> LOCAL_THEN_REMOTE"},
        RoutingCase{{}, {}, 0.95f, false, Intent::Meta, 0.9f, Route::LocalThenRemote,
                    "Routing: META (0.9) -> LOCAL_THEN_REMOTE (low confidence)"},
        RoutingCase{{}, {}, 0.7f, false, Intent::Shell, 0.75f, Route::LocalOnly,
                    "Routing: SHELL -> LOCAL_ONLY (high confidence)"},
        RoutingCase{{}, {}, 1.0f, false, Intent::Review, 1.0f, Route::LocalThenRemote,
                    "Routing: REVIEW -> LOCAL_THEN_REMOTE"},
        RoutingCase{{}, {}, 1.0f, true, Intent::Review, 0.75f, Route::RemoteOnly,
                    "Routing: REVIEW (0.75) -> REMOTE_ONLY (low confidence fallback)"},
        RoutingCase{{}, {}, 1.5f, true, Intent::Shell, 1.0f, Route::RemoteOnly,
                    "Routing: SHELL (1) -> REMOTE_ONLY (low confidence fallback)"},
        RoutingCase{{}, {}, 0.7f, false, Intent::Shell, kNaN, Route::LocalThenRemote,
                    "Routing: SHELL (NaN) -> LOCAL_THEN_REMOTE (low confidence)"},
        RoutingCase{{}, {}, kNaN, false, Intent::Shell, 0.9f, Route::LocalThenRemote,
                    "Routing: SHELL (0.9) -> LOCAL_THEN_REMOTE (low confidence)"}));

}  // namespace
}  // namespace kestrane
