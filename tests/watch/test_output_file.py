"""--output FILE: what is refused at start, how the file is replaced, and
what is left beside it; and the failed writes of a report."""
import hashlib
import os
import re
import socket
import subprocess

from watch_fixture import (CONFIG, CSV_HEADER, EMULATED, WINDOWS, WatchTest,
                           case, linux_only)


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def is_root():
    return hasattr(os, "getuid") and os.getuid() == 0


# Runs the rest of the command as the user nobody.
AS_NOBODY = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]


class OutputFile(WatchTest):

    @case()
    def test_replaced_whole(self):
        # The file holds the last interval's whole report; stdout stays
        # quiet; no temporary file is left beside it.
        csv = self.path("watch.csv")
        run = self.run_watch("--simulate", "--count", "3", "--interval", "0.1",
                             "--format", "csv", "--output", self.tool_path(csv))
        self.expect_success(run)
        self.expect_count(run, "out", 0, "nothing on stdout")
        if self.entries() != ["watch.csv"]:
            self.fail_run(run, "only the file is left: %s" % self.entries())
        lines = self.read(csv).splitlines()
        if len(lines) != 3:
            self.fail_run(run, "a header and the last interval's two rows: %s" % lines)
        self.check_csv_rows(run, 1, [0, 1], first=3, lines=lines)
        # A name of 250 characters, the longest most file systems take
        # being 255: the temporary file beside it still fits.
        long_name = "n" * 246 + ".csv"
        folder = self.make_folder("long")
        run = self.run_watch("--simulate", "--count", "2", "--interval", "0.1",
                             "--format", "csv", "--output",
                             self.tool_path(os.path.join(folder, long_name)))
        self.expect_success(run)
        if self.entries(folder) != [long_name]:
            self.fail_run(run, "a file of 250 characters, and nothing else: %s"
                          % self.entries(folder))

    @case()
    def test_refusals(self):
        # What is not a file to replace is refused at start, as a bad option
        # is, and left as it was: an interval of a day would pass before
        # any write.
        watch, library = CONFIG["watch"], CONFIG["library"]
        folder = self.make_folder("folder")
        # The same files under other names: compared as files, not as names.
        os.link(watch, self.path("program-link"))
        os.link(library, self.path("library-link"))
        refused = ["folder", "no/such/folder/watch.prom", "program-link",
                   "library-link", os.path.join(os.path.dirname(watch), ".",
                                                os.path.basename(watch))]
        if not WINDOWS and not EMULATED:
            os.mkfifo(self.path("fifo"))
            os.symlink("folder", self.path("link-to-folder"))
            os.symlink("loop-b", self.path("loop-a"))
            os.symlink("loop-a", self.path("loop-b"))
            unix = socket.socket(socket.AF_UNIX)
            unix.bind(self.path("socket"))
            self.addCleanup(unix.close)
            refused += ["/dev/null", "fifo", "link-to-folder", "loop-a", "socket"]
        program_before, library_before = sha256(watch), sha256(library)
        for path in refused:
            with self.subTest(output=path):
                run = self.run_watch("--simulate", "--interval", "86400", "--output",
                                     self.tool_path(os.path.join(self.work, path)))
                self.expect_refusal(run, "--output")
        # The library that --library names, by the same name.
        run = self.run_watch("--simulate", "--interval", "86400", "--library",
                             self.tool_path(library), "--output",
                             self.tool_path(library))
        self.expect_refusal(run, "--output")
        if sha256(watch) != program_before or sha256(library) != library_before:
            self.fail("the program and the library are as they were")
        written = self.entries(folder) + [name for name in self.entries()
                                          if name.startswith(".")]
        if written:
            self.fail("nothing written: %s" % written)
        if not WINDOWS and not EMULATED:
            # A folder the tool cannot write to: another user's, for root.
            wrapper = ()
            if is_root():
                wrapper = AS_NOBODY
                if self.run_watch("--help", wrapper=wrapper).rc != 0:
                    self.skipTest("nobody cannot run %s: the unwritable folder "
                                  "is not tried" % watch)
            else:
                os.chmod(folder, 0o500)
                self.addCleanup(os.chmod, folder, 0o700)
            run = self.run_watch("--simulate", "--interval", "86400", "--output",
                                 os.path.join(folder, "watch.prom"), wrapper=wrapper)
            self.expect_refusal(run, "--output")

    @case(platforms=linux_only)
    def test_through_links(self):
        # A link is kept: the file it names, through a chain of them, is
        # replaced; one that names no file yet names the report after the
        # run.
        files = self.make_folder("files")
        with open(os.path.join(files, "real.csv"), "w") as file:
            file.write("old\n")
        os.symlink("files/real.csv", self.path("first.csv"))
        os.symlink("first.csv", self.path("watch.csv"))
        os.symlink("files/new.csv", self.path("dangling.csv"))
        for link in ("watch", "dangling"):
            run = self.run_watch("--simulate", "--count", "2", "--interval", "0.1",
                                 "--format", "csv", "--output",
                                 self.path(link + ".csv"))
            self.expect_success(run)
        for link in ("watch", "first", "dangling"):
            if not os.path.islink(self.path(link + ".csv")):
                self.fail("%s.csv is still a link" % link)
        for name in ("real", "new"):
            text = self.read(os.path.join(files, name + ".csv"))
            if not text.startswith(CSV_HEADER + "\n"):
                self.fail("files/%s.csv holds the report: %s" % (name, text))
        left = [name for name in self.entries() + self.entries(files)
                if name.startswith(".")]
        if left:
            self.fail("nothing left beside them: %s" % left)

    @case()
    def test_leftovers(self):
        # What earlier runs of the tool left beside the file is removed;
        # files of a running one, of other files or of other programs are
        # not.
        ours = ".watch.prom.gpusampler-watch."
        kept = [ours + "12x", ours, ".other.prom.gpusampler-watch.2147483646",
                "watch.prom.gpusampler-watch.2147483646", ".watch.prom.A1b2C3",
                ".watch.prom.tmp"]
        removed = [ours + "2147483646"]
        if not WINDOWS and not EMULATED:
            running = self.start(["sleep", "60"])
            kept.append(ours + str(running.pid))
        for name in kept + removed:
            open(self.path(name), "w").close()
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.1",
                             "--format", "prometheus", "--output",
                             self.tool_path(self.path("watch.prom")))
        self.expect_success(run)
        if self.entries() != sorted(kept + ["watch.prom"]):
            self.fail_run(run, "left %s, expected %s"
                          % (self.entries(), sorted(kept + ["watch.prom"])))

    @case(platforms=linux_only)
    def test_killed_run(self):
        # Killed with SIGKILL while its temporary file exists, the tool
        # leaves a file that another user can read (as node_exporter runs),
        # and the next run removes it. The file is made with its final
        # mode, not changed later.
        strace = self.need("strace", "strace")
        prom = self.path("watch.prom")
        trace = self.path("trace.txt")
        # LeakSanitizer, in an instrumented build, cannot run traced.
        asan = os.environ.get("ASAN_OPTIONS")
        env = {"ASAN_OPTIONS": (asan + ":" if asan else "") + "detect_leaks=0"}
        umask = ["sh", "-c", 'umask 022\nexec "$@"', "sh"]
        args = ("--simulate", "--count", "1", "--interval", "0.1", "--format",
                "prometheus", "--output", prom)
        run = self.run_watch(*args, env=env, wrapper=umask + [
            strace, "-f", "-qq", "-o", trace,
            "-e", "trace=open,openat,creat,chmod,fchmod,fchmodat"])
        self.expect_success(run)
        with open(trace, encoding="utf-8", errors="replace") as file:
            calls = file.read().splitlines()
        made = [call for call in calls
                if re.search(r'"[^"]*/\.watch\.prom\.[^"]*", [^)]*O_CREAT', call)]
        changed = [call for call in calls if "chmod" in call]
        if (not made or not all(re.search(r", 0?6[46][46]\) = \d", call) for call in made)
                or changed):
            self.fail_run(run, "the temporary file made readable by all, and its "
                          "mode never changed:\n%s\n%s" % ("\n".join(made),
                                                           "\n".join(changed)))

        run = self.run_watch(*args, env=env, wrapper=umask + [
            strace, "-f", "-qq", "-o", "/dev/null",
            "-e", "trace=rename,renameat,renameat2",
            "-e", "inject=rename,renameat,renameat2:signal=KILL"])
        left = [name for name in self.entries() if name.startswith(".watch.prom.")]
        if run.rc == 0 or len(left) != 1:
            self.fail_run(run, "killed before the rename, the temporary file is "
                          "left: %s" % left)
        run = self.run_watch(*args, wrapper=umask)
        self.expect_success(run)
        left = [name for name in self.entries() if name.startswith(".")]
        if left:
            self.fail_run(run, "the next run removes what the killed one left: %s"
                          % left)
        mode = os.stat(prom).st_mode & 0o7777
        if mode != 0o644:
            self.fail_run(run, "the report's mode under umask 022: %o" % mode)
        if is_root():
            read = subprocess.run(AS_NOBODY + ["cat", prom], capture_output=True,
                                  check=False)
            if read.returncode != 0 or b"# TYPE gpusampler_" not in read.stdout:
                self.fail("nobody reads the report: %s" % read.stderr.decode())

    @case(platforms=linux_only)
    def test_write_errors(self):
        # A full disk or a closed stdout ends the run with one line and
        # exit 1.
        args = ("--simulate", "--count", "2", "--interval", "0.1", "--format", "csv")
        with open("/dev/full", "wb") as full:
            run = self.run_watch(*args, stdout=full)
        if (run.rc != 1 or len(run.err_lines) != 1 or not run.err.startswith(
                "gpusampler-watch: cannot write to standard output: ")):
            self.fail_run(run, "/dev/full: one line, exit 1")
        run = self.run_watch(*args, wrapper=["sh", "-c", 'exec "$@" >&-', "sh"])
        if (run.rc != 1 or len(run.err_lines) != 1 or not run.err.startswith(
                "gpusampler-watch: cannot write to standard output")):
            self.fail_run(run, "closed stdout: one line, exit 1")
        # SIGPIPE ends the run as it ends any filter; where it is ignored,
        # the broken pipe is a write error.
        pipe_to_head = ["sh", "-c", '{ "$@"\necho "exit $?" >&2\n} | head -n 1 >/dev/null',
                        "sh"]
        follow = ("--simulate", "--interval", "0.05", "--format", "csv")
        run = self.run_watch(*follow, wrapper=pipe_to_head + [
            "env", "--default-signal=PIPE"])
        self.expect_success(run)
        if run.err != "exit 141\n":
            self.fail_run(run, "SIGPIPE ends the run silently, as the signal's death")
        run = self.run_watch(*follow, wrapper=pipe_to_head + [
            "env", "--ignore-signal=PIPE"])
        if not re.fullmatch(r"gpusampler-watch: cannot write to standard output: "
                            r"[^\n]+\nexit 1\n", run.err):
            self.fail_run(run, "broken pipe with SIGPIPE ignored: one line, exit 1")
        # A closed stderr takes the library's lines with it, not into the
        # csv.
        run = self.run_watch(*args, wrapper=["sh", "-c", 'exec "$@" 2>&-', "sh"],
                             env={"GPUSAMPLER_SIM_NO_DECODER": "1"})
        self.expect_success(run)
        self.expect_count(run, "out", 5, "a header and four rows")
        self.check_csv_rows(run, 2, [0, 1])
