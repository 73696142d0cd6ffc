"""What the Prometheus tests of gpusampler-watch share: an exposition read
as Prometheus reads it, the docs' table of families, and the tool serving
on 127.0.0.1 and a free port."""
import http.client
import os
import re
import socket
import subprocess
import time

from watch_fixture import CONFIG

# Where the simulated load of the device at place 0 in PCI order is idle
# for 40 samples (its cycle is 180 samples of 166 ms, idle from the
# 132nd), on a stepped clock.
IDLE_START_US = (180 * 10000000 + 140) * 166000

# Every state the simulator can play, for the linter.
STATES = {
    "healthy": {},
    "lost_and_no_decoder": {"DEVICES": 3, "LOST": 0, "NO_DECODER": 2},
    "decoder_read_fails": {"DECODER_READ_FAILS": 1},
    "available_driver": {"DRIVER": "available-unordered"},
    "idle": {"STEP_US": 1000, "START_US": IDLE_START_US},
    "one_device": {"DEVICES": 1},
    "no_device_known": {"DEVICES": 1, "LOST": 0, "NO_DECODER": 0},
}


SERIES = re.compile(r'^([a-zA-Z_:][a-zA-Z0-9_:]*)(?:\{(.*)\})? (\S+)$')
LABEL = re.compile(r'([a-zA-Z_][a-zA-Z0-9_]*)="((?:[^"\\]|\\.)*)"')


class Exposition:
    """An exposition read line by line: each family's type and help, and
    every series as (name, labels as a dict) -> value."""

    def __init__(self, text):
        self.types, self.helps, self.series = {}, {}, {}
        for line in text.splitlines():
            if line.startswith("# TYPE "):
                name, kind = line[7:].split(" ", 1)
                self.types[name] = kind
            elif line.startswith("# HELP "):
                name, help_text = line[7:].split(" ", 1)
                self.helps[name] = help_text
            elif line:
                match = SERIES.match(line)
                if not match:
                    raise AssertionError("not an exposition line: " + line)
                labels = dict(LABEL.findall(match.group(2) or ""))
                key = (match.group(1), tuple(sorted(labels.items())))
                self.series[key] = float(match.group(3))

    def values(self, name, **labels):
        """The values of `name`'s series whose labels include `labels`, by
        their labels."""
        found = {}
        for (series, pairs), value in self.series.items():
            have = dict(pairs)
            if series == name and all(have.get(k) == str(v)
                                      for k, v in labels.items()):
                found[pairs] = value
        return found

    def value(self, name, **labels):
        found = self.values(name, **labels)
        if len(found) != 1:
            raise AssertionError("%d series %s%r" % (len(found), name, labels))
        return next(iter(found.values()))

    def family_of(self, series):
        for suffix in ("_sum", "_count"):
            base = series[:-len(suffix)]
            if series.endswith(suffix) and self.types.get(base) == "summary":
                return base
        return series


def docs_families():
    """docs/monitor.md's table of families: name -> (type, labels, meaning)."""
    with open(CONFIG["monitor_doc"], encoding="utf-8") as doc:
        text = doc.read()
    families = {}
    row = re.compile(r"^\| `(gpusampler_[a-z_]+)` \| (\w+) \| ([^|]*) \| (.*) \|$")
    for line in text.splitlines():
        match = row.match(line)
        if match:
            labels = tuple(sorted(re.findall(r"`(\w+)`", match.group(3))))
            families[match.group(1)] = (match.group(2), labels, match.group(4))
    return families


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """The tool started by `test` in the background with --listen on
    127.0.0.1 and a free port; the test stops it however it ends."""

    def __init__(self, test, *args, env=None, stdout=None, preexec=None):
        self.test = test
        self.port = free_port()
        self.tool = test.start_watch(
            "--simulate", "--listen", "127.0.0.1:%d" % self.port, *args,
            env=env, stdout=stdout, preexec=preexec)
        test.wait_until(self.listening, "the tool to listen")

    def listening(self):
        if not self.tool.running():
            self.test.fail("the tool ended before it listened\n%s"
                           % self.tool.result())
        try:
            socket.create_connection(("127.0.0.1", self.port), 1).close()
            return True
        except OSError:
            return False

    def get(self, path="/metrics", method="GET", headers=None, timeout=10):
        """(status, headers, body) of one request on a new connection, each
        step of it within `timeout` seconds."""
        connection = http.client.HTTPConnection("127.0.0.1", self.port,
                                                timeout=timeout)
        try:
            connection.request(method, path, headers=headers or {})
            response = connection.getresponse()
            return response.status, dict(response.getheaders()), response.read()
        except OSError as error:
            raise AssertionError("%s %s: %s; the tool running: %s" % (
                method, path, error, self.tool.running())) from error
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
    """A figure of /proc/PID/status in KiB (VmRSS, VmHWM)."""
    with open("/proc/%d/status" % pid) as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError("no " + field)


def lint(promtool, text):
    """promtool's remarks on an exposition: empty when it has none."""
    check = subprocess.run([promtool, "check", "metrics"],
                           input=text.encode() if isinstance(text, str) else text,
                           capture_output=True, timeout=60, check=False)
    remarks = (check.stdout + check.stderr).decode()
    return remarks if check.returncode != 0 or remarks else ""
