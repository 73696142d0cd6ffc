"""gpusampler-watch --listen as Prometheus and a hostile client meet it: what
it serves, what it refuses, how it starts and stops, and an interval loop
that clients cannot disturb."""
import fcntl
import gzip
import json
import os
import resource
import select
import signal
import socket
import subprocess
import sys
import threading
import time

from prom_support import STATES, Exposition, Server, free_port, lint, vm_kib
from watch_fixture import (CONFIG, EMULATED, HERE, WatchTest, case,
                           default_signals,
                           linux_only)


# Linux's fcntl for a pipe's size, which Python 3.10 names and 3.9 does not.
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def simulator(**settings):
    return {"GPUSAMPLER_SIM_" + name: str(value)
            for name, value in settings.items()}


class Serving(WatchTest):

    @case()
    def test_metrics_page_and_health(self):
        server = Server(self, "--interval", "0.2")
        self.wait_until(lambda: b"gpusampler_figure_result" in server.get()[2],
                        "the first interval")
        status, headers, body = server.get("/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(headers["Content-Type"],
                         "text/plain; version=0.0.4; charset=utf-8")
        self.assertEqual(lint(self.need("promtool", "prometheus"), body), "")

        status, head_headers, head_body = server.get("/metrics", "HEAD")
        self.assertEqual((status, head_body), (200, b""))
        self.assertGreater(int(head_headers["Content-Length"]), 1000)

        status, headers, page = server.get("/")
        self.assertEqual(status, 200)
        self.assertTrue(headers["Content-Type"].startswith("text/html"))
        self.assertIn(b'href="/metrics"', page)

        status, _, health = server.get("/health")
        self.assertEqual(status, 200, health)
        self.assertTrue(health.startswith(b"ok: "), health)

    @case(timeout=120)
    def test_promtool_accepts_what_it_serves_in_every_state(self):
        promtool = self.need("promtool", "prometheus")
        # Before the first interval: the identities and counters alone.
        server = Server(self, "--interval", "60")
        status, _, body = server.get()
        self.assertEqual(status, 200)
        self.assertNotIn(b"gpusampler_figure_result", body)
        self.assertIn(b"gpusampler_device_info", body)
        self.assertEqual(lint(promtool, body), "")
        server.tool.stop()
        for state, settings in STATES.items():
            with self.subTest(state):
                server = Server(self, "--interval", "0.1", env=simulator(**settings))
                self.wait_until(lambda: b"gpusampler_figure_result" in server.get()[2],
                                "the first interval")
                status, headers, body = server.get(
                    headers={"Accept-Encoding": "gzip"})
                self.assertEqual((status, headers.get("Content-Encoding")),
                                 (200, "gzip"))
                self.assertEqual(lint(promtool, gzip.decompress(body)), "")
                server.tool.stop()

    @case()
    def test_gzip_when_the_scraper_asks_for_it(self):
        # One long interval: every answer holds the same exposition, plain
        # or gzipped as the request's Accept-Encoding decides.
        server = Server(self, "--interval", "60")
        status, headers, plain = server.get()
        self.assertEqual(status, 200)
        self.assertNotIn("Content-Encoding", headers)
        self.assertEqual(headers.get("Vary"), "Accept-Encoding")
        cases = {
            "gzip": ("gzip", True),
            "x_gzip": ("x-gzip", True),
            "upper_case": ("GZIP", True),
            "among_others": ("deflate, br, gzip;q=0.5", True),
            "any": ("*", True),
            "refused": ("gzip;q=0", False),
            "refused_though_any": ("gzip;q=0, *", False),
            "any_refused": ("*;q=0", False),
            "identity": ("identity", False),
            "other_codings": ("deflate, br", False),
            "empty": ("", False),
        }
        for name, (accept, gzipped) in cases.items():
            with self.subTest(name):
                status, headers, body = server.get(
                    headers={"Accept-Encoding": accept})
                self.assertEqual(status, 200)
                self.assertEqual(headers.get("Content-Encoding"),
                                 "gzip" if gzipped else None)
                self.assertEqual(int(headers["Content-Length"]), len(body))
                self.assertEqual(gzip.decompress(body) if gzipped else body,
                                 plain)
        status, headers, body = server.get(
            "/metrics", "HEAD", headers={"Accept-Encoding": "gzip"})
        self.assertEqual((status, body, headers.get("Content-Encoding")),
                         (200, b"", "gzip"))

    @case()
    def test_process_metrics_describe_the_tool(self):
        # What Prometheus' client libraries give every exporter, served with
        # --listen; never in --format prometheus, whose textfiles would
        # clash with node_exporter's own.
        started = time.time()
        server = Server(self, "--interval", "0.1")
        self.wait_until(lambda: b"gpusampler_figure_result" in server.get()[2],
                        "the first interval")
        e = Exposition(server.get()[2].decode())
        names = ["process_cpu_seconds_total", "process_resident_memory_bytes",
                 "process_virtual_memory_bytes", "process_start_time_seconds"]
        # Windows counts handles, and has no limit of them (wine counts
        # none, and the tool leaves them out).
        if CONFIG["platform"] == "linux" or e.values("process_open_fds"):
            names.append("process_open_fds")
        if CONFIG["platform"] == "linux":
            names.append("process_max_fds")
        value = {name: e.value(name) for name in names}
        # Under qemu (the arm64 leg) the tool reads qemu's own rendering of
        # /proc/self/stat, whose memory fields are 0.
        memory_read = not (EMULATED and CONFIG["platform"] == "linux")
        self.assertEqual(e.types["process_cpu_seconds_total"], "counter")
        self.assertGreaterEqual(value["process_cpu_seconds_total"], 0)
        if memory_read:
            self.assertGreater(value["process_resident_memory_bytes"],
                               1 << 20)
            self.assertGreaterEqual(value["process_virtual_memory_bytes"],
                                    value["process_resident_memory_bytes"]
                                    if CONFIG["platform"] == "linux" else 0)
        self.assertGreater(value.get("process_open_fds", 3), 2)
        if CONFIG["platform"] == "linux":
            self.assertLessEqual(value["process_open_fds"],
                                 value["process_max_fds"])
            self.assertAlmostEqual(value["process_start_time_seconds"],
                                   started, delta=10)
            pid = server.tool.pid
            if memory_read:
                self.assertAlmostEqual(
                    value["process_resident_memory_bytes"] / 1024,
                    vm_kib(pid, "VmRSS"), delta=4096)
            # Scrapers' connections come and go between the two counts.
            self.assertAlmostEqual(value["process_open_fds"],
                                   len(os.listdir("/proc/%d/fd" % pid)),
                                   delta=4)
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.1",
                             "--format", "prometheus")
        self.expect_success(run)
        self.assertNotIn("process_", run.out)

    @case()
    def test_listens_where_it_is_told(self):
        # [::1]:PORT on IPv6's loopback alone, :PORT on every address.
        if not socket.has_ipv6:
            self.skipTest("no IPv6 here")
        cases = {"ipv6_loopback": ("[::1]:%d", [socket.AF_INET6],
                                   [socket.AF_INET]),
                 "every_address": (":%d", [socket.AF_INET, socket.AF_INET6], [])}
        for name, (form, served, unserved) in cases.items():
            with self.subTest(name):
                port = free_port()
                tool = self.start_watch("--simulate", "--interval", "0.5",
                                        "--listen", form % port)
                loopback = {socket.AF_INET: "127.0.0.1", socket.AF_INET6: "::1"}

                def answers(family):
                    try:
                        with socket.socket(family) as s:
                            s.settimeout(2)
                            s.connect((loopback[family], port))
                            s.sendall(b"GET /health HTTP/1.0\r\n\r\n")
                            return s.recv(64).startswith(b"HTTP/1.0 200")
                    except OSError:
                        return False
                self.wait_until(lambda: answers(served[0]), "the tool to listen")
                for family in served:
                    self.assertTrue(answers(family), (name, family))
                for family in unserved:
                    self.assertFalse(answers(family), (name, family))
                tool.stop()

    @case()
    def test_refusals(self):
        cases = {
            "post": (b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0"
                     b"\r\n\r\n", "405"),
            "put": (b"PUT /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "405"),
            "delete": (b"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", "405"),
            "unknown_path": (b"GET /secret HTTP/1.1\r\nHost: x\r\n\r\n", "404"),
            "long_request_line": (b"GET /" + b"a" * 9000 + b" HTTP/1.1\r\n"
                                  b"Host: x\r\n\r\n", "414"),
            "request_line_of_100_kB": (b"GET /" + b"a" * 100000 +
                                       b" HTTP/1.1\r\n\r\n", "414"),
            "long_header": (b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " +
                            b"b" * 9000 + b"\r\n\r\n", "431"),
            "many_headers": (b"GET /metrics HTTP/1.1\r\n" +
                             b"X-A: 0123456789\r\n" * 800 + b"\r\n", "431"),
            "a_body": (b"GET /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 4"
                       b"\r\n\r\nabcd", "400"),
            "not_http": (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n"
                         b"\r\n", "400"),
        }
        server = Server(self, "--interval", "0.5")
        for name, (request, code) in cases.items():
            with self.subTest(name):
                self.assertRegex(server.raw(request), r"^HTTP/1\.1 %s " % code)
        status, headers, _ = server.get("/metrics", "POST")
        self.assertEqual((status, headers.get("Allow")), (405, "GET, HEAD"))
        # After all that it still serves.
        self.assertEqual(server.get("/metrics")[0], 200)

    @case(timeout=120)
    def test_scrapes_take_no_samples(self):
        # On the stepped clock every read of the driver moves time: a run
        # scraped without pause reads what a run without scrapes reads,
        # sample for sample.
        def record(scraped):
            path = self.path("record-%s.txt" % scraped)
            server = Server(self, "--interval", "0.3", "--count", "6",
                            env=simulator(STEP_US=166000,
                                          RECORD=self.tool_path(path)))
            while scraped and server.tool.running():
                try:
                    server.get("/metrics")
                except AssertionError:
                    break  # the run ended under the scrape
            self.expect_success(self.finish(server.tool))
            return self.read(path)
        self.assertEqual(record(True), record(False))

    @case()
    def test_two_scrapers_see_the_same_figures(self):
        server = Server(self, "--interval", "1")
        self.wait_until(lambda: b"gpusampler_figure_result" in server.get()[2],
                        "the first interval")
        bodies = [server.get()[2] for _ in range(6)]
        by_interval = {}
        for body in bodies:
            end = Exposition(body.decode()).values(
                "gpusampler_interval_end_timestamp_seconds")
            by_interval.setdefault(tuple(end.values()), set()).add(body)
        for same in by_interval.values():
            self.assertEqual(len(same), 1)

    @case(timeout=120)
    def test_combines_with_output_and_standard_output(self):
        target = self.path("combined.csv")
        cases = {
            "alone": ([], "", None),
            "format": (["--format", "csv"], "time,interval,", None),
            "output": (["--output", self.tool_path(target)], "", "time_utc"),
        }
        for name, (extra, stdout_start, file_start) in cases.items():
            with self.subTest(name):
                if os.path.exists(target):
                    os.remove(target)
                server = Server(self, "--interval", "0.2", "--count", "8", *extra)
                self.assertEqual(server.get()[0], 200)
                run = self.finish(server.tool)
                self.expect_success(run)
                self.assertTrue(run.out.startswith(stdout_start), run)
                if not stdout_start:
                    self.assertEqual(run.out, "", run)
                if file_start:
                    self.assertTrue(self.read(target).startswith(file_start))

    @case(platforms=linux_only)
    def test_health_tells_a_stalled_loop(self):
        # A reader that stops reading holds the tool's writes, and so its
        # intervals; the server still answers, and says so. The pipe holds
        # a page, a few intervals' rows.
        def small_pipe():
            fcntl.fcntl(1, F_SETPIPE_SZ, 4096)
        server = Server(self, "--interval", "0.1", "--format", "csv",
                        stdout=subprocess.PIPE, preexec=small_pipe)
        self.wait_until(lambda: server.get("/health")[0] == 503,
                        "the health to fall", timeout=30)
        status, _, body = server.get("/health")
        self.assertTrue(body.startswith(b"stale: "), body)
        self.assertEqual(server.get("/metrics")[0], 200)
        threading.Thread(target=server.tool.process.stdout.read,
                         daemon=True).start()
        self.wait_until(lambda: server.get("/health")[0] == 200,
                        "the health to come back", timeout=30)


    @case()
    def test_paths_ignore_their_query(self):
        server = Server(self, "--interval", "0.2")
        self.wait_until(lambda: b"gpusampler_figure_result" in server.get()[2],
                        "the first interval")
        cases = {"/metrics?x=1": b"gpusampler_figure_result",
                 "/metrics?": b"gpusampler_figure_result",
                 "/health?verbose": b"ok: ",
                 "/?a=b&c": b'href="/metrics"'}
        for path, expected in cases.items():
            with self.subTest(path):
                status, _, body = server.get(path)
                self.assertEqual(status, 200, (path, body[:200]))
                self.assertIn(expected, body)

    @case()
    def test_a_kept_alive_connection_after_head_gets_whole_answers(self):
        # A body after HEAD's headers would be read as the next answer. On
        # the socket itself: http.client drops what a response left unread.
        server = Server(self, "--interval", "0.2")
        self.wait_until(lambda: b"gpusampler_figure_result" in server.get()[2],
                        "the first interval")
        for path in ("/metrics", "/", "/health"):
            with self.subTest(path), socket.create_connection(
                    ("127.0.0.1", server.port), 10) as s:
                s.sendall(b"HEAD %s HTTP/1.1\r\nHost: x\r\n\r\n"
                          % path.encode())
                answer = b""
                while b"\r\n\r\n" not in answer:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, answer)
                    answer += chunk
                s.sendall(b"GET /health HTTP/1.1\r\nHost: x\r\n"
                          b"Connection: close\r\n\r\n")
                while True:
                    chunk = s.recv(65536)
                    if not chunk:
                        break
                    answer += chunk
                head, after = answer.split(b"\r\n\r\n", 1)
                self.assertTrue(head.startswith(b"HTTP/1.1 200 "), head)
                self.assertTrue(after.startswith(b"HTTP/1.1 200 "), after[:200])

    @case(platforms=linux_only)
    def test_health_is_stale_after_two_intervals(self):
        # The loop stalls behind a full pipe; every answer names the age it
        # judged: fresh below two intervals, stale from there on.
        def small_pipe():
            fcntl.fcntl(1, F_SETPIPE_SZ, 4096)
        interval = 0.5
        server = Server(self, "--interval", str(interval), "--format", "csv",
                        stdout=subprocess.PIPE, preexec=small_pipe)
        answers = []

        def stalled_for_three_intervals():
            status, _, body = server.get("/health")
            age = float(body.split(b"ended ")[1].split(b" s")[0])
            answers.append((status, age))
            return status == 503 and age > 3 * interval
        self.wait_until(stalled_for_three_intervals, "a long stall", timeout=60)
        margin = 0.05
        for status, age in answers:
            if age < 2 * interval - margin:
                self.assertEqual(status, 200, answers)
            elif age > 2 * interval + margin:
                self.assertEqual(status, 503, answers)
        self.assertTrue(any(2 * interval + margin < age < 3 * interval
                            for _, age in answers), answers)

    @staticmethod
    def closed_by_server(sock, timeout):
        """Whether the server closes `sock` within `timeout` seconds."""
        sock.settimeout(timeout)
        try:
            while True:
                if not sock.recv(65536):
                    return True
        except socket.timeout:
            return False
        except OSError:
            return True

    @case(timeout=120)
    def test_connections_that_wait_are_closed(self):
        # Neither a request begun and never ended nor a kept-alive
        # connection left idle holds its descriptor for good.
        server = Server(self, "--interval", "0.5")
        cases = {
            "nothing_sent": b"",
            "request_line_only": b"GET /metrics HTTP/1.1\r\n",
            "half_a_request_line": b"GET /metr",
            "idle_after_an_answer": b"GET /health HTTP/1.1\r\nHost: x\r\n\r\n",
        }
        for name, sent in cases.items():
            with self.subTest(name):
                with socket.create_connection(("127.0.0.1", server.port),
                                              10) as s:
                    s.sendall(sent)
                    self.assertTrue(self.closed_by_server(s, 15), name)

    @case()
    def test_the_oldest_waiting_connection_makes_room(self):
        # 100 idle connections, then a scrape: it is served, and the 37
        # connections that waited longest went to make room for it and for
        # the others beyond 64; the newest stay open.
        server = Server(self, "--interval", "0.5")
        idle = [socket.create_connection(("127.0.0.1", server.port), 10)
                for _ in range(100)]
        try:
            self.assertEqual(server.get()[0], 200)
            for index, s in enumerate(idle[:37]):
                self.assertTrue(self.closed_by_server(s, 10), index)
            # An open one has nothing to read; a closed one reads its end.
            readable = select.select(idle[37:], [], [], 0)[0]
            self.assertEqual([idle.index(s) for s in readable], [])
        finally:
            for s in idle:
                s.close()


class Refusal(WatchTest):

    def expect_listen_refused(self, value, wrapper=(), program=None, cwd=None):
        run = self.run_watch("--simulate", "--count", "1", "--listen", value,
                             wrapper=wrapper, program=program, cwd=cwd)
        self.expect_refusal(run, "for --listen")
        return run

    @case(timeout=120)
    def test_malformed(self):
        for value in ("", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0",
                      "127.0.0.1:65536", "127.0.0.1:-1", "::1:9999",
                      "[127.0.0.1]:9999", "[]:9999", "localhost:9999",
                      "1.2.3:9999", "127.0.0.1:99 ", "[::1:9999", "0x7f.1:80",
                      "127.0.0.256:9999", "127.0.0.1.1:9999", "[::g]:9999"):
            with self.subTest(value):
                self.expect_listen_refused(value)

    @case()
    def test_port_in_use(self):
        # The value is fine: the message says what stands in the way.
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            run = self.expect_listen_refused("127.0.0.1:%d" % port)
            self.assertIn("address in use", run.err)
            self.assertNotIn("bad value", run.err)

    @case(timeout=120)
    def test_not_an_address_of_this_machine(self):
        # They bind, yet no client can ever connect to them.
        values = ["224.0.0.1", "239.255.255.250", "255.255.255.255",
                  "[ff02::1]", "[ff05::2]", "[::ffff:224.0.0.1]"]
        if not CONFIG["platform"] == "windows":
            values.append("127.255.255.255")  # loopback's broadcast
        for value in values:
            with self.subTest(value):
                run = self.expect_listen_refused("%s:%d" % (value, free_port()))
                self.assertIn("not an address of this machine", run.err)

    @case(platforms=linux_only)
    def test_port_that_needs_privileges(self):
        # As root, the tool runs as nobody to lack them, from a copy that
        # the user nobody can reach.
        wrapper, program, folder = (), None, None
        if os.geteuid() == 0:
            wrapper = ("setpriv", "--reuid=65534", "--regid=65534",
                       "--clear-groups", "--inh-caps=-all")
            program, folder = self.copy_tool_for_others()
        run = self.expect_listen_refused("127.0.0.1:1", wrapper, program, folder)
        self.assertIn("(not permitted)", run.err)


class Stopping(WatchTest):

    @case(platforms=linux_only)
    def test_a_stop_by_signal_removes_a_prometheus_file(self):
        # Its series then end, rather than read the last figures for ever.
        target = self.path("stopped.prom")
        for stop in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(stop.name):
                tool = self.start_watch(
                    "--simulate", "--interval", "0.1", "--format",
                    "prometheus", "--output", target,
                    preexec=default_signals(signal.SIGINT))
                self.wait_until(lambda: os.path.exists(target), "the file")
                tool.signal(stop)
                run = self.finish(tool)
                self.expect_success(run)
                self.assertEqual(self.entries(), ["err.txt", "out.txt"])

    @case(platforms=linux_only)
    def test_a_stop_before_the_first_report_ends_well(self):
        # No report was written, so none is taken away: exit 0, as a
        # service manager's stop right after a start wants.
        target = self.path("never.prom")
        lock = self.path(".never.prom.gpusampler-watch.lock")
        tool = self.start_watch("--simulate", "--interval", "60", "--format",
                                "prometheus", "--output", target)
        self.wait_until(lambda: os.path.exists(lock), "the tool to start")
        tool.signal(signal.SIGTERM)
        run = self.finish(tool)
        self.expect_success(run)
        self.assertEqual(run.err, "", run)
        self.assertEqual(self.entries(), ["err.txt", "out.txt"])

    @case(platforms=linux_only)
    def test_count_keeps_its_file_and_other_formats_keep_theirs(self):
        target = self.path("kept.prom")
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.1",
                             "--format", "prometheus", "--output", target)
        self.expect_success(run)
        self.assertTrue(os.path.exists(target))
        table = self.path("kept.txt")
        tool = self.start_watch("--simulate", "--interval", "0.1", "--output",
                                table)
        self.wait_until(lambda: os.path.exists(table), "the table")
        tool.signal(signal.SIGTERM)
        self.expect_success(self.finish(tool))
        self.assertTrue(os.path.exists(table))


class HostileClients(WatchTest):
    """20 clients sending a byte every half second, 300 idle connections and
    a 100 kB request line, against the tool's own record of its intervals
    (its csv rows) and its resident memory, beside the same run's quiet
    phase."""

    INTERVAL = 0.2
    PHASE = 12  # seconds of each phase

    @case(timeout=120)
    def test_rhythm_and_memory_stay_as_without_clients(self):
        rows_file = self.path("rows.csv")
        server = Server(self, "--interval", str(self.INTERVAL), "--format",
                        "csv", stdout=rows_file)
        pid = server.tool.pid
        time.sleep(self.PHASE)
        quiet_rows = len(self.read(rows_file).splitlines())
        quiet_memory = (vm_kib(pid, "VmRSS"), vm_kib(pid, "VmHWM"))

        stop = threading.Event()
        attackers = [threading.Thread(target=self.slow_client,
                                      args=(server.port, stop), daemon=True)
                     for _ in range(20)]
        attackers.append(threading.Thread(
            target=self.long_line, args=(server.port, stop), daemon=True))
        idle = []
        for _ in range(300):
            try:
                idle.append(socket.create_connection(
                    ("127.0.0.1", server.port), 5))
            except OSError:
                pass
        for attacker in attackers:
            attacker.start()
        time.sleep(self.PHASE)
        busy_memory = (vm_kib(pid, "VmRSS"), vm_kib(pid, "VmHWM"))
        rows = self.read(rows_file).splitlines()
        stop.set()
        for s in idle:
            s.close()
        for attacker in attackers:
            attacker.join(timeout=10)
        # Once they are gone it serves as before.
        self.wait_until(lambda: self.answers(server), "a scrape to answer",
                        timeout=30)

        quiet = self.seconds(rows[1:quiet_rows])
        busy = self.seconds(rows[quiet_rows:])
        figures = {"quiet": (quiet, quiet_memory), "clients": (busy, busy_memory)}
        for phase, (seconds, (rss, peak)) in figures.items():
            print("%s: %d intervals, mean %.4f s, longest %.4f s, VmRSS %d "
                  "KiB, VmHWM %d KiB" % (phase, len(seconds),
                                         sum(seconds) / len(seconds),
                                         max(seconds), rss, peak))

        # Stalls are the tool's own long rows: no more with clients than
        # without, give or take one; the intervals keep their length.
        def stalls(seconds):
            return sum(1 for s in seconds if s > 1.5 * self.INTERVAL)
        self.assertLessEqual(stalls(busy), stalls(quiet) + 1)
        self.assertLess(abs(sum(busy) / len(busy) - self.INTERVAL),
                        0.1 * self.INTERVAL)
        # What 64 bounded connections may hold, and no more; a sanitizer's
        # own bookkeeping (freed memory held in quarantine) is not the tool's.
        if not self.instrumented():
            self.assertLess(busy_memory[1] - quiet_memory[1], 4096)

    def start_hostile(self, port, idle, slow, keep_alive, seconds):
        return self.start([sys.executable, os.path.join(HERE,
                                                        "hostile_clients.py"),
                           str(port), str(idle), str(slow), str(keep_alive),
                           str(seconds)],
                          stdout=self.path("hostile.json"),
                          stderr=self.path("hostile.err"))

    def hostile_counts(self, clients):
        self.assertIsNotNone(clients.wait(60), "the clients did not end")
        return json.loads(self.read(self.path("hostile.json")))

    @case(timeout=120)
    def test_every_scrape_is_served_among_200_hostile_connections(self):
        # 100 idle, 50 slow and 50 kept-alive connections, each reopened as
        # soon as the tool closes it, against 40 scrapes a quarter second
        # apart, each of which must be answered. How long they took is
        # printed, not asserted: a loaded machine (or wine) is slow, not
        # wrong.
        rows_file = self.path("rows.csv")
        server = Server(self, "--interval", str(self.INTERVAL), "--format",
                        "csv", stdout=rows_file)
        clients = self.start_hostile(server.port, 100, 50, 50, 16)
        time.sleep(2)  # the clients at their full number
        start_rows = len(self.read(rows_file).splitlines())
        served, longest = 0, 0.0
        for _ in range(40):
            began = time.monotonic()
            try:
                status, _, body = server.get(timeout=10)
                if status == 200 and b"gpusampler_interval_seconds" in body:
                    served += 1
            except AssertionError:
                pass
            took = time.monotonic() - began
            longest = max(longest, took)
            time.sleep(max(0.0, 0.25 - took))
        rows = self.read(rows_file).splitlines()
        counts = self.hostile_counts(clients)
        busy = self.seconds(rows[start_rows:])
        print("%d of 40 scrapes served, the longest in %.3f s; hostile "
              "connections opened %d, closed by the tool %d; %d intervals, "
              "mean %.4f s, longest %.4f s"
              % (served, longest, counts["opened"],
                 counts["closed_by_server"], len(busy),
                 sum(busy) / len(busy), max(busy)))
        self.assertEqual(served, 40)
        self.assertGreater(counts["closed_by_server"], 200)
        self.assertLess(abs(sum(busy) / len(busy) - self.INTERVAL),
                        0.1 * self.INTERVAL)

    @case(platforms=linux_only)
    def test_connections_leave_the_tool_descriptors_for_its_files(self):
        # With 64 descriptors in all, 70 idle connections reopened as they
        # close leave room for the report file written at each interval.
        def few_descriptors():
            hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
            resource.setrlimit(resource.RLIMIT_NOFILE, (64, hard))
        target = self.path("figures.prom")
        server = Server(self, "--interval", "0.1", "--count", "30",
                        "--format", "prometheus", "--output", target,
                        preexec=few_descriptors)
        clients = self.start_hostile(server.port, 70, 0, 0, 4)
        self.assertEqual(server.get()[0], 200)
        run = self.finish(server.tool)
        counts = self.hostile_counts(clients)
        self.expect_success(run)
        self.assertIn("gpusampler_interval_seconds", self.read(target))
        self.assertGreater(counts["opened"], 70)

    @staticmethod
    def instrumented():
        with open(CONFIG["watch"], "rb") as program:
            image = program.read()
        return b"__asan_init" in image or b"__tsan_init" in image

    @staticmethod
    def answers(server):
        try:
            return server.get()[0] == 200
        except AssertionError:
            return False

    @staticmethod
    def seconds(lines):
        """The `seconds` of device 0's rows."""
        values = []
        for line in lines:
            cells = line.split(",")
            if len(cells) > 3 and cells[3] == "0" and cells[1].isdigit():
                values.append(float(cells[2]))
        return values

    @staticmethod
    def slow_client(port, stop):
        request = b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"s" * 100
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), 5) as s:
                    for byte in request:
                        if stop.is_set():
                            return
                        s.sendall(bytes([byte]))
                        time.sleep(0.5)
            except OSError:
                time.sleep(0.5)

    @staticmethod
    def long_line(port, stop):
        request = b"GET /" + b"x" * 100000 + b" HTTP/1.1\r\n\r\n"
        while not stop.is_set():
            try:
                with socket.create_connection(("127.0.0.1", port), 5) as s:
                    s.sendall(request)
                    s.recv(4096)
            except OSError:
                pass
            time.sleep(0.2)
