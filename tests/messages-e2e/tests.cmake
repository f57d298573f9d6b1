# End-to-end tests of the Messages API front: the Anthropic SDK and Claude Code
# (Node.js) against the built kestrane binary and fake upstreams.
kestrane_npm_suite(messages_e2e_npm_install messages-e2e
  FILES package.json package-lock.json support.mjs sdk.test.mjs claude.test.mjs
  TESTS messages_e2e_anthropic_sdk sdk.test.mjs 120
        messages_e2e_claude_code claude.test.mjs 360)
