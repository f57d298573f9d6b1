# End-to-end tests of the Responses front with real clients: the Codex CLI and
# the openai SDK (Node.js) against the built kestrane binary, a fake remote
# Responses API and a fake local model.
kestrane_npm_suite(responses_e2e_npm_install responses-e2e
  FILES package.json package-lock.json harness.mjs responses.test.mjs codex.test.mjs
  TESTS responses_e2e_openai_sdk responses.test.mjs 120
        responses_e2e_codex codex.test.mjs 180)
