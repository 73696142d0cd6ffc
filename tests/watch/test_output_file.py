"""--output FILE: what is refused at start, how the file is replaced, and
what is left beside it; and the failed writes of a report."""
import hashlib
import os
import re
import shutil
import signal
import socket
import subprocess

from watch_fixture import (CONFIG, CSV_HEADER, WINDOWS, WatchTest,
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
        if not WINDOWS:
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
        if not WINDOWS:
            # A folder the tool cannot write to: another user's, for root,
            # who runs it as the user nobody, from a copy it can reach.
            wrapper, program, cwd = (), None, None
            if is_root():
                wrapper = AS_NOBODY
                program, cwd = self.copy_tool_for_others()
                folder = os.path.join(cwd, "folder")
                os.mkdir(folder, 0o755)
                if self.run_watch("--help", wrapper=wrapper, program=program,
                                  cwd=cwd).rc != 0:
                    self.skipTest("nobody cannot run %s: the unwritable folder "
                                  "is not tried" % program)
            else:
                os.chmod(folder, 0o500)
                self.addCleanup(os.chmod, folder, 0o700)
            run = self.run_watch("--simulate", "--interval", "86400", "--output",
                                 os.path.join(folder, "watch.prom"), wrapper=wrapper,
                                 program=program, cwd=cwd)
            self.expect_refusal(run, "--output")
            if self.entries(folder):
                self.fail("nothing written: %s" % self.entries(folder))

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
        # What earlier runs of the tool left beside the file is removed,
        # whichever process id they name: no tool holds the file's lock, so
        # none of them is written any more. Files of other files or of other
        # programs are kept. (A running tool holds the lock: see
        # test_second_tool_refused.)
        ours = ".watch.prom.gpusampler-watch."
        kept = [ours + "12x", ours, ".other.prom.gpusampler-watch.2147483646",
                "watch.prom.gpusampler-watch.2147483646", ".watch.prom.A1b2C3",
                ".watch.prom.tmp"]
        removed = [ours + "2147483646"]
        if not WINDOWS:
            # A process of that id runs, in this namespace or another one.
            running = self.start(["sleep", "60"])
            removed.append(ours + str(running.pid))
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
        # As root, in a folder that the user nobody can reach: nobody
        # reads the report.
        folder = self.shared_folder() if is_root() else self.work
        prom = os.path.join(folder, "watch.prom")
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
        # (And its lock file, which no process holds any more.)
        left = [name for name in self.entries(folder) if name.startswith(".watch.prom.")
                and not name.endswith(".lock")]
        if run.rc == 0 or len(left) != 1:
            self.fail_run(run, "killed before the rename, the temporary file is "
                          "left: %s" % left)
        run = self.run_watch(*args, wrapper=umask)
        self.expect_success(run)
        left = [name for name in self.entries(folder) if name.startswith(".")]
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
    def test_failed_write_keeps_report(self):
        # A report that cannot be written whole (here: past the process's
        # file size limit, as on a full disk) ends the run with one line and
        # exit 1; the previous report stays, and no temporary file is left.
        csv = self.path("watch.csv")
        args = ("--simulate", "--count", "2", "--interval", "0.1", "--format",
                "csv", "--output", csv)
        self.expect_success(self.run_watch(*args))
        before = self.read(csv)

        def small_files():
            import resource
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100))
        run = self.run_watch(*args, preexec=small_files)
        if (run.rc != 1 or len(run.err_lines) != 1 or
                not run.err.startswith("gpusampler-watch: cannot write ")):
            self.fail_run(run, "one line, exit 1")
        if self.read(csv) != before:
            self.fail_run(run, "the previous report stays")
        if self.entries() != ["watch.csv"]:
            self.fail_run(run, "no temporary file left: %s" % self.entries())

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


def nobody_ids():
    import pwd
    entry = pwd.getpwnam("nobody")
    return entry.pw_uid, entry.pw_gid


class Guards(WatchTest):
    """What the tool must never replace or leave behind, whoever runs it."""

    def expect_untouched(self, path, text, mode=None):
        with open(path, encoding="utf-8") as file:
            now = file.read()
        if now != text:
            self.fail("%s was replaced: %r" % (path, now[:200]))
        if mode is not None and os.stat(path).st_mode & 0o7777 != mode:
            self.fail("%s has mode %o" % (path, os.stat(path).st_mode & 0o7777))

    @case()
    def test_loaded_modules_refused(self):
        # Every file mapped into the process is refused, compared as files:
        # the simulated driver's modules and the library, also when the
        # loader found it by name. A copy of the tool, so that a miss harms
        # only the copy.
        program, library, simulator = self.copy_tool()
        modules = (["nvml.dll", "nvcuda.dll"] if WINDOWS else
                   ["libnvidia-ml.so.1", "libcuda.so.1"])
        before = {path: sha256(path) for path in
                  [library] + [os.path.join(simulator, m) for m in modules]}
        for module in modules:
            with self.subTest(module=module):
                run = self.run_watch("--simulate", "--count", "1", "--interval",
                                     "0.05", "--output",
                                     self.tool_path(os.path.join(simulator, module)),
                                     program=program)
                self.expect_refusal(run, "--output")
        if not WINDOWS:
            # The library and the driver found through LD_LIBRARY_PATH, the
            # tool alone in its folder.
            alone = os.path.join(self.make_folder("alone"), os.path.basename(program))
            shutil.copy(program, alone)
            env = {"LD_LIBRARY_PATH": "%s:%s" % (os.path.dirname(library), simulator)}
            for target in (library, os.path.join(simulator, "libcuda.so.1")):
                with self.subTest(target=target):
                    run = self.run_watch("--count", "1", "--interval", "0.05",
                                         "--output", target, env=env, program=alone)
                    self.expect_refusal(run, "--output")
        for path, digest in before.items():
            if sha256(path) != digest:
                self.fail("%s was replaced" % path)

    @case(platforms=linux_only)
    def test_planted_link_refused(self):
        # Another user's link in a sticky, world-writable folder is refused,
        # as the kernel refuses to follow it (fs.protected_symlinks): root
        # would otherwise replace the private file it names.
        if not is_root():
            self.skipTest("needs root, to plant another user's link")
        secret = self.path("secret")
        with open(secret, "w") as file:
            file.write("private\n")
        os.chmod(secret, 0o600)
        shared = self.make_folder("shared")
        os.chmod(shared, 0o1777)
        link = os.path.join(shared, "watch.csv")
        os.symlink(secret, link)
        os.lchown(link, *nobody_ids())
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.1",
                             "--format", "csv", "--output", link)
        self.expect_refusal(run, "--output")
        self.expect_untouched(secret, "private\n", 0o600)
        # Root's own link there is followed.
        os.lchown(link, 0, 0)
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.1",
                             "--format", "csv", "--output", link)
        self.expect_success(run)

    @case(platforms=linux_only)
    def test_open_files_of_a_process_refused(self):
        # /dev/stdout and /proc/*/fd name whatever the process has open: a
        # log that standard output appends to would be replaced.
        log = self.path("log")
        for target in ("/dev/stdout", "/proc/self/fd/1", "/dev/fd/1"):
            with self.subTest(output=target):
                with open(log, "w") as file:
                    file.write("kept\n")
                with open(log, "a") as file:
                    run = self.run_watch("--simulate", "--count", "1", "--interval",
                                         "0.1", "--output", target, stdout=file)
                self.expect_refusal(run, "--output")
                self.expect_untouched(log, "kept\n")
        # Into a pipe, the refusal says that standard output is one.
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.1",
                             "--output", "/dev/stdout")
        self.expect_refusal(run, "--output")
        if "pipe" not in run.err:
            self.fail_run(run, "says that standard output is a pipe")

    @case(platforms=linux_only)
    def test_unreplaceable_files_refused(self):
        # Files that the rename could not replace are refused at start, not
        # after the first interval: another user's file in a sticky folder,
        # and an immutable one.
        if is_root():
            # Run as the user nobody, from a copy of the tool it can reach.
            program, cwd = self.copy_tool_for_others()
            shared = os.path.join(cwd, "shared")
            os.mkdir(shared)
            os.chmod(shared, 0o1777)
            theirs = os.path.join(shared, "theirs.csv")
            with open(theirs, "w") as file:
                file.write("theirs\n")
            os.chmod(theirs, 0o666)
            run = self.run_watch("--simulate", "--count", "1", "--interval", "0.1",
                                 "--output", theirs, wrapper=AS_NOBODY,
                                 program=program, cwd=cwd)
            self.expect_refusal(run, "--output")
            self.expect_untouched(theirs, "theirs\n")
        fixed = self.path("fixed.csv")
        with open(fixed, "w") as file:
            file.write("fixed\n")
        if subprocess.run(["chattr", "+i", fixed], capture_output=True).returncode != 0:
            self.skipTest("this file system has no immutable files")
        self.addCleanup(subprocess.run, ["chattr", "-i", fixed], check=False)
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.1",
                             "--output", fixed)
        self.expect_refusal(run, "--output")
        self.expect_untouched(fixed, "fixed\n")

    @case(platforms=linux_only)
    def test_mode_and_owner_kept(self):
        # The report takes the place of a private file: it stays private,
        # and root keeps its owner and group. A new file's mode comes from
        # the umask.
        private = self.path("private.csv")
        open(private, "w").close()
        os.chmod(private, 0o600)
        owner = nobody_ids() if is_root() else (os.getuid(), os.getgid())
        if is_root():
            os.chown(private, *owner)
        run = self.run_watch("--simulate", "--count", "2", "--interval", "0.1",
                             "--format", "csv", "--output", private)
        self.expect_success(run)
        info = os.stat(private)
        if (info.st_mode & 0o7777, info.st_uid, info.st_gid) != (0o600,) + owner:
            self.fail_run(run, "mode %o, owner %d:%d; expected 600, %d:%d"
                          % ((info.st_mode & 0o7777, info.st_uid, info.st_gid) + owner))
        if self.read(private).count("\n") != 3:
            self.fail_run(run, "the report in place")

    @case(platforms=linux_only)
    def test_synced_before_rename(self):
        # Each report reaches the disk before its name moves: the temporary
        # file is synced before the rename, and its folder after it.
        strace = self.need("strace", "strace")
        trace = self.path("trace.txt")
        csv = self.path("watch.csv")
        asan = os.environ.get("ASAN_OPTIONS")
        run = self.run_watch(
            "--simulate", "--count", "2", "--interval", "0.1", "--format", "csv",
            "--output", csv, wrapper=[strace, "-f", "-qq", "-y", "-o", trace,
                                      "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"],
            env={"ASAN_OPTIONS": (asan + ":" if asan else "") + "detect_leaks=0"})
        self.expect_success(run)
        with open(trace, encoding="utf-8", errors="replace") as file:
            calls = [re.sub(r"^\d+ +", "", line) for line in file.read().splitlines()]
        renames = [i for i, call in enumerate(calls) if call.startswith("rename")]
        if len(renames) != 2:
            self.fail_run(run, "two renames:\n" + "\n".join(calls))
        previous = -1
        for at in renames:
            before = [c for c in calls[previous + 1:at]
                      if re.match(r"f(data)?sync\(\d+<[^>]*/\.watch\.csv\.gpusampler-watch\.\d+>", c)]
            after = calls[at + 1:at + 2]
            if not before or not after or not re.match(
                    r"f(data)?sync\(\d+<%s>\) = 0" % re.escape(self.work), after[0]):
                self.fail_run(run, "the file synced before its rename, the folder "
                              "after it:\n" + "\n".join(calls))
            previous = at

    @case()
    def test_second_tool_refused(self):
        # Two tools writing one file would swap it between their reports:
        # the second is refused at start and names the first one's process.
        csv = self.path("files", "watch.csv")
        self.make_folder("files")
        first = self.start_watch("--simulate", "--interval", "0.05", "--format",
                                 "csv", "--output", self.tool_path(csv))
        self.wait_until(lambda: self.size(csv) > 0 or not first.running(),
                        "the first tool's report")
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.05",
                             "--format", "csv", "--output", self.tool_path(csv))
        self.expect_refusal(run, "--output")
        holder = re.search(r"process (\d+)", run.err)
        if not holder or (not WINDOWS and int(holder.group(1)) != first.pid):
            self.fail_run(run, "names the first tool's process %d" % first.pid)
        if not first.running():
            self.fail("the first tool goes on\n%s" % first.result())
        first.stop()
        # Once it has gone, the file is free again.
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.05",
                             "--format", "csv", "--output", self.tool_path(csv))
        self.expect_success(run)

    @case(platforms=linux_only)
    def test_other_namespace_leaves_temporary_alone(self):
        # A second tool in another PID namespace cannot ask whether the
        # first one runs: the lock tells it, and it removes nothing of a
        # file that a running tool holds. The first tool's renames are held
        # up for 300 ms, so that its temporary file is there to be taken.
        strace = self.need("strace", "strace")
        if subprocess.run(["unshare", "-p", "-f", "true"],
                          capture_output=True).returncode != 0:
            self.skipTest("cannot make a PID namespace here")
        csv = self.path("files", "watch.csv")
        folder = self.make_folder("files")
        asan = os.environ.get("ASAN_OPTIONS")
        first = self.start_watch(
            "--simulate", "--count", "6", "--interval", "0.05", "--format", "csv",
            "--output", csv, env={"ASAN_OPTIONS": (asan + ":" if asan else "")
                                  + "detect_leaks=0"},
            wrapper=[strace, "-f", "-qq", "-o", "/dev/null",
                     "-e", "trace=rename,renameat,renameat2",
                     "-e", "inject=rename,renameat,renameat2:delay_enter=300000"])

        def temporary():
            return [name for name in self.entries(folder)
                    if ".gpusampler-watch." in name and not name.endswith(".lock")]
        self.wait_until(lambda: temporary() or not first.running(),
                        "the first tool's temporary file")
        run = self.run_watch("--simulate", "--count", "1", "--interval", "0.05",
                             "--format", "csv", "--output", csv,
                             wrapper=["unshare", "-p", "-f"])
        self.expect_refusal(run, "--output")
        done = self.finish(first)
        self.expect_success(done)
        if self.entries(folder) != ["watch.csv"]:
            self.fail_run(done, "only the file is left: %s" % self.entries(folder))
