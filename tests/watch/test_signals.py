"""Ctrl-C, SIGTERM and a closed terminal end a run cleanly, between two
reads, with nothing half written left behind."""
import os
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
        for stop in ("TERM", "INT", "HUP"):
            for call in ("pipe,pipe2", "unlink,unlinkat"):
                with self.subTest(signal=stop, call=call):
                    run = self.run_watch(
                        "--simulate", "--count", "1", "--interval", "0.05",
                        "--format", "csv", "--output", csv, env=env,
                        preexec=default_signals(signal.SIGINT),
                        wrapper=[strace, "-f", "-qq", "-o", "/dev/null",
                                 "-e", "trace=" + call,
                                 "-e", "inject=%s:signal=%s:when=1" % (call, stop)])
                    self.expect_success(run)
                    left = [name for name in self.entries(folder)
                            if name.startswith(".")]
                    if left:
                        self.fail_run(run, "nothing left beside the file: %s" % left)
