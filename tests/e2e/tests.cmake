# End-to-end tests: the openai client library and the Vercel AI SDK (Node.js)
# against the built kestrane binary and a fake upstream.
kestrane_npm_suite(e2e_npm_install e2e
  FILES package.json package-lock.json e2e.test.mjs agents.test.mjs
  TESTS e2e_openai_client e2e.test.mjs 120
        e2e_agent_clients agents.test.mjs 150)
