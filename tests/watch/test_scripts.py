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

    @case(timeout=120, platforms=linux_only, emulated=False)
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

    @case(timeout=600, platforms=linux_only, emulated=False)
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

    @case(platforms=linux_only, emulated=False)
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

# What tests/nvidia/fetch-nvidia.sh finds whole: its stamp and the files the
# tests load, here stand-ins of a few bytes each.
NVIDIA_FILES = {
    ".complete": "libcuda1_535.309.01-0+deb12u1_amd64.deb\n",
    "usr/lib/x86_64-linux-gnu/nvidia/current/libnvidia-ml.so.535.309.01": "ml",
    "usr/lib/x86_64-linux-gnu/nvidia/current/libcuda.so.535.309.01": "cuda",
    "usr/include/nvml.h": "/* nvml */\n",
    "usr/include/cuda.h": "/* cuda */\n",
    "usr/lib/python3/dist-packages/pynvml.py": "# pynvml\n",
}
NVIDIA_LINKS = {
    "usr/lib/x86_64-linux-gnu/nvidia/current/libnvidia-ml.so.1":
        "libnvidia-ml.so.535.309.01",
    "usr/lib/x86_64-linux-gnu/nvidia/current/libcuda.so.1":
        "libcuda.so.535.309.01",
}
ANOTHER_USER = 65534  # nobody


class NvidiaCache(WatchTest):
    """fetch-nvidia.sh --print on a cache the test makes: it never fetches,
    and prints the folder only when this user (or root) alone can change it
    and its files are those recorded."""

    def fetch(self):
        done = subprocess.run(
            [os.path.join(CONFIG["source_dir"], "tests", "nvidia",
                          "fetch-nvidia.sh"), "--print"],
            capture_output=True, timeout=60, check=False,
            env=self.environment({"GPUSAMPLER_NVIDIA_CACHE": self.cache,
                                  "GPUSAMPLER_NVIDIA_VERSION": ""}))
        return done.returncode, done.stdout.decode(), done.stderr.decode()

    def make_cache(self):
        self.cache = self.make_folder("cache")
        self.folder = os.path.join(self.cache, "nvidia-535.309.01")
        for name, text in NVIDIA_FILES.items():
            path = os.path.join(self.folder, name)
            os.makedirs(os.path.dirname(path), mode=0o755, exist_ok=True)
            with open(path, "w", encoding="utf-8") as file:
                file.write(text)
        for name, target in NVIDIA_LINKS.items():
            os.symlink(target, os.path.join(self.folder, name))
        subprocess.run(["chmod", "-R", "go-w", self.work], check=True)

    def expect_trusted(self):
        rc, out, err = self.fetch()
        if rc != 0 or out != self.folder + "\n":
            self.fail("the cache was refused (%d): %s%s" % (rc, out, err))

    def expect_refused(self, why):
        rc, out, err = self.fetch()
        if rc != 1 or out != "" or why not in err:
            self.fail("the cache was not refused for %r (%d): %s%s"
                      % (why, rc, out, err))

    def inside(self, name):
        return os.path.join(self.folder, name)

    @case(platforms=linux_only, emulated=False)
    def test_refuses_what_another_user_can_change(self):
        pynvml = "usr/lib/python3/dist-packages/pynvml.py"

        def chown(path):
            os.chown(path, ANOTHER_USER, ANOTHER_USER, follow_symlinks=False)
        cases = {
            # As the probe planted it: the whole folder another user's.
            "folder_of_another_user": (
                lambda: subprocess.run(["chown", "-R", "%d:%d" % (
                    ANOTHER_USER, ANOTHER_USER), self.folder], check=True),
                "owned by user %d" % ANOTHER_USER),
            "file_of_another_user": (lambda: chown(self.inside(pynvml)),
                                     "owned by user %d" % ANOTHER_USER),
            "link_of_another_user": (
                lambda: chown(self.inside(list(NVIDIA_LINKS)[0])),
                "owned by user %d" % ANOTHER_USER),
            "cache_root_of_another_user": (lambda: chown(self.cache),
                                           "owned by user %d" % ANOTHER_USER),
            "folder_others_can_write": (
                lambda: os.chmod(self.folder, 0o757), "other users can write"),
            "file_its_group_can_write": (
                lambda: os.chmod(self.inside(pynvml), 0o664),
                "other users can write"),
            "cache_root_others_can_write": (
                lambda: os.chmod(self.cache, 0o777), "other users can write"),
        }
        for name, (change, why) in cases.items():
            with self.subTest(name):
                if "another_user" in name and os.geteuid() != 0:
                    continue  # only root gives a file away
                self.make_cache()
                self.expect_trusted()
                change()
                self.expect_refused(why)
                subprocess.run(["rm", "-rf", self.cache], check=True)

    @case(platforms=linux_only, emulated=False)
    def test_refuses_files_that_differ_from_their_hashes(self):
        driver = "usr/lib/x86_64-linux-gnu/nvidia/current/"

        def write(name, text):
            with open(self.inside(name), "w", encoding="utf-8") as file:
                file.write(text)

        def relink(name, target):
            os.remove(self.inside(name))
            os.symlink(target, self.inside(name))
        cases = {
            "a_file_changed": (
                lambda: write("usr/lib/python3/dist-packages/pynvml.py", "#"),
                "pynvml.py"),
            "a_file_added": (lambda: write(driver + "libnvidia-tls.so.1", ""),
                             "libnvidia-tls.so.1"),
            "a_file_removed": (lambda: os.remove(self.inside(".complete")),
                               None),
            "a_link_moved": (lambda: relink(driver + "libcuda.so.1",
                                            "/bin/true"), "libcuda.so.1"),
            "bytecode_beside_pynvml": (
                lambda: os.makedirs(self.inside(
                    "usr/lib/python3/dist-packages/__pycache__")) or write(
                        "usr/lib/python3/dist-packages/__pycache__/"
                        "pynvml.cpython-311.pyc", "x"),
                "pynvml.cpython-311.pyc"),
        }
        for name, (change, named) in cases.items():
            with self.subTest(name):
                self.make_cache()
                # A folder unpacked before hashes were kept gets its list
                # the first time; it is held to it from then on.
                self.expect_trusted()
                self.assertTrue(os.path.isfile(self.inside(".sha256")))
                self.expect_trusted()
                change()
                rc, out, err = self.fetch()
                if named is None:  # no longer whole: not printed
                    self.assertEqual((rc, out), (1, ""), err)
                else:
                    self.expect_refused("differ from the hashes")
                    self.assertIn(named, err)
                subprocess.run(["rm", "-rf", self.cache], check=True)
