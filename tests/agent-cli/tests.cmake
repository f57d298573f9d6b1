# End-to-end tests with real coding-agent programs (qwen-code, opencode, the
# Continue CLI) driving the built kestrane binary, with config/default.yaml as
# shipped, against fake remote and local model servers. The npm packages are
# installed once into the build tree from the committed lock file by a test
# fixture; later runs reuse them. The lock file holds the platform packages the
# registry serves here (Linux); the optional ones of other systems are left out
# of it, since `npm ci` refuses a lock that names packages it cannot resolve.
# Each agent run is bounded by its own time-out inside the test (120 s).
# cline and Kilo are installed as well: tests/corpus/routing/record.mjs records
# their requests for the routing corpus.
kestrane_npm_suite(e2e_agent_cli_npm_install agent-cli
  FILES package.json package-lock.json fakes.mjs harness.mjs
        qwen.test.mjs opencode.test.mjs continue.test.mjs
  TESTS e2e_agent_cli_qwen qwen.test.mjs 330
        e2e_agent_cli_opencode opencode.test.mjs 330
        e2e_agent_cli_continue continue.test.mjs 330
  NODE_OPTIONS --test-reporter=spec
  EXTRA_ARGS ${PROJECT_SOURCE_DIR})
