"""Ctrl-C, SIGTERM and a closed terminal end a run cleanly, between two
reads, with nothing half written left behind."""
import os
import re
import signal

from watch_fixture import (CSV_HEADER, WatchTest, case, default_signals,
                           linux_only)


class Signals(WatchTest):

    @case(platforms=linux_only)
    def test_interrupt(self):
        # Ctrl-C between intervals ends the run cleanly: exit 0, whole rows.
        # Sent once two intervals are written, however slowly a busy machine
        # starts the tool; with SIGINT's default action, which a shell's
        # background job would otherwise have ignored.
        csv = self.path("interrupt.csv")
        tool = self.start_watch("--simulate", "--interval", "0.2", "--format",
                                "csv", stdout=csv,
                                preexec=default_signals(signal.SIGINT))

        def lines():
            with open(csv, "rb") as file:
                return file.read().count(b"\n")
        self.wait_until(lambda: lines() >= 5 or not tool.running(),
                        "two intervals")
        tool.signal(signal.SIGINT)
        run = self.finish(tool)
        self.expect_success(run)
        if len(run.out_lines) < 5:
            self.fail_run(run, "rows before the interrupt")
        if not run.out.startswith(CSV_HEADER + "\n"):
            self.fail_run(run, "csv header")
        if (len(run.out_lines) - 1) % 2:
            self.fail_run(run, "an interval was cut short")

    @case(platforms=linux_only)
    def test_hangup(self):
        # A closed terminal (SIGHUP) ends the run cleanly, as SIGTERM does:
        # exit 0, the last whole report in place, no temporary file left.
        csv = self.path("files", "watch.csv")
        self.make_folder("files")
        tool = self.start_watch("--simulate", "--interval", "0.05", "--format",
                                "csv", "--output", csv)
        self.wait_until(lambda: self.size(csv) > 0, "the first report")
        tool.signal(signal.SIGHUP)
        run = self.finish(tool)
        self.expect_success(run)
        if self.entries(self.path("files")) != ["watch.csv"]:
            self.fail_run(run, "only the file is left: %s"
                          % self.entries(self.path("files")))

    @case(platforms=linux_only)
    def test_stop_before_the_first_report(self):
        # A stop asked for as the tool starts ends it as cleanly as a later
        # one: exit 0, and nothing left beside the file. The signal comes
        # (by strace) as the tool makes the pipe for the library's lines,
        # and as it takes away the file made to try its folder.
        strace = self.need("strace", "strace")
        folder = self.make_folder("files")
        csv = os.path.join(folder, "watch.csv")
        asan = os.environ.get("ASAN_OPTIONS")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "detect_leaks=0"}
        args = ("--simulate", "--count", "1", "--interval", "0.05", "--format",
                "csv", "--output", csv)

        def nth(calls, naming):
            # Which of the tool's `calls` (counted from 1) is the first that
            # names `naming`: a sanitizer's runtime makes some of its own
            # before main.
            trace = self.path("calls.txt")
            self.expect_success(self.run_watch(*args, env=env, wrapper=[
                strace, "-f", "-qq", "-o", trace, "-e", "trace=" + calls]))
            with open(trace, encoding="utf-8", errors="replace") as file:
                made = [line for line in file.read().splitlines()
                        if re.match(r"(\d+ +)?\w+\(", line)]
            for index, line in enumerate(made, 1):
                if naming in line:
                    return index
            self.fail("no %s call names %s:\n%s" % (calls, naming, "\n".join(made)))

        for call, naming in (("pipe,pipe2", "pipe"),
                             ("unlink,unlinkat", "/.watch.csv.gpusampler-watch.")):
            when = nth(call, naming)
            for stop in ("TERM", "INT", "HUP"):
                with self.subTest(signal=stop, call=call):
                    run = self.run_watch(
                        *args, env=env, preexec=default_signals(signal.SIGINT),
                        wrapper=[strace, "-f", "-qq", "-o", "/dev/null",
                                 "-e", "trace=" + call, "-e",
                                 "inject=%s:signal=%s:when=%d" % (call, stop, when)])
                    self.expect_success(run)
                    left = [name for name in self.entries(folder)
                            if name.startswith(".")]
                    if left:
                        self.fail_run(run, "nothing left beside the file: %s" % left)
