"""What the watch tests share: gpusampler-watch run as a user runs it, on
the simulated driver (or a stand-in library), with readable failures.

The build writes the paths of its programs to a JSON file named by
GPUSAMPLER_WATCH_CONFIG; each test gets a scratch folder of its own
(self.work, emptied as it starts).

A test is a method of a WatchTest in a test_*.py file here, marked with
@case(timeout=..., platforms=...); the build registers each as the ctest
test gpusampler_watch.FILE.METHOD (watch_cases.py). To write one:
  run = self.run_watch("--simulate", "--count", "1", env={...})
      runs the tool to its end; run.rc, run.out_lines, run.err_lines;
  tool = self.start_watch(...), self.wait_until(...), tool.signal(...),
  run = self.finish(tool)
      a tool in the background, stopped when the test ends however it ends;
  self.start([...]) does the same for any other program;
  self.fail_run(run, "what was expected")
      fails with the command, exit code and both streams.
Paths handed to the tool go through self.tool_path() (drive Z: under wine).
"""
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

CSV_COLUMNS = ["time", "interval", "seconds", "device", "bus_id", "status",
               "gpu_status", "gpu_samples", "gpu_mean", "gpu_busy", "gpu_max",
               "decoder_status", "decoder_samples", "decoder_mean",
               "decoder_busy", "decoder_max", "memory_status",
               "memory_used_percent"]
CSV_HEADER = ",".join(CSV_COLUMNS)
ISO_TIME = r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z"
STATUSES = ("Success|UnknownCudaDevice|NvmlUninitialized|NvmlDeviceNotFound"
            "|Failure|MetricNotSupported")
# One figure in csv: a status, then its values, empty when it failed.
CSV_FIGURE = r"(Success,\d+,[\d.]*,\d+\.\d\d,\d*|(%s),,,,)" % STATUSES
CSV_ROW = re.compile(
    r"%s,\d+,\d+\.\d{3},\d+,[0-9a-f:.]*,(%s|GpuLost),%s,%s,(Success,\d+\.\d\d|(%s),)"
    % (ISO_TIME, STATUSES, CSV_FIGURE, CSV_FIGURE, STATUSES))
TABLE_HEADER = (r"time_utc +device +gpu_n +gpu_mean +gpu_busy +gpu_max +dec_n"
                r" +dec_mean +dec_busy +dec_max +memory_% +status")
TABLE_TIME = r"\d\d:\d\d:\d\d\.\d{3}"

# The stand-in library's figures of a device that it serves as usual.
FAKE_FIGURES = r"Success,\d+,20.00,\d+\.\d\d,30"
FAKE_DECODER = r"Success,\d+,50.00,\d+\.\d\d,60"
FAKE_MEMORY = "Success,25.00"

# This folder, with the readers of the reports.
HERE = os.path.dirname(os.path.abspath(__file__))

# How long one run of the tool may take before the test gives up on it.
RUN_TIMEOUT = 120


def load_config():
    listing = os.environ.get("GPUSAMPLER_WATCH_LISTING")
    if listing:
        # Only the tests' names and marks are wanted.
        return {"platform": listing, "emulator": [], "drive": ""}
    path = os.environ.get("GPUSAMPLER_WATCH_CONFIG")
    if not path:
        sys.exit("GPUSAMPLER_WATCH_CONFIG names no configuration "
                 "(the build's tests/watch-config.json)")
    with open(path, encoding="utf-8") as file:
        return json.load(file)


CONFIG = load_config()
WINDOWS = CONFIG["platform"] == "windows"
EMULATED = bool(CONFIG["emulator"])


def case(timeout=60, platforms=("linux", "windows"), emulated=True):
    """Marks a test method with its ctest TIMEOUT and the legs it runs in
    (a leg is the platform that the tool is built for); emulated=False
    keeps it out of a cross-built Linux leg (arm64 under qemu), where the
    build machine's own scripts cannot run the tool."""
    def mark(method):
        method.watch_timeout = timeout
        method.watch_platforms = platforms
        method.watch_emulated = emulated
        return method
    return mark


linux_only = ("linux",)
windows_only = ("windows",)


def text_of(data):
    if isinstance(data, bytes):
        data = data.decode("utf-8", "backslashreplace")
    return (data or "").replace("\r", "")


def lines_of(text):
    text = text[:-1] if text.endswith("\n") else text
    return text.split("\n") if text else []


class Run:
    """What one run of the tool did: its exit code and its two streams."""

    def __init__(self, command, rc, out, err):
        self.command = command
        self.rc = rc
        self.out = text_of(out)
        self.err = text_of(err)
        self.out_lines = lines_of(self.out)
        self.err_lines = lines_of(self.err)

    def __str__(self):
        return ("-- command: %s\n-- exit: %s\n-- stdout:\n%s\n-- stderr:\n%s"
                % (" ".join(self.command), self.rc, self.out, self.err))


class Background:
    """The tool (or a helper) running in the background. Stopped, by its
    process id, when the test ends however it ends."""

    def __init__(self, command, env, stdout, stderr, stdin, preexec,
                 new_session):
        self.command = command
        self._out_path = stdout if isinstance(stdout, str) else None
        self._err_path = stderr if isinstance(stderr, str) else None
        opened = []

        def stream(target, mode):
            if isinstance(target, str):
                opened.append(open(target, mode))
                return opened[-1]
            return target
        self.process = subprocess.Popen(
            command, env=env, stdin=stream(stdin, "rb"),
            stdout=stream(stdout, "wb"), stderr=stream(stderr, "wb"),
            preexec_fn=preexec, start_new_session=new_session)
        for file in opened:
            file.close()
        self.rc = None

    @property
    def pid(self):
        return self.process.pid

    def running(self):
        return self.process.poll() is None

    def signal(self, number):
        if self.running():
            os.kill(self.process.pid, number)

    def wait(self, timeout=RUN_TIMEOUT):
        """The exit code; None when it still runs after `timeout` seconds."""
        try:
            self.rc = self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None
        return self.rc

    def stop(self):
        if self.running():
            self.process.kill()
            self.process.wait()

    def result(self):
        """A Run of what it wrote to its files, once it has ended."""
        def read(path):
            if path is None or not os.path.exists(path):
                return b""
            with open(path, "rb") as file:
                return file.read()
        return Run(self.command, self.rc, read(self._out_path),
                   read(self._err_path))


def default_signals(*numbers):
    """A preexec function that gives `numbers` their default action (a
    shell's background job would otherwise have ignored SIGINT)."""
    def reset():
        for number in numbers:
            signal.signal(number, signal.SIG_DFL)
    return reset


class WatchTest(unittest.TestCase):
    """A test of the tool: runs it and checks what it prints."""

    maxDiff = None

    def setUp(self):
        name = self.id().split(".", 1)[1]
        self.work = os.path.join(CONFIG["work_dir"], name)
        shutil.rmtree(self.work, ignore_errors=True)
        if os.path.exists(self.work):
            subprocess.run(["chattr", "-R", "-i", self.work],
                           stderr=subprocess.DEVNULL, check=False)
            shutil.rmtree(self.work)
        os.makedirs(self.work)

    # -- Paths --------------------------------------------------------------
    def path(self, *parts):
        """A path in the test's scratch folder, as the test sees it."""
        return os.path.join(self.work, *parts)

    @staticmethod
    def tool_path(path):
        """`path` as the tool sees it (under wine, on drive Z:)."""
        return CONFIG["drive"] + path

    def make_folder(self, *parts):
        """A folder in the scratch folder; its path."""
        folder = self.path(*parts)
        os.makedirs(folder, exist_ok=True)
        return folder

    @staticmethod
    def size(path):
        """The size of the file at `path`; 0 when there is none."""
        try:
            return os.path.getsize(path)
        except OSError:
            return 0

    @staticmethod
    def read(path):
        with open(path, encoding="utf-8", newline="") as file:
            return file.read().replace("\r", "")

    def entries(self, folder=None):
        """The names in `folder` (the scratch folder), hidden ones too."""
        return sorted(os.listdir(folder or self.work))

    # -- Running the tool ---------------------------------------------------
    @staticmethod
    def environment(settings=None, keep_simulator=False):
        """The test's environment without the loader's and the simulated
        driver's settings of whoever runs the tests, plus `settings`."""
        env = {name: value for name, value in os.environ.items()
               if name not in ("LD_LIBRARY_PATH", "CUDA_DEVICE_ORDER",
                               "CUDA_VISIBLE_DEVICES") and
               (keep_simulator or not name.startswith("GPUSAMPLER_SIM_"))}
        env.update(settings or {})
        return env

    def command(self, args, wrapper=(), program=None):
        return (list(wrapper) + list(CONFIG["emulator"]) +
                [program or CONFIG["watch"]] + list(args))

    def copy_tool(self, folder="tree"):
        """A copy of the tool with the library and the simulated driver in
        their places beside it, in the scratch folder: a test that could
        overwrite one of them harms only its copy. Gives the paths of the
        tool, the library and the simulator's folder."""
        tools = self.make_folder(folder, "tools")
        simulator = self.make_folder(folder, "tools", "simulator")
        library = os.path.join(self.make_folder(folder, "src"),
                               "gpusampler.dll" if WINDOWS else "libgpusampler.so.1")
        program = os.path.join(tools, os.path.basename(CONFIG["watch"]))
        shutil.copy(CONFIG["watch"], program)
        shutil.copy(CONFIG["library"], library)
        for module in (["nvml.dll", "nvcuda.dll"] if WINDOWS else
                       ["libnvidia-ml.so.1", "libcuda.so.1"]):
            shutil.copy(os.path.join(CONFIG["simulator_dir"], module), simulator)
        return program, library, simulator

    def shared_folder(self):
        """A scratch folder of root's that every user can reach, for what a
        test runs or reads as another user: the scratch folder lies in the
        clone, which may sit where others cannot enter (root's home is 0700
        on Debian). Removed when the test ends."""
        folder = tempfile.mkdtemp(prefix="gpusampler-watch-")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        os.chmod(folder, 0o755)
        return folder

    def copy_tool_for_others(self):
        """copy_tool() in a shared_folder(), for a run as another user:
        gives the copy of the tool and the folder it lies in."""
        folder = self.shared_folder()
        return self.copy_tool(os.path.join(folder, "tree"))[0], folder

    def run_watch(self, *args, env=None, wrapper=(), stdin=subprocess.DEVNULL,
                  stdout=subprocess.PIPE, preexec=None, timeout=RUN_TIMEOUT,
                  cwd=None, program=None):
        """Runs the tool (or the copy `program`) to its end, with `env`
        added to the environment and the command `wrapper` in front of
        it."""
        command = self.command(args, wrapper, program)
        try:
            done = subprocess.run(
                command, env=self.environment(env), stdin=stdin,
                stdout=stdout, stderr=subprocess.PIPE, timeout=timeout,
                preexec_fn=preexec, cwd=cwd, check=False)
        except subprocess.TimeoutExpired as expired:
            self.fail("the tool ran longer than %d s\n%s" % (
                timeout, Run(command, None, expired.stdout, expired.stderr)))
        return Run(command, done.returncode, done.stdout or b"", done.stderr)

    def start(self, command, env=None, stdout=None, stderr=None,
              stdin=subprocess.DEVNULL, preexec=None, new_session=False,
              raw_env=False):
        """Starts `command` in the background; it is stopped when the test
        ends. `stdout` and `stderr` are file paths (or streams)."""
        background = Background(
            list(command), env if raw_env else self.environment(env),
            stdout if stdout is not None else subprocess.DEVNULL,
            stderr if stderr is not None else subprocess.DEVNULL, stdin,
            preexec, new_session)
        self.addCleanup(background.stop)
        return background

    def start_watch(self, *args, env=None, wrapper=(), stdout=None,
                    stderr=None, preexec=None, new_session=False, program=None):
        """Starts the tool in the background, its streams into the files
        `stdout` and `stderr` (default: out.txt and err.txt in the scratch
        folder)."""
        return self.start(
            self.command(args, wrapper, program), env=env,
            stdout=stdout if stdout is not None else self.path("out.txt"),
            stderr=stderr if stderr is not None else self.path("err.txt"),
            preexec=preexec, new_session=new_session)

    def finish(self, background, timeout=RUN_TIMEOUT):
        """Waits for a background tool to end; its Run."""
        if background.wait(timeout) is None:
            background.stop()
            self.fail("the tool ran longer than %d s\n%s"
                      % (timeout, background.result()))
        return background.result()

    def wait_until(self, condition, what, timeout=60, step=0.02):
        """Polls `condition` until it holds; fails naming `what` after
        `timeout` seconds."""
        give_up = time.monotonic() + timeout
        while not condition():
            if time.monotonic() > give_up:
                self.fail("waited %d s for %s" % (timeout, what))
            time.sleep(step)

    def run_fake(self, play, *args, env=None):
        """Runs the tool on the stand-in library, which plays `play`."""
        settings = {"FAULTY_GPUSAMPLER": play}
        settings.update(env or {})
        return self.run_watch("--simulate", "--library",
                              CONFIG["fake_library"], *args, env=settings)

    def need(self, tool, package):
        """The configured program `tool`; skips the test when there is none
        (run-tests.sh installs it, and with CI=true insists on it)."""
        program = CONFIG.get(tool)
        if not program:
            self.skipTest("%s not found (apt-get install %s)" % (tool, package))
        return program

    # -- Checks -------------------------------------------------------------
    def fail_run(self, run, what):
        self.fail("%s\n%s" % (what, run))

    def expect_success(self, run):
        if run.rc != 0:
            self.fail_run(run, "the tool failed")

    def expect_count(self, run, stream, expected, what):
        lines = run.out_lines if stream == "out" else run.err_lines
        if len(lines) != expected:
            self.fail_run(run, "%s: %d lines, expected %d"
                          % (what, len(lines), expected))

    def expect_line(self, run, index, pattern, what):
        line = run.out_lines[index] if index < len(run.out_lines) else None
        if line is None or not re.fullmatch(pattern, line):
            self.fail_run(run, "line %d: %s: %r" % (index, what, line))

    def expect_refusal(self, run, what):
        """The refusals of strict input: exit 2, one line on stderr naming
        `what` and giving what is accepted, nothing polled."""
        if (run.rc != 2 or len(run.err_lines) != 1 or run.out_lines or
                not re.match(r"gpusampler-watch: [^\n]*%s[^\n]*(give|from|known)"
                             % re.escape(what), run.err)):
            self.fail_run(run, "refused with one line naming %s and what it "
                          "accepts" % what)

    def expect_csv_figures(self, run, index, expected, what):
        """What a csv row says after its bus id: the status and the three
        figures."""
        row = run.out_lines[index]
        figures = row.split(",", 5)[5] if row.count(",") >= 5 else ""
        if not re.fullmatch(expected, figures):
            self.fail_run(run, "row %d: %s: %r, expected %r"
                          % (index, what, figures, expected))

    def check_csv_rows(self, run, intervals, devices, first=1, lines=None):
        """Each row: its time, interval and device in turn, a status per
        figure, and for a success counts and figures that make sense
        together. `lines` (default: the run's stdout) starts with the
        header. Gives a Rows of the figures by device."""
        lines = run.out_lines if lines is None else lines
        rows = Rows(devices)
        index = 0
        for interval in range(first, first + intervals):
            interval_time = None
            for device in devices:
                index += 1
                row = lines[index] if index < len(lines) else None
                if row is None or not CSV_ROW.fullmatch(row):
                    self.fail_run(run, "row %d is malformed: %r" % (index, row))
                fields = dict(zip(CSV_COLUMNS, row.split(",")))
                if (int(fields["interval"]) != interval or
                        int(fields["device"]) != device):
                    self.fail_run(run, "row %d is not interval %d, device %d"
                                  % (index, interval, device))
                if interval_time is None:
                    interval_time = fields["time"]
                    rows.times.append(interval_time)
                elif fields["time"] != interval_time:
                    self.fail_run(run, "row %d: the rows of an interval share "
                                  "its time" % index)
                if (fields["gpu_status"] == "Success" and
                        (fields["gpu_samples"] == "0") ==
                        (fields["gpu_mean"] != "")):
                    self.fail_run(run, "row %d: a mean without samples or "
                                  "samples without a mean" % index)
                rows.add(device, fields)
        return rows


class Rows:
    """The csv figures of a run: rows.field(name, device) lists a column's
    values for one device, interval by interval."""

    def __init__(self, devices):
        self.times = []
        self._rows = {device: [] for device in devices}

    def add(self, device, fields):
        self._rows[device].append(fields)

    def field(self, name, device):
        return [row[name] for row in self._rows[device]]

    def numbers(self, name, device):
        return [int(value) for value in self.field(name, device)]

    def status(self, device):
        return self.field("status", device)


def csv_milliseconds(stamp):
    """Milliseconds since midnight of a csv time (the tests stay within a
    day, or see a jump they do not count on)."""
    found = re.search(r"T(\d\d):(\d\d):(\d\d)\.(\d{3})Z", stamp)
    hours, minutes, seconds, milliseconds = (int(part) for part in found.groups())
    return ((hours * 60 + minutes) * 60 + seconds) * 1000 + milliseconds
