"""gpusampler-watch --listen as Prometheus and a hostile client meet it: what
it serves, what it refuses, how it starts and stops, and an interval loop
that clients cannot disturb."""
import http.client
import os
import signal
import socket
import subprocess
import tempfile
import threading
import time
import unittest

from prom_support import (Exposition, UNDER_WINE, command, run, simulator_env,
                          tool)

WORK_DIR = os.environ.get("GPUSAMPLER_WORK_DIR") or tempfile.mkdtemp()
DRIVE = "Z:" if UNDER_WINE else ""
# Long enough for wine to start the tool on a busy machine.
START_TIME = 60


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Watch:
    """The tool started in the background on 127.0.0.1 and a free port,
    stopped (SIGKILL if need be) when the block ends, also on failure."""

    def __init__(self, *args, stdout=subprocess.DEVNULL, **settings):
        self.port = free_port()
        self.args = ["--simulate", "--listen", "127.0.0.1:%d" % self.port]
        self.args += list(args)
        self.stdout = stdout
        self.settings = settings
        self.process = None

    def __enter__(self):
        os.makedirs(WORK_DIR, exist_ok=True)
        self.stderr = tempfile.TemporaryFile(dir=WORK_DIR)
        self.process = subprocess.Popen(
            command(*self.args), env=simulator_env(**self.settings),
            stdin=subprocess.DEVNULL, stdout=self.stdout, stderr=self.stderr)
        deadline = time.monotonic() + START_TIME
        while True:
            try:
                socket.create_connection(("127.0.0.1", self.port), 1).close()
                return self
            except OSError:
                if self.process.poll() is not None or time.monotonic() > deadline:
                    self.__exit__(None, None, None)
                    raise AssertionError("the tool did not listen: " +
                                         self.errors())
                time.sleep(0.05)

    def __exit__(self, *failure):
        if self.process.poll() is None:
            self.process.kill()
        self.process.wait(timeout=30)
        if self.process.stdout is not None:
            self.process.stdout.close()
        self.errors()
        self.stderr.close()
        return False

    def errors(self):
        """What the tool wrote on standard error so far."""
        if not self.stderr.closed:
            self.stderr.seek(0)
            self.error_text = self.stderr.read().decode(errors="replace")
        return self.error_text

    def stop(self, which=signal.SIGTERM):
        self.process.send_signal(which)
        return self.process.wait(timeout=30)

    def get(self, path="/metrics", method="GET", headers=None):
        """(status, headers, body) of one request on a new connection."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                timeout=10)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        except OSError as error:
            raise AssertionError("%s %s: %s; the tool's exit %s, its errors: %s"
                                 % (method, path, error, self.process.poll(),
                                    self.errors())) from error
        finally:
            connection.close()

    def raw(self, request):
        """The status line of the answer to `request`, sent whole."""
        with socket.create_connection(("127.0.0.1", self.port), 10) as s:
            s.sendall(request)
            answer = b""
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
            return answer.split(b"\r\n", 1)[0].decode()


def vm_kib(pid, field):
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no " + field)


class Serving(unittest.TestCase):
    def test_metrics_page_and_health(self):
        with Watch("--interval", "0.2") as watch:
            time.sleep(0.5)
            status, headers, body = watch.get("/metrics")
            self.assertEqual(status, 200)
            self.assertEqual(headers["Content-Type"],
                             "text/plain; version=0.0.4; charset=utf-8")
            e = Exposition(body.decode())
            self.assertIn("gpusampler_figure_ok", e.types)
            lint = subprocess.run([tool("promtool"), "check", "metrics"],
                                  input=body, capture_output=True, timeout=60)
            self.assertEqual(lint.returncode, 0, lint.stderr)

            status, head_headers, head_body = watch.get("/metrics", "HEAD")
            self.assertEqual((status, head_body), (200, b""))
            self.assertGreater(int(head_headers["Content-Length"]), 1000)

            status, headers, page = watch.get("/")
            self.assertEqual(status, 200)
            self.assertTrue(headers["Content-Type"].startswith("text/html"))
            self.assertIn(b'href="/metrics"', page)

            status, _, health = watch.get("/health")
            self.assertEqual(status, 200, health)

    def test_refusals(self):
        long_target = b"/" + b"a" * 9000
        cases = {
            "post": (b"POST /metrics HTTP/1.1\r\nHost: x\r\nContent-Length: 0"
                     b"\r\n\r\n", "405"),
            "put": (b"PUT /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "405"),
            "delete": (b"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", "405"),
            "unknown_path": (b"GET /secret HTTP/1.1\r\nHost: x\r\n\r\n", "404"),
            "long_request_line": (b"GET " + long_target + b" HTTP/1.1\r\n"
                                  b"Host: x\r\n\r\n", "414"),
            "request_line_of_100_kB": (b"GET /" + b"a" * 100000 +
                                       b" HTTP/1.1\r\n\r\n", "414"),
            "long_header": (b"GET /metrics HTTP/1.1\r\nHost: x\r\nX-Big: " +
                            b"b" * 9000 + b"\r\n\r\n", "431"),
            "many_headers": (b"GET /metrics HTTP/1.1\r\n" +
                             b"X-A: 0123456789\r\n" * 800 + b"\r\n", "431"),
            "not_http": (b"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n"
                         b"\r\n", "400"),
        }
        with Watch("--interval", "0.5") as watch:
            for name, (request, code) in cases.items():
                with self.subTest(name):
                    self.assertRegex(watch.raw(request), r"^HTTP/1\.1 %s " % code)
            status, headers, _ = watch.get("/metrics", "POST")
            self.assertEqual((status, headers.get("Allow")), (405, "GET, HEAD"))
            # After all that it still serves.
            self.assertEqual(watch.get("/metrics")[0], 200)

    def test_scrapes_take_no_samples(self):
        # On the stepped clock every read of the driver moves time: a run
        # scraped without pause reads what a run without scrapes reads.
        def record(scraped):
            path = os.path.join(WORK_DIR, "record-%s" % scraped)
            with Watch("--interval", "0.3", "--count", "6", STEP_US=166000,
                       RECORD=DRIVE + path) as watch:
                while scraped and watch.process.poll() is None:
                    try:
                        watch.get("/metrics")
                    except AssertionError:
                        break  # the run ended under the scrape
                self.assertEqual(watch.process.wait(timeout=60), 0,
                                 watch.errors())
            with open(path) as text:
                return text.read()
        self.assertEqual(record(True), record(False))

    def test_two_scrapers_see_the_same_figures(self):
        with Watch("--interval", "1") as watch:
            time.sleep(1.2)
            bodies = [watch.get()[2] for _ in range(6)]
        by_interval = {}
        for body in bodies:
            end = Exposition(body.decode()).values(
                "gpusampler_interval_end_timestamp_seconds", cuda_device=0)
            by_interval.setdefault(tuple(end.values()), set()).add(body)
        for same in by_interval.values():
            self.assertEqual(len(same), 1)

    def test_combines_with_output_and_standard_output(self):
        target = os.path.join(WORK_DIR, "combined.csv")
        cases = {
            "alone": ([], b"", None),
            "format": (["--format", "csv"], b"time,interval,", None),
            "output": (["--output", DRIVE + target], b"", "time_utc"),
        }
        for name, (extra, stdout_start, file_start) in cases.items():
            with self.subTest(name):
                if os.path.exists(target):
                    os.remove(target)
                with Watch("--interval", "0.2", "--count", "8", *extra,
                           stdout=subprocess.PIPE) as watch:
                    self.assertEqual(watch.get()[0], 200)
                    out = watch.process.stdout.read()
                    self.assertEqual(watch.process.wait(timeout=60), 0,
                                     watch.errors())
                self.assertTrue(out.startswith(stdout_start), out[:80])
                if not stdout_start:
                    self.assertEqual(out, b"")
                if file_start:
                    with open(target) as report:
                        self.assertTrue(report.read().startswith(file_start))

    @unittest.skipIf(UNDER_WINE, "a pipe that blocks the tool is a Linux play")
    def test_health_tells_a_stalled_loop(self):
        # A reader that stops reading holds the tool's writes, and so its
        # intervals; the server still answers, and says so.
        with Watch("--interval", "0.001", "--format", "csv",
                   stdout=subprocess.PIPE) as watch:
            time.sleep(1)
            status, _, body = watch.get("/health")
            self.assertEqual(status, 503, body)
            self.assertTrue(body.startswith(b"stale: "), body)
            self.assertEqual(watch.get("/metrics")[0], 200)
            drained = threading.Thread(
                target=lambda: watch.process.stdout.read(), daemon=True)
            drained.start()
            time.sleep(0.5)
            self.assertEqual(watch.get("/health")[0], 200)


class Refusal(unittest.TestCase):
    def assert_refused(self, value, why=None):
        rc, out, err = run("--simulate", "--count", "1", "--listen", value)
        self.assertEqual(rc, 2, err)
        self.assertEqual(out, "")
        lines = err.splitlines()
        self.assertEqual(len(lines), 1, err)
        self.assertIn("for --listen", lines[0])
        if why:
            self.assertIn(why, lines[0])

    def test_malformed(self):
        for value in ("", "127.0.0.1", "127.0.0.1:", "127.0.0.1:0",
                      "127.0.0.1:65536", "127.0.0.1:-1", "::1:9999",
                      "[127.0.0.1]:9999", "[]:9999", "localhost:9999",
                      "1.2.3:9999", "127.0.0.1:99 ", "[::1:9999"):
            with self.subTest(value):
                self.assert_refused(value)

    def test_port_in_use(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            port = taken.getsockname()[1]
            self.assert_refused("127.0.0.1:%d" % port)

    @unittest.skipIf(UNDER_WINE, "wine lets any user take any port")
    def test_port_that_needs_privileges(self):
        # As root, the tool runs as nobody to lack them.
        prefix = []
        if os.geteuid() == 0:
            prefix = ["setpriv", "--reuid=65534", "--regid=65534",
                      "--clear-groups", "--inh-caps=-all"]
        done = subprocess.run(prefix + command("--simulate", "--count", "1",
                                               "--listen", "127.0.0.1:1"),
                              env=simulator_env(), capture_output=True,
                              timeout=60)
        self.assertEqual(done.returncode, 2, done.stderr)
        self.assertEqual(done.stdout, b"")
        self.assertRegex(done.stderr.decode(),
                         r"^gpusampler-watch: bad value '127\.0\.0\.1:1' for "
                         r"--listen \(Permission denied\)[^\n]*\n$")


@unittest.skipIf(UNDER_WINE, "signals are Linux's; Ctrl+C is the console's")
class Stopping(unittest.TestCase):
    def test_a_stop_by_signal_removes_a_prometheus_file(self):
        target = os.path.join(WORK_DIR, "stopped.prom")
        for stop in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(stop.name):
                process = subprocess.Popen(
                    command("--simulate", "--interval", "0.1", "--format",
                            "prometheus", "--output", target),
                    env=simulator_env(), stderr=subprocess.DEVNULL)
                deadline = time.monotonic() + START_TIME
                while not os.path.exists(target) and time.monotonic() < deadline:
                    time.sleep(0.05)
                self.assertTrue(os.path.exists(target))
                process.send_signal(stop)
                self.assertEqual(process.wait(timeout=30), 0)
                self.assertFalse(os.path.exists(target))
                self.assertEqual(os.listdir(WORK_DIR).count("stopped.prom"), 0)

    def test_count_keeps_its_file_and_other_formats_keep_theirs(self):
        target = os.path.join(WORK_DIR, "kept.prom")
        rc, _, err = run("--simulate", "--count", "1", "--interval", "0.1",
                         "--format", "prometheus", "--output", target)
        self.assertEqual(rc, 0, err)
        self.assertTrue(os.path.exists(target))
        table = os.path.join(WORK_DIR, "kept.txt")
        process = subprocess.Popen(
            command("--simulate", "--interval", "0.1", "--output", table),
            env=simulator_env())
        while not os.path.exists(table):
            time.sleep(0.05)
        process.send_signal(signal.SIGTERM)
        self.assertEqual(process.wait(timeout=30), 0)
        self.assertTrue(os.path.exists(table))


class HostileClients(unittest.TestCase):
    """20 clients sending a byte every half second, 300 idle connections and
    a 100 kB request line, against the tool's own interval record (its csv
    rows) and its resident memory, beside the same run's quiet phase."""

    INTERVAL = 0.2
    PHASE = 12  # seconds of each phase

    def test_rhythm_and_memory_stay_as_without_clients(self):
        with Watch("--interval", str(self.INTERVAL), "--format", "csv",
                   stdout=subprocess.PIPE) as watch:
            rows = []
            reader = threading.Thread(target=lambda: rows.extend(
                watch.process.stdout), daemon=True)
            reader.start()
            time.sleep(self.PHASE)
            quiet_rows = len(rows)
            quiet_rss = vm_kib(watch.process.pid, "VmRSS")
            quiet_peak = vm_kib(watch.process.pid, "VmHWM")

            stop = threading.Event()
            attackers = [threading.Thread(target=self.slow_client,
                                          args=(watch.port, stop), daemon=True)
                         for _ in range(20)]
            attackers.append(threading.Thread(
                target=self.long_line, args=(watch.port, stop), daemon=True))
            idle = []
            for _ in range(300):
                try:
                    idle.append(socket.create_connection(
                        ("127.0.0.1", watch.port), 5))
                except OSError:
                    pass
            for attacker in attackers:
                attacker.start()
            time.sleep(self.PHASE)
            busy_rss = vm_kib(watch.process.pid, "VmRSS")
            busy_peak = vm_kib(watch.process.pid, "VmHWM")
            busy_rows = len(rows) - quiet_rows
            stop.set()
            for s in idle:
                s.close()
            for attacker in attackers:
                attacker.join(timeout=10)
            # Once they are gone it serves as before.
            self.assertEqual(watch.get()[0], 200)
            watch.stop()
            reader.join(timeout=10)

        quiet = self.seconds(rows[1:quiet_rows])
        busy = self.seconds(rows[quiet_rows:quiet_rows + busy_rows])
        figures = {
            "quiet": (len(quiet), sum(quiet) / len(quiet), max(quiet),
                      quiet_rss, quiet_peak),
            "clients": (len(busy), sum(busy) / len(busy), max(busy),
                        busy_rss, busy_peak),
        }
        for phase, (n, mean, longest, rss, peak) in figures.items():
            print("%s: %d intervals, mean %.4f s, longest %.4f s, VmRSS %d "
                  "KiB, VmHWM %d KiB" % (phase, n, mean, longest, rss, peak))
        # Stalls are the tool's own long rows: no more with clients than
        # without, give or take one.
        def stalls(seconds):
            return sum(1 for s in seconds if s > 1.5 * self.INTERVAL)
        self.assertLessEqual(stalls(busy), stalls(quiet) + 1, figures)
        self.assertLess(abs(sum(busy) / len(busy) - self.INTERVAL),
                        0.1 * self.INTERVAL, figures)
        # What 64 bounded connections may cost, and no more.
        self.assertLess(busy_peak - quiet_peak, 4096, figures)

    @staticmethod
    def seconds(lines):
        """The `seconds` of device 0's rows."""
        values = []
        for line in lines:
            cells = line.decode().split(",")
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


if __name__ == "__main__":
    unittest.main()
