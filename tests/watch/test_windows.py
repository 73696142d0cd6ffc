"""What only Windows does to the tool, run under wine: readers that hold
the output file open."""
import os
import shutil
import re

from watch_fixture import CONFIG, WatchTest, case, windows_only


class Windows(WatchTest):

    def start_reader(self, log, *args):
        """The reader program (tests/windows) in the background, under wine."""
        return self.start(list(CONFIG["emulator"]) + [CONFIG["reader"]] + list(args),
                          stdout=log, stderr=log)

    def expect_last_interval(self, csv, count):
        rows = self.read(csv).splitlines()
        if len(rows) != 3 or not re.match(r"[^,]+,%s,[^,]+,1," % count, rows[-1]):
            self.fail("the file holds interval %s: %s" % (count, rows))

    @case(timeout=120, platforms=windows_only)
    def test_held_by_reader(self):
        # A reader that has the file open without sharing its deletion
        # (plain fopen, Python's open) holds the rename off. The tool tries
        # again for a while; past that it drops the report with one
        # warning, tries again at each interval and goes on.
        csv = self.path("watch.csv")
        tool_csv = self.tool_path(csv)
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.05",
                             "--format", "csv", "--output", tool_csv)
        self.expect_success(run)

        # Held 20 ms at a time, again and again: each report takes its
        # place.
        loop_result = self.path("loop.result")
        self.start_reader(self.path("loop.log"), "loop", tool_csv, "20",
                          self.tool_path(self.path("stop")),
                          self.tool_path(loop_result))
        run = self.run_watch("--simulate", "--count", "20", "--interval", "0.05",
                             "--format", "csv", "--output", tool_csv)
        open(self.path("stop"), "w").close()
        self.wait_until(lambda: os.path.exists(loop_result), "the looping reader")
        self.expect_success(run)
        for line in run.err_lines:
            # A reader stalled past the retries on a busy machine is no fault.
            if not re.match(r"gpusampler-watch: (warning: cannot replace|replaced) ",
                            line):
                self.fail_run(run, "only the warnings of a held file")
        self.expect_last_interval(csv, r"\d+" if run.err_lines else "20")
        held = self.read(loop_result)
        if not re.match(r"held [1-9]", held):
            self.fail("the reader held the file: %s" % held)

        # Held until released: one warning, and the run goes on.
        held_mark, release = self.path("held"), self.path("release")
        hold_result = self.path("hold.result")
        self.start_reader(self.path("hold.log"), "hold", tool_csv,
                          self.tool_path(held_mark), self.tool_path(release),
                          self.tool_path(hold_result))
        self.wait_until(lambda: os.path.exists(held_mark),
                        "the reader to hold the file")
        tool = self.start_watch("--simulate", "--count", "100", "--interval", "0.05",
                                "--format", "csv", "--output", tool_csv)
        self.wait_until(lambda: "warning" in self.read(self.path("err.txt")) or
                        not tool.running(), "the warning")
        open(release, "w").close()
        run = self.finish(tool)
        self.wait_until(lambda: os.path.exists(hold_result), "the holding reader")
        if run.rc != 0 or not re.fullmatch(
                r"gpusampler-watch: warning: cannot replace [^\n]*watch.csv'? while a "
                r"reader holds it open: [^\n]*\(error \d+\)[^\n]*\n"
                r"gpusampler-watch: replaced [^\n]*watch.csv'? again, after dropping "
                r"\d+ reports?\n", run.err):
            self.fail_run(run, "one warning with the system's error, one line when "
                          "it is replaced again")
        self.expect_last_interval(csv, "100")

    @case(platforms=windows_only)
    def test_names_beyond_ascii(self):
        # The arguments are read as Windows gives them, in UTF-16: names
        # beyond ASCII reach the file system as they were typed, in
        # --output, in --library and in a folder's name.
        program, library, _ = self.copy_tool()
        folder = self.make_folder("dossier-été")
        renamed = os.path.join(self.make_folder("bibliothèque"), "gpusampler.dll")
        shutil.copy(library, renamed)
        for output, library_args in (
                (self.path("café.csv"), []),
                (os.path.join(folder, "watch.csv"), []),
                (self.path("Ελληνικά-日本.csv"),
                 ["--library", self.tool_path(renamed)])):
            with self.subTest(output=output):
                run = self.run_watch("--simulate", "--count", "1", "--interval",
                                     "0.05", "--format", "csv", *library_args,
                                     "--output", self.tool_path(output),
                                     program=program)
                self.expect_success(run)
                if not os.path.exists(output):
                    self.fail_run(run, "%s written: %s" % (
                        output, self.entries(os.path.dirname(output))))

    @case(platforms=windows_only)
    def test_reserved_device_names_refused(self):
        # CON, NUL, COM1 and the rest name devices in every folder, with any
        # extension: refused by name, as a device is.
        for name in ("CON", "con.csv", "NUL", "nul.prom", "Aux", "PRN.txt",
                     "COM1", "lpt9.csv", "CONOUT$", "con .csv"):
            with self.subTest(name=name):
                run = self.run_watch("--simulate", "--count", "1", "--interval",
                                     "0.05", "--output",
                                     self.tool_path(self.path(name)))
                self.expect_refusal(run, "--output")
                if "reserved device name" not in run.err:
                    self.fail_run(run, "names it a reserved device name")

    @case(platforms=windows_only)
    def test_read_only_file_refused(self):
        # A read-only file cannot be renamed over: refused at start, not
        # taken for a file that a reader holds, interval after interval.
        fixed = self.path("fixed.csv")
        with open(fixed, "w") as file:
            file.write("fixed\n")
        os.chmod(fixed, 0o444)
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.05",
                             "--output", self.tool_path(fixed))
        self.expect_refusal(run, "--output")
        if "read-only" not in run.err:
            self.fail_run(run, "names it read-only")
        with open(fixed) as file:
            if file.read() != "fixed\n":
                self.fail("the file was replaced")

    @case(timeout=120, platforms=windows_only)
    def test_held_for_a_while(self):
        # A reader that holds the file for less than the tool's second of
        # retries: the report waits, and takes the file's place once the
        # reader lets go. Nothing is dropped, nothing warned of: the first
        # report the reader sees after it let go is the one that follows
        # what it held.
        csv = self.path("watch.csv")
        tool_csv = self.tool_path(csv)
        result = self.path("once.result")
        tool = self.start_watch("--simulate", "--count", "40", "--interval", "0.05",
                                "--format", "csv", "--output", tool_csv)
        self.wait_until(lambda: os.path.exists(csv) or not tool.running(),
                        "the first report")
        self.start_reader(self.path("once.log"), "once", tool_csv, "300",
                          self.tool_path(self.path("unused")), self.tool_path(result))
        run = self.finish(tool)
        self.wait_until(lambda: os.path.exists(result), "the reader")
        self.expect_success(run)
        self.expect_count(run, "err", 0, "no report dropped, no warning")
        found = re.fullmatch(r"held (\d+) for \d+ ms, then (\d+)\n", self.read(result))
        if not found:
            self.fail("the reader's result: %s" % self.read(result))
        held, then = int(found.group(1)), int(found.group(2))
        if then != held + 1:
            self.fail_run(run, "after interval %d was held, the next report seen is "
                          "%d, not %d" % (held, then, held + 1))
        self.expect_last_interval(csv, "40")
