"""The scripts around the tool as users run them: ./run-watch.sh from a
folder of their own, two at once on a fresh clone; ./package.sh's word on
dist/ and on missing tools."""
import os
import shutil
import subprocess

from watch_fixture import CONFIG, CSV_HEADER, WatchTest, case, linux_only

ARGS = ["--simulate", "--count", "1", "--interval", "0.05", "--format", "csv"]


class Scripts(WatchTest):

    def script(self, name):
        return os.path.join(CONFIG["source_dir"], name)

    @case(timeout=120, platforms=linux_only)
    def test_run_watch_in_the_callers_folder(self):
        # Relative paths are the caller's: the report and the simulator's
        # record land in the folder the script is run from, not in the
        # clone.
        names = ("run-watch-report.csv", "run-watch-record.txt")
        for name in names:
            stray = os.path.join(CONFIG["source_dir"], name)
            self.addCleanup(lambda path=stray: os.path.exists(path) and os.remove(path))
        done = subprocess.run(
            [self.script("run-watch.sh")] + ARGS + ["--output", names[0]],
            cwd=self.work, capture_output=True, timeout=110, check=False,
            env=self.environment({"GPUSAMPLER_BUILD_DIR": CONFIG["build_dir"],
                                  "GPUSAMPLER_SIM_RECORD": names[1]}))
        if done.returncode != 0:
            self.fail("./run-watch.sh failed: %s" % done.stderr.decode())
        for name in names:
            if not os.path.exists(self.path(name)):
                self.fail("%s is not in the caller's folder: %s" % (name, self.entries()))
            if os.path.exists(os.path.join(CONFIG["source_dir"], name)):
                self.fail("%s was written in the clone" % name)
        if not self.read(self.path(names[0])).startswith(CSV_HEADER + "\n"):
            self.fail("the report: %s" % self.read(self.path(names[0])))

    @case(timeout=600, platforms=linux_only)
    def test_run_watch_twice_on_a_fresh_clone(self):
        # Two first runs at once: one configures and builds while the other
        # waits for it, and both watch.
        clone = self.path("clone")
        shutil.copytree(CONFIG["source_dir"], clone, symlinks=True, ignore=(
            lambda folder, names: [n for n in names if n in (".git", "dist") or
                                   (folder == CONFIG["source_dir"] and
                                    n.startswith("build"))]))
        env = self.environment({"CMAKE_BUILD_PARALLEL_LEVEL": "4"})
        runs = [subprocess.Popen([os.path.join(clone, "run-watch.sh")] + ARGS,
                                 cwd=self.work, env=env, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE) for _ in range(2)]
        for run in runs:
            self.addCleanup(run.kill)
        results = [run.communicate(timeout=550) for run in runs]
        for run, (out, err) in zip(runs, results):
            if run.returncode != 0 or not out.decode().startswith(CSV_HEADER + "\n"):
                self.fail("a first ./run-watch.sh beside another: exit %d\n%s%s"
                          % (run.returncode, out.decode(), err.decode()[-3000:]))

    @case(platforms=linux_only)
    def test_package_says_dist_is_its_own(self):
        # ./package.sh empties dist/ first: its usage says so, and so does
        # the README.
        done = subprocess.run([self.script("package.sh"), "--help"],
                              capture_output=True, timeout=30, check=False)
        usage = done.stdout.decode()
        if done.returncode != 0 or "dist/" not in usage or "emptied first" not in usage:
            self.fail("the usage says that dist/ is emptied:\n" + usage)
        with open(self.script("README.md"), encoding="utf-8") as file:
            readme = file.read()
        if "`dist/` is the script's own: it is emptied first" not in readme:
            self.fail("the README says that dist/ is emptied")

    def path_without(self, hidden):
        """A PATH of links to every program on this one but `hidden`."""
        folder = self.make_folder("path")
        for entry in os.environ.get("PATH", "").split(os.pathsep):
            if not os.path.isdir(entry):
                continue
            for name in os.listdir(entry):
                link = os.path.join(folder, name)
                if name not in hidden and not os.path.lexists(link):
                    os.symlink(os.path.join(entry, name), link)
        return folder

    @case(platforms=linux_only)
    def test_package_without_a_tool(self):
        # Asked for every artefact (--all, or CI=true), ./package.sh stops
        # before building anything when the .NET SDK is missing, and names
        # it; outside a clone it says why the stamp has no commit: no clone,
        # or no git.
        sources = self.path("sources")
        shutil.copytree(CONFIG["source_dir"], sources, symlinks=True, ignore=(
            lambda folder, names: [n for n in names if n in (".git", "dist") or
                                   (folder == CONFIG["source_dir"] and
                                    n.startswith("build"))]))
        no_clone = "not a git clone" if shutil.which("git") else "git is missing"
        cases = [  # hidden programs, arguments, settings, words on stderr
            (("dotnet",), ["--all"], {}, no_clone),
            (("dotnet",), [], {"CI": "true"}, no_clone),
            (("dotnet", "git"), ["--all"], {}, "git is missing"),
        ]
        for hidden, args, settings, stamp in cases:
            with self.subTest(hidden=hidden, args=args, settings=settings):
                env = self.environment(dict(settings, PATH=self.path_without(hidden)))
                done = subprocess.run([os.path.join(sources, "package.sh")] + args,
                                      capture_output=True, timeout=50, check=False,
                                      env=env)
                shutil.rmtree(self.path("path"))
                err = done.stderr.decode()
                if (done.returncode != 1 or "dotnet (the .NET SDK)" not in err
                        or stamp not in err):
                    self.fail("exit %d, expected 1 naming dotnet and saying %r:\n%s%s"
                              % (done.returncode, stamp, done.stdout.decode(), err))
                if os.path.exists(os.path.join(sources, "dist")):
                    self.fail("nothing is built: %s" % os.listdir(sources))

    @case(platforms=linux_only)
    def test_run_watch_names_what_the_build_lacks(self):
        # Where it cannot install (no apt-get), it names the packages in
        # one line and exits 2, before any build.
        env = self.environment({"PATH": self.path_without(("cmake", "ninja", "apt-get"))})
        done = subprocess.run([self.script("run-watch.sh")] + ARGS, cwd=self.work,
                              capture_output=True, timeout=50, check=False, env=env)
        err = done.stderr.decode()
        if (done.returncode != 2 or done.stdout or len(err.splitlines()) != 1
                or "apt-get install cmake ninja-build" not in err):
            self.fail("exit %d, expected 2 and one line naming cmake and ninja-build:\n%s%s"
                      % (done.returncode, done.stdout.decode(), err))
