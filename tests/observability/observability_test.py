#!/usr/bin/python3
"""The running proxy seen from outside: the start-up lines, refused requests in
the log, /ready, /metrics read by the Prometheus parser, and the dashboard
rendered by headless Chromium after known traffic.

Usage: observability_test.py KESTRANE_BINARY ARTIFACT_DIR
Everything stays on 127.0.0.1; every wait is bounded.
"""
import http.client
import http.server
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

from prometheus_client.parser import text_string_to_metric_families

BINARY = None
ARTIFACTS = None
SECRET = "Bearer sk-obs-SECRET-9931"
BODY_MARKER = "obs-body-marker-5521"
LOCAL_MODEL = "obs-local-model"
START_TIMEOUT = 15.0


# ---------------------------------------------------------------------------
# Fake peers: the upstream and the local model, each recording what it
# received and what it sent on chat calls (classification calls aside).

class Peer:
    def __init__(self, name):
        self.name = name
        self.lock = threading.Lock()
        self.received = 0  # request body bytes of relayed chat calls
        self.sent = 0      # answer body bytes of relayed chat calls
        self.classification_calls = 0
        peer = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                length = int(self.headers.get("content-length", "0"))
                body = self.rfile.read(length)
                peer.answer(self, body)

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def count(self, received, sent):
        with self.lock:
            self.received += received
            self.sent += sent

    def answer(self, h, body):
        request = json.loads(body)
        if b'"stream":false' in body:
            with self.lock:
                self.classification_calls += 1
            reply = b'{"error":"no classification here"}'
            h.send_response(500)
            h.send_header("content-type", "application/json")
            h.send_header("content-length", str(len(reply)))
            h.end_headers()
            h.wfile.write(reply)
            return
        model = request.get("model", "")
        if request.get("stream"):
            self.stream(h, body, model)
            return
        status = 503 if model == "fail-model" else 200
        usage = {"prompt_tokens": 11, "completion_tokens": 4} if self.name == "upstream" else \
            {"prompt_tokens": 5, "completion_tokens": 2}
        reply = json.dumps({"id": "x", "object": "chat.completion", "model": model,
                            "choices": [{"index": 0, "message": {"role": "assistant",
                                                                 "content": "hi"},
                                         "finish_reason": "stop"}],
                            "usage": usage}).encode()
        if status != 200:
            reply = b'{"error":{"message":"overloaded"}}'
        self.count(len(body), len(reply))
        h.send_response(status)
        h.send_header("content-type", "application/json")
        h.send_header("content-length", str(len(reply)))
        h.end_headers()
        h.wfile.write(reply)

    def stream(self, h, body, model):
        events = [
            {"choices": [{"index": 0, "delta": {"content": "Hel"}}]},
            {"choices": [{"index": 0, "delta": {"content": "lo"}}]},
            {"choices": [], "usage": {"prompt_tokens": 9, "completion_tokens": 3}},
        ]
        chunks = [("data: " + json.dumps(e) + "\n\n").encode() for e in events]
        chunks.append(b"data: [DONE]\n\n")
        broken = model == "break-model"
        if broken:
            chunks = chunks[:1]
        h.send_response(200)
        h.send_header("content-type", "text/event-stream")
        h.send_header("transfer-encoding", "chunked")
        h.end_headers()
        for chunk in chunks:
            h.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            h.wfile.flush()
            time.sleep(0.005)
        self.count(len(body), sum(len(c) for c in chunks))
        if broken:
            # End the connection without the last chunk: the stream breaks mid-way.
            h.close_connection = True
            h.connection.shutdown(socket.SHUT_RDWR)
            return
        h.wfile.write(b"0\r\n\r\n")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Proxy:
    """A kestrane process with its output collected by a reader thread."""

    def __init__(self, config_text, workdir):
        self.path = os.path.join(workdir, "kestrane.yaml")
        with open(self.path, "w") as f:
            f.write(config_text)
        env = dict(os.environ, NO_COLOR="1")
        self.process = subprocess.Popen([BINARY, "-c", self.path], cwd=workdir, env=env,
                                        stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.output = ""
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.process.stdout:
            with self.lock:
                self.output += raw.decode("utf-8", "replace")

    def text(self):
        with self.lock:
            return self.output

    def wait_for(self, pattern, timeout=10.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if re.search(pattern, self.text()):
                return True
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        return re.search(pattern, self.text()) is not None

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=5)
        self.reader.join(timeout=5)
        self.process.stdout.close()


def request(port, method, path, body=None, headers=None, timeout=10):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        conn.request(method, path, body=body, headers=headers or {})
        reply = conn.getresponse()
        return reply.status, reply.getheader("content-type"), reply.read()
    finally:
        conn.close()


def chat(port, payload, extra_headers=None):
    headers = {"content-type": "application/json", "authorization": SECRET}
    headers.update(extra_headers or {})
    return request(port, "POST", "/v1/chat/completions", json.dumps(payload).encode(), headers)


def start_proxy(test, workdir, upstream_port, local_port, extra="", server_extra=""):
    port = free_port()
    config = (
        "server:\n"
        f"  bind: 127.0.0.1:{port}\n"
        f"  upstream-url: http://127.0.0.1:{upstream_port}/v1\n"
        "  upstream-timeout-secs: 10\n"
        "  max-body-bytes: 65536\n" + server_extra +
        "llm:\n"
        f"  endpoint: http://127.0.0.1:{local_port}/v1/chat/completions\n"
        f"  model: {LOCAL_MODEL}\n"
        "  timeout-secs: 5\n"
        "routing:\n"
        "  fast-local-intents: []\n"
        "logging:\n"
        "  level: info\n" + extra)
    proxy = Proxy(config, workdir)
    test.addCleanup(proxy.stop)
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        try:
            status, _, _ = request(port, "GET", "/health", timeout=2)
            if status == 200:
                return proxy, port
        except OSError:
            pass
        if proxy.process.poll() is not None:
            break
        time.sleep(0.05)
    test.fail("kestrane did not start:\n" + proxy.text())


def wait_ready(port, want_checked=True, timeout=10.0):
    deadline = time.monotonic() + timeout
    while True:
        status, ctype, body = request(port, "GET", "/ready")
        doc = json.loads(body)
        if doc["checked_at"] is not None or not want_checked or time.monotonic() > deadline:
            return status, ctype, doc
        time.sleep(0.05)


def families(text):
    """{(sample name, frozenset(labels)): value} and {family name: type}."""
    samples, types = {}, {}
    for family in text_string_to_metric_families(text):
        types[family.name] = family.type
        for s in family.samples:
            samples[(s.name, frozenset(s.labels.items()))] = s.value
    return samples, types


def value(samples, name, **labels):
    key = (name, frozenset(labels.items()))
    if key not in samples:
        raise AssertionError(f"no sample {name}{labels}")
    return samples[key]


# ---------------------------------------------------------------------------

class Observability(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.workdir = tempfile.mkdtemp(prefix="kestrane-obs-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.workdir, ignore_errors=True)

    def setUp(self):
        self.upstream = Peer("upstream")
        self.local = Peer("local")
        self.addCleanup(self.upstream.stop)
        self.addCleanup(self.local.stop)

    def drive_known_traffic(self, port):
        """Every path once or twice; returns nothing, the peers keep the byte counts."""
        routed = {"model": "gpt-obs", "messages": [
            {"role": "user", "content": "Explain the design of the payment service"}]}
        self.assertEqual(chat(port, routed)[0], 200)
        bypass = {"model": "gpt-obs", "messages": [{"role": "user", "content": "hello"}]}
        self.assertEqual(chat(port, bypass, {"x-kestrane-bypass": "true"})[0], 200)
        failing = {"model": "fail-model", "messages": [{"role": "user", "content": "hello"}]}
        self.assertEqual(chat(port, failing, {"x-kestrane-bypass": "true"})[0], 503)
        local = {"model": LOCAL_MODEL, "messages": [{"role": "user", "content": "list files"}]}
        self.assertEqual(chat(port, local)[0], 200)
        for model in ("gpt-obs", LOCAL_MODEL):
            status, ctype, body = chat(port, {"model": model, "stream": True, "messages": [
                {"role": "user", "content": "stream please"}]})
            self.assertEqual(status, 200)
            self.assertTrue(ctype.startswith("text/event-stream"))
            self.assertTrue(body.endswith(b"data: [DONE]\n\n"))
        # The broken stream reaches the client broken.
        with self.assertRaises(http.client.IncompleteRead):
            chat(port, {"model": "break-model", "stream": True, "messages": [
                {"role": "user", "content": "stream please"}]})
        # Four refusals: wrong content type, unreadable JSON, too large, wrong shape.
        marker_body = json.dumps({"note": BODY_MARKER}).encode()
        refusals = [
            (415, marker_body, {"content-type": "text/plain"}),
            (400, b'{"model": "' + BODY_MARKER.encode() + b'", ', {"content-type": "application/json"}),
            (413, b"x" * (64 * 1024 + 1), {"content-type": "application/json"}),
            (422, marker_body, {"content-type": "application/json"}),
        ]
        for want, body, headers in refusals:
            headers = dict(headers, authorization=SECRET)
            status, _, _ = request(port, "POST", "/v1/chat/completions", body, headers)
            self.assertEqual(status, want)

    def test_metrics_dashboard_and_log_after_known_traffic(self):
        proxy, port = start_proxy(self, self.workdir, self.upstream.port, self.local.port)
        # Start-up lines follow the server's start line.
        self.assertTrue(proxy.wait_for(r"Remote requests go to"), proxy.text())
        self.assertRegex(proxy.text(), re.compile(
            r"Starting KESTRANE proxy server on 127\.0\.0\.1:\d+\n.* INFO .* kestrane: Remote requests go to "
            rf"http://127\.0\.0\.1:{self.upstream.port}/v1; the local model is at "
            rf"http://127\.0\.0\.1:{self.local.port}/v1/chat/completions\n"))

        status, ctype, doc = wait_ready(port)
        self.assertEqual((status, doc["ready"], doc["local_model"]), (200, True, "answered"), doc)
        self.assertTrue(ctype.startswith("application/json"))
        self.assertRegex(doc["checked_at"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z$")

        self.drive_known_traffic(port)
        # The broken stream is counted when the proxy has seen its end.
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            stats = json.loads(request(port, "GET", "/stats")[2])
            if stats["remote"]["stream_mid_errors"] == 1:
                break
            time.sleep(0.05)

        status, ctype, body = request(port, "GET", "/metrics")
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/plain; version=0.0.4"), ctype)
        samples, types = families(body.decode())
        stats = json.loads(request(port, "GET", "/stats")[2])
        v = lambda name, **labels: value(samples, name, **labels)

        # Every /stats counter, figure by figure.
        self.assertEqual(v("kestrane_requests_processed_total"), stats["requests_processed"])
        images = stats["images"]
        self.assertEqual((v("kestrane_images_processed_total"),
                          v("kestrane_image_bytes_total", direction="in"),
                          v("kestrane_image_bytes_total", direction="out"),
                          v("kestrane_image_cache_hits_total"), v("kestrane_image_failures_total")),
                         (images["processed"], images["bytes_in"], images["bytes_out"],
                          images["cache_hits"], images["failures"]))
        self.assertEqual(stats["requests_processed"], 7)
        paths = {"local": stats["local"]["requests"], "llm": stats["llm"]["requests"],
                 "remote": stats["remote"]["requests"], "bypass": stats["remote"]["bypass_requests"],
                 "llm_stream": stats["llm"]["stream_requests"],
                 "remote_stream": stats["remote"]["stream_requests"]}
        self.assertEqual(paths, {"local": 0, "llm": 1, "remote": 1, "bypass": 2, "llm_stream": 1,
                                 "remote_stream": 2})
        for path, count in paths.items():
            self.assertEqual(v("kestrane_path_requests_total", path=path), count, path)
        tokens = {("llm", "input"): stats["llm"]["input_tokens"],
                  ("llm", "output"): stats["llm"]["output_tokens"],
                  ("llm_stream", "input"): stats["llm"]["stream_input_tokens"],
                  ("llm_stream", "output"): stats["llm"]["stream_output_tokens"],
                  ("remote", "input"): stats["remote"]["input_tokens"],
                  ("remote", "output"): stats["remote"]["output_tokens"],
                  ("remote_stream", "input"): stats["remote"]["stream_input_tokens"],
                  ("remote_stream", "output"): stats["remote"]["stream_output_tokens"]}
        self.assertEqual(tokens, {("llm", "input"): 5, ("llm", "output"): 2,
                                  ("llm_stream", "input"): 9, ("llm_stream", "output"): 3,
                                  ("remote", "input"): 22, ("remote", "output"): 8,
                                  ("remote_stream", "input"): 9, ("remote_stream", "output"): 3})
        for (path, direction), count in tokens.items():
            self.assertEqual(v("kestrane_tokens_total", path=path, direction=direction), count)
        self.assertEqual(v("kestrane_local_input_tokens_estimated_total"),
                         stats["local"]["input_tokens_estimated"])
        self.assertEqual(v("kestrane_stream_mid_errors_total"), 1)
        for model, m in stats["per_model"].items():
            self.assertEqual(v("kestrane_model_requests_total", model=model), m["requests"])
            self.assertEqual(v("kestrane_model_stream_requests_total", model=model),
                             m["stream_requests"])
            self.assertEqual(v("kestrane_model_tokens_total", model=model, direction="input"),
                             m["input_tokens"])
            self.assertEqual(v("kestrane_model_tokens_total", model=model, direction="output"),
                             m["output_tokens"])
        self.assertEqual(sorted(stats["per_model"]),
                         sorted(["gpt-obs", "fail-model", LOCAL_MODEL, "break-model"]))

        # Latency histograms per path.
        self.assertEqual(types["kestrane_request_duration_seconds"], "histogram")
        for path, count in (("local", 1), ("remote", 1), ("bypass", 2), ("stream", 3)):
            self.assertEqual(v("kestrane_request_duration_seconds_count", path=path), count, path)
            self.assertEqual(v("kestrane_request_duration_seconds_bucket", path=path, le="+Inf"),
                             count)
            self.assertGreater(v("kestrane_request_duration_seconds_sum", path=path), 0)
        self.assertEqual(v("kestrane_stream_first_byte_seconds_count", path="stream"), 3)

        # Answers by status class, failures, refusals, streams, bytes, classifier.
        self.assertEqual(v("kestrane_answers_total", peer="upstream", **{"class": "2xx"}), 4)
        self.assertEqual(v("kestrane_answers_total", peer="upstream", **{"class": "5xx"}), 1)
        self.assertEqual(v("kestrane_answers_total", peer="local", **{"class": "2xx"}), 2)
        self.assertEqual(v("kestrane_call_failures_total", peer="upstream"), 0)
        self.assertEqual(v("kestrane_refused_requests_total", **{"class": "4xx"}), 4)
        self.assertEqual(v("kestrane_open_streams"), 0)
        self.assertEqual(v("kestrane_relayed_bytes_total", direction="request"),
                         self.upstream.received + self.local.received)
        self.assertEqual(v("kestrane_relayed_bytes_total", direction="response"),
                         self.upstream.sent + self.local.sent)
        self.assertEqual(self.local.classification_calls, 1)
        self.assertEqual(v("kestrane_classifier_calls_total", outcome="fallback"), 1)
        self.assertEqual(v("kestrane_classifier_calls_total", outcome="model"), 0)
        self.assertEqual(v("kestrane_local_model_up"), 1)

        # Refused requests are logged with status and reason, never the body or
        # the credential.
        log = proxy.text()
        for status in (400, 413, 415, 422):
            self.assertRegex(log, rf" WARN .* kestrane::server: Chat request refused: {status} \S")
        self.assertNotIn(SECRET.split()[1], log)
        self.assertNotIn(BODY_MARKER, log)

        self.check_dashboard(port, stats)

    def check_dashboard(self, port, stats):
        status, ctype, page = request(port, "GET", "/dashboard")
        self.assertEqual(status, 200)
        self.assertTrue(ctype.startswith("text/html"))
        # Self-contained: nothing is fetched from elsewhere.
        self.assertNotRegex(page.decode(), r"(src|href)=\"(https?:)?//")
        flags = self.chromium_flags("1280,1000")
        url = f"http://127.0.0.1:{port}/dashboard"
        dom = subprocess.run(flags + ["--dump-dom", url], capture_output=True, timeout=90,
                             text=True).stdout
        ids = dict(re.findall(r'id="([a-z0-9-]+)"[^>]*>([^<]*)<', dom))
        self.assertEqual(ids.get("requests-processed"), str(stats["requests_processed"]), dom[-2000:])
        # Requests per path, in the path names of /requests.
        self.assertEqual(ids.get("req-remote"), "1")
        self.assertEqual(ids.get("req-bypass"), "2")
        self.assertEqual(ids.get("req-fast-local"), "1")
        self.assertEqual(ids.get("req-fast-local-stream"), "1")
        self.assertEqual(ids.get("req-remote-stream"), "2")
        self.assertEqual(ids.get("req-refused"), "4")
        self.assertEqual(ids.get("tokens-local"), str(stats["llm"]["total_tokens"]))
        self.assertEqual(ids.get("tokens-remote"), str(stats["remote"]["total_tokens"]))
        self.assertEqual(ids.get("open-streams"), "0")
        self.assertEqual(ids.get("err-mid-stream"), "1")
        self.assertEqual(ids.get("err-refused"), "4")
        self.assertEqual(ids.get("err-upstream-status"), "0 / 1")
        # refused 4 + mid-stream 1 + upstream 5xx 1
        self.assertEqual(ids.get("errors-total"), "6")
        self.assertEqual(ids.get("img-processed"), str(stats["images"]["processed"]))
        self.assertEqual(ids.get("img-failures"), str(stats["images"]["failures"]))
        self.assertIn("local model: answering", dom)
        rows = re.findall(r'<tr data-model="([^"]+)"><td>[^<]*</td><td>(\d+)</td><td>(\d+)</td>'
                          r'<td>(\d+)</td><td>(\d+)</td><td>(\d+)</td></tr>', dom)
        self.assertEqual({r[0]: tuple(int(x) for x in r[1:]) for r in rows},
                         {m: (s["requests"], s["stream_requests"], s["input_tokens"],
                              s["output_tokens"], s["total_tokens"])
                          for m, s in stats["per_model"].items()})
        latency = dict(re.findall(r'<tr id="latency-([a-z-]+)"><td>[^<]*</td><td>(\d+)</td>', dom))
        self.assertEqual(latency, {"remote": "1", "bypass": "2", "fast-local": "1", "fast-local-stream": "1",
                                   "remote-stream": "2", "refused": "4"})
        self.screenshot(flags, url, "dashboard.png")

    def chromium_flags(self, window):
        """Headless Chromium with a fresh profile, or the test skipped without it."""
        chromium = shutil.which("chromium")
        if chromium is None:
            self.skipTest("chromium not installed")
        profile = tempfile.mkdtemp(prefix="kestrane-chromium-", dir=self.workdir)
        return [chromium, "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-dev-shm-usage", f"--user-data-dir={profile}",
                "--virtual-time-budget=3000", f"--window-size={window}"]

    def screenshot(self, flags, url, name):
        """The page as an artifact in the build tree."""
        os.makedirs(ARTIFACTS, exist_ok=True)
        shot = os.path.join(ARTIFACTS, name)
        if os.path.exists(shot):
            os.remove(shot)
        subprocess.run(flags + [f"--screenshot={shot}", url], capture_output=True, timeout=90)
        self.assertTrue(os.path.exists(shot) and os.path.getsize(shot) > 10_000, shot)

    def test_requests_and_dashboard_live_table_and_charts(self):
        proxy, port = start_proxy(self, self.workdir, self.upstream.port, self.local.port)
        routed = {"model": "gpt-obs", "messages": [
            {"role": "user", "content": "Explain the design of the payment service"}]}
        self.assertEqual(chat(port, routed, {"x-request-id": "obs-dash-1"})[0], 200)
        bypass = {"model": "gpt-obs", "messages": [{"role": "user", "content": "hello"}]}
        self.assertEqual(chat(port, bypass, {"x-kestrane-bypass": "true",
                                             "x-request-id": "obs-dash-2"})[0], 200)
        for model, rid in (("gpt-obs", "obs-dash-3"), (LOCAL_MODEL, "obs-dash-4")):
            status, _, body = chat(port, {"model": model, "stream": True, "messages": [
                {"role": "user", "content": "stream please"}]}, {"x-request-id": rid})
            self.assertEqual((status, body.endswith(b"data: [DONE]\n\n")), (200, True))
        status, _, _ = request(port, "POST", "/v1/chat/completions", b"{}",
                               {"content-type": "text/plain", "x-request-id": "obs-dash-5"})
        self.assertEqual(status, 415)

        # Streams are recorded when they end.
        deadline = time.monotonic() + 10
        while True:
            doc = json.loads(request(port, "GET", "/requests?minutes=60")[2])
            if len(doc["requests"]) == 5 or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        records = {r["id"]: r for r in doc["requests"]}
        self.assertEqual({rid: (r["path"], r["stream"], r["status"]) for rid, r in records.items()},
                         {"obs-dash-1": ("remote", False, 200), "obs-dash-2": ("bypass", False, 200),
                          "obs-dash-3": ("remote", True, 200), "obs-dash-4": ("fast_local", True, 200),
                          "obs-dash-5": ("refused", False, 415)})
        stats = json.loads(request(port, "GET", "/stats")[2])
        self.assertEqual(records["obs-dash-1"]["input_tokens"] + records["obs-dash-2"]["input_tokens"],
                         stats["remote"]["input_tokens"])
        self.assertEqual(records["obs-dash-3"]["output_tokens"], stats["remote"]["stream_output_tokens"])
        self.assertEqual(records["obs-dash-4"]["input_tokens"], stats["llm"]["stream_input_tokens"])
        # The minutes of the last hour (one, or two when the traffic crossed a minute).
        minutes = doc["minutes"]
        self.assertIn(len(minutes), (1, 2))
        self.assertEqual(sum(sum(m["requests"].values()) for m in minutes), 5)
        self.assertEqual(sum(m["tokens_local"] for m in minutes), stats["llm"]["total_tokens"])
        self.assertEqual(sum(m["tokens_remote"] for m in minutes), stats["remote"]["total_tokens"])
        # The log lines of a request carry its id, from the entry to the stream's end.
        log = proxy.text()
        self.assertRegex(log, r"request\{id=obs-dash-1\}: kestrane::server: Chat completion request: "
                              r"model=gpt-obs")
        self.assertRegex(log, r"request\{id=obs-dash-3\}: kestrane::server: Stream complete")
        self.assertRegex(log, r"request\{id=obs-dash-5\}: kestrane::server: Chat request refused: 415")
        self.assertRegex(log, r"\n[^\n]* INFO ThreadId\(\d+\) kestrane::server: Starting KESTRANE")

        flags = self.chromium_flags("1400,2000")
        url = f"http://127.0.0.1:{port}/dashboard"
        dom = subprocess.run(flags + ["--dump-dom", url], capture_output=True, timeout=90,
                             text=True).stdout
        # The table: each request made above, with its path.
        rows = dict(re.findall(r'<tr data-id="(obs-dash-\d)" data-path="([a-z_]+)">', dom))
        self.assertEqual(rows, {rid: r["path"] for rid, r in records.items()}, dom[-3000:])
        row = re.search(r'<tr data-id="obs-dash-3".*?</tr>', dom).group(0)
        self.assertIn("remote · stream", row)
        self.assertIn(">9 / 3<", row)  # tokens in / out
        # The charts: bars of the paths used this minute, token and latency lines.
        chart = lambda name: re.search(rf'<svg id="chart-{name}".*?</svg>', dom, re.S).group(0)
        bars = set(re.findall(r'<rect class="minute-bar" data-path="([a-z_]+)"', chart("requests")))
        self.assertEqual(bars, {"remote", "bypass", "fast_local", "refused"})
        tokens = set(re.findall(r'<rect class="token-bar" data-series="([a-z]+)"', chart("tokens")))
        self.assertEqual(tokens, {"local", "remote"})
        points = set(re.findall(r'<circle class="point" data-series="([a-z0-9]+)"', chart("latency")))
        self.assertEqual(points, {"p50", "p99"})
        self.assertIn("now", chart("latency"))
        self.screenshot(flags, url, "dashboard-requests.png")

    def test_dashboard_fits_narrow_and_wide_screens(self):
        # The measuring page is of another origin: this proxy lets it read.
        proxy, port = start_proxy(self, self.workdir, self.upstream.port, self.local.port,
                                  server_extra='  cors-allowed-origins: ["*"]\n')
        long_model = "a-rather-long-model-name-that-must-wrap-" + "x" * 40
        for i, payload in enumerate([
                {"model": long_model, "messages": [{"role": "user", "content": "Explain the design of the payment service"}]},
                {"model": "gpt-obs", "messages": [{"role": "user", "content": "hello"}]},
                {"model": "gpt-obs", "stream": True, "messages": [{"role": "user", "content": "stream please"}]}]):
            headers = {"x-request-id": f"obs-fit-{i}"}
            if i == 1:
                headers["x-kestrane-bypass"] = "true"
            self.assertEqual(chat(port, payload, headers)[0], 200)
        deadline = time.monotonic() + 10
        while len(json.loads(request(port, "GET", "/requests")[2])["requests"]) < 3:
            self.assertLess(time.monotonic(), deadline, "the requests were not recorded")
            time.sleep(0.05)

        # A page of another origin loads the dashboard into a frame of the
        # width under test and measures it: the frame's document is the
        # dashboard's, its requests go to the proxy (CORS allows it).
        wrapper = """<!doctype html><html><body style="margin:0">
<iframe id="f" style="border:0;width:WIDTHpx;height:1600px"></iframe><pre id="result">pending</pre>
<script>
fetch("http://127.0.0.1:PORT/dashboard").then((r) => r.text()).then((html) => {
  const f = document.getElementById("f");
  f.onload = () => setTimeout(() => {
    const doc = f.contentDocument, root = doc.documentElement;
    const feed = doc.querySelector("#recent").parentElement;
    const wide = [...doc.querySelectorAll("body *")]
      .filter((e) => e.getBoundingClientRect().right > root.clientWidth + 1)
      .map((e) => e.tagName + "#" + e.id + "." + e.className).slice(0, 8);
    document.getElementById("result").textContent = JSON.stringify({
      page: [root.scrollWidth, root.clientWidth], feed: [feed.scrollWidth, feed.clientWidth],
      rows: doc.querySelectorAll("#recent-rows tr[data-id]").length, wide});
  }, 1500);
  f.srcdoc = html.replace("<head>", '<head><base href="http://127.0.0.1:PORT/">');
});
</script></body></html>"""

        class Page(http.server.BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def do_GET(self):
                width = self.path.strip("/")
                body = wrapper.replace("WIDTH", width).replace("PORT", str(port)).encode()
                self.send_response(200)
                self.send_header("content-type", "text/html")
                self.send_header("content-length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

        server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Page)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)

        for width in (390, 1400):
            flags = self.chromium_flags(f"{width + 40},1800")
            dom = subprocess.run(flags + ["--dump-dom", f"http://127.0.0.1:{server.server_address[1]}/{width}"],
                                 capture_output=True, timeout=90, text=True).stdout
            found = re.search(r'<pre id="result">([^<]*)</pre>', dom)
            self.assertIsNotNone(found, dom[-2000:])
            result = json.loads(found.group(1).replace("&quot;", '"').replace("&amp;", "&"))
            self.assertEqual(result["rows"], 3, result)
            self.assertLessEqual(result["page"][0], result["page"][1], (width, result))
            self.assertLessEqual(result["feed"][0], result["feed"][1], (width, result))
            self.assertEqual(result["wide"], [], (width, result))
            self.screenshot(self.chromium_flags(f"{width},1800"), f"http://127.0.0.1:{port}/dashboard",
                            f"dashboard-{width}.png")

    def test_json_log_lines_on_console_and_file(self):
        workdir = tempfile.mkdtemp(prefix="json-log-", dir=self.workdir)
        proxy, port = start_proxy(self, workdir, self.upstream.port, self.local.port,
                                  "  format: json\n  file: kestrane.log\n")
        routed = {"model": "gpt-obs", "messages": [
            {"role": "user", "content": "Explain the design of the payment service"}]}
        self.assertEqual(chat(port, routed, {"x-request-id": "obs-json-7"})[0], 200)
        self.assertEqual(chat(port, routed)[0], 200)
        self.assertTrue(proxy.wait_for(r'"message":"Intent: [A-Z_]+, Route'), proxy.text())
        proxy.stop()

        def objects(text):
            lines = [line for line in text.split("\n") if line]
            self.assertTrue(lines)
            out = [json.loads(line) for line in lines]
            for o in out:
                self.assertEqual(list(o)[:4], ["time", "level", "target", "message"], o)
                self.assertRegex(o["time"], r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z$")
                self.assertIn(o["level"], ("TRACE", "DEBUG", "INFO", "WARN", "ERROR"))
                self.assertLessEqual(set(o), {"time", "level", "target", "message", "request_id"})
            return out

        console = objects(proxy.text())
        files = [f for f in os.listdir(workdir) if f.startswith("kestrane.log.")]
        self.assertEqual(len(files), 1, files)
        with open(os.path.join(workdir, files[0])) as f:
            in_file = objects(f.read())
        self.assertEqual([o["message"] for o in in_file], [o["message"] for o in console])
        start = next(o for o in console if o["message"].startswith("Starting KESTRANE v"))
        self.assertNotIn("request_id", start)
        entries = [o for o in console if o["message"].startswith("Chat completion request:")]
        self.assertEqual(len(entries), 2)
        self.assertEqual(entries[0]["request_id"], "obs-json-7")
        self.assertRegex(entries[1]["request_id"], r"^[0-9a-f]{16}$")
        # Every line of the first request, including those after its waits.
        first = [o["message"] for o in console if o.get("request_id") == "obs-json-7"]
        self.assertTrue(any(m.startswith("Intent: ") for m in first), first)
        self.assertGreaterEqual(len(first), 3, first)

    def test_request_ids_left_off_the_lines_when_switched_off(self):
        proxy, port = start_proxy(self, self.workdir, self.upstream.port, self.local.port,
                                  "  include-request-id: false\n")
        bypass = {"model": "gpt-obs", "messages": [{"role": "user", "content": "hello"}]}
        self.assertEqual(chat(port, bypass, {"x-kestrane-bypass": "true",
                                             "x-request-id": "obs-noid"})[0], 200)
        self.assertTrue(proxy.wait_for(r"Chat completion request: model=gpt-obs"), proxy.text())
        self.assertNotIn("request{id=", proxy.text())
        records = json.loads(request(port, "GET", "/requests")[2])["requests"]
        self.assertEqual([(r["id"], r["path"]) for r in records], [("obs-noid", "bypass")])

    def test_ready_without_a_local_model(self):
        closed = free_port()
        proxy, port = start_proxy(self, self.workdir, self.upstream.port, closed)
        status, _, doc = wait_ready(port)
        self.assertEqual(status, 503)
        self.assertEqual((doc["ready"], doc["local_model"]), (False, "no answer"), doc)
        self.assertEqual(doc["endpoint"], f"http://127.0.0.1:{closed}/v1/chat/completions")
        self.assertTrue(doc["reason"])
        self.assertTrue(proxy.wait_for(
            rf" WARN .* kestrane: Nothing answers at the local model endpoint \(.+\): llm\.endpoint "
            rf"is \"http://127\.0\.0\.1:{closed}/v1/chat/completions\""), proxy.text())
        # /health stays as it is.
        status, _, body = request(port, "GET", "/health")
        self.assertEqual((status, json.loads(body)["status"]), (200, "healthy"))


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit("usage: observability_test.py KESTRANE_BINARY ARTIFACT_DIR")
    BINARY = os.path.abspath(sys.argv[1])
    ARTIFACTS = os.path.abspath(sys.argv[2])
    unittest.main(argv=sys.argv[:1], verbosity=2)
