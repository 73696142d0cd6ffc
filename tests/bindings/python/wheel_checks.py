"""The Python distribution as users meet it: built, read, installed with pip.

Run by ctest with a Python that has setuptools, wheel, build, venv and
twine (Debian's python3):

  wheel_checks.py build DIST LIBRARY PLATFORM VERSION WORK
      builds the wheel for LIBRARY into DIST with build_wheel.py, checks
      its name, tags, metadata, RECORD and files, that pip takes it for
      PLATFORM only, and that twine check passes.
  wheel_checks.py installed DIST TESTS_DIR WORK
      installs the wheel into a fresh venv with `pip install --no-index`,
      runs the module's tests there with only the simulator on the
      search path, and type-checks a host of the installed module.
  wheel_checks.py readme-install README DIST WORK
      runs the README's pip block (after `<!-- install: pip -->`) as
      written, in a folder whose dist/ holds the wheels: it makes a venv,
      installs into it and imports the module; then polls the simulator
      with what it installed.
  wheel_checks.py manylinux DIST PLATFORM PLANTED...
      reads the PLATFORM wheel's library as auditwheel would for its
      manylinux policy (x86-64 or aarch64), against readelf's reading of
      it, and sees each PLANTED library (NAME=PATH, one breach each, built
      for the same machine) refused.
  wheel_checks.py sdist VERSION TESTS_DIR WORK
      builds the sdist with build_sdist.py, checks what it holds, passes
      twine check, installs it with `pip install --no-index
      --no-build-isolation` into a fresh venv (which builds the library
      with CMake) and runs the module's tests there.

The simulator's folder is GPUSAMPLER_TEST_SIMULATOR_DIR. pip reads no
configuration of the machine's and keeps no cache, so that nothing but the
files built here is found.
"""

import base64
import hashlib
import os
import re
import shutil
import subprocess
import sys
import tarfile
import tempfile
import zipfile

SOURCE_DIR = os.path.abspath(os.path.join(os.path.dirname(__file__),
                                          "..", "..", ".."))
BINDING_DIR = os.path.join(SOURCE_DIR, "bindings", "python")
BUILD_WHEEL = os.path.join(BINDING_DIR, "build_wheel.py")
BUILD_SDIST = os.path.join(BINDING_DIR, "build_sdist.py")
PACKAGE_DIR = os.path.join(BINDING_DIR, "gpusampler")
# The package's modules, each carried as it is in the source tree.
MODULES = ("__init__.py", "_sampler.py", "_errors.py", "_diagnostics.py",
           "_loading.py", "_fork.py", "_driver_status.py")
HOST_PLATFORM = "manylinux_2_17_x86_64"
ARM64_PLATFORM = "manylinux_2_17_aarch64.manylinux2014_aarch64"
LIBRARY_NAMES = {HOST_PLATFORM: "libgpusampler.so.1",
                 ARM64_PLATFORM: "libgpusampler.so.1",
                 "win_amd64": "gpusampler.dll"}
# Each platform's tags, the x86-64 Linux one's with its legacy alias
# (pip < 20.3).
WHEEL_TAGS = {HOST_PLATFORM: [HOST_PLATFORM, "manylinux2014_x86_64"],
              ARM64_PLATFORM: ARM64_PLATFORM.split("."),
              "win_amd64": ["win_amd64"]}
# Platforms that must refuse each wheel: the others' and musl Linux's,
# where a glibc library cannot load.
OTHER_PLATFORMS = {HOST_PLATFORM: ["win_amd64", "musllinux_1_1_x86_64",
                                   "manylinux_2_17_aarch64"],
                   ARM64_PLATFORM: [HOST_PLATFORM, "musllinux_1_1_aarch64",
                                    "win_arm64"],
                   "win_amd64": [HOST_PLATFORM]}
# Each planted library of the manylinux check, and what refuses it.
PLANTED = {"glibc": "newer than GLIBC_2.17",
           "private": "not a numbered GLIBC version",
           "cxx": "the policy allows no",
           "needed": "which the policy does not allow"}
TEST_VARIABLES = ("GPUSAMPLER_TEST_LIBRARY", "GPUSAMPLER_TEST_SIMULATOR_DIR",
                  "GPUSAMPLER_TEST_FAKES_DIR",
                  "GPUSAMPLER_TEST_FAULTY_LIBRARY",
                  "GPUSAMPLER_TEST_FAULTY_WITHOUT_MEMORY")
# What the metadata says of the package, line by line.
METADATA_LINES = (
    "Name: gpusampler", "Requires-Python: >=3.11", "License: MIT",
    "Classifier: License :: OSI Approved :: MIT License",
    "Classifier: Programming Language :: Python :: 3 :: Only",
    "Classifier: Operating System :: POSIX :: Linux",
    "Classifier: Operating System :: Microsoft :: Windows",
    "Classifier: Development Status :: 5 - Production/Stable",
    "Description-Content-Type: text/markdown")


class Failed(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failed(message)


def run(command, **options):
    done = subprocess.run(command, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=120,
                          **options)
    return done.returncode, done.stdout


def must_run(command, **options):
    code, output = run(command, **options)
    check(code == 0, f"{' '.join(command)} exited {code}:\n{output}")
    return output


def pip_environment(extra_path=None):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith(("PIP_", "PYTHON", "GPUSAMPLER_LIBRARY"))}
    env.update(PIP_CONFIG_FILE=os.devnull, PIP_DISABLE_PIP_VERSION_CHECK="1",
               PIP_NO_INPUT="1", PIP_NO_CACHE_DIR="1",
               PYTHONDONTWRITEBYTECODE="1")
    if extra_path:
        env["PATH"] = f"{extra_path}{os.pathsep}{env.get('PATH', '')}"
    return env


def fresh_venv(path, system_packages=False):
    """A new venv; with `system_packages`, it sees Debian's setuptools and
    wheel, which a build without isolation and without an index needs."""
    shutil.rmtree(path, ignore_errors=True)
    options = ["--system-site-packages"] if system_packages else []
    must_run([sys.executable, "-m", "venv", *options, path],
             env=pip_environment())
    return os.path.join(path, "bin")


def the_wheel(dist, platform=HOST_PLATFORM):
    tag = ".".join(WHEEL_TAGS[platform])
    wheels = [name for name in os.listdir(dist)
              if name.endswith(f"-py3-none-{tag}.whl")]
    check(len(wheels) == 1, f"{dist} holds {wheels}, not one {platform} "
                            "wheel")
    return os.path.join(dist, wheels[0])


def record_hash(data):
    digest = hashlib.sha256(data).digest()
    return "sha256=" + base64.urlsafe_b64encode(digest).rstrip(b"=").decode()


def check_contents(wheel, library, platform, version):
    tag = ".".join(WHEEL_TAGS[platform])
    name = f"gpusampler-{version}-py3-none-{tag}.whl"
    check(os.path.basename(wheel) == name,
          f"the wheel is {os.path.basename(wheel)}, not {name}")
    info = f"gpusampler-{version}.dist-info"
    carried = f"gpusampler/{LIBRARY_NAMES[platform]}"
    with zipfile.ZipFile(wheel) as archive:
        files = {entry: archive.read(entry) for entry in archive.namelist()}
    expected = {*(f"gpusampler/{module}" for module in MODULES),
                "gpusampler/_version.py", "gpusampler/py.typed", carried,
                f"{info}/METADATA",
                f"{info}/WHEEL", f"{info}/RECORD", f"{info}/top_level.txt",
                f"{info}/LICENSE"}
    check(set(files) == expected,
          f"the wheel holds {sorted(files)}, not {sorted(expected)}")

    wheel_file = files[f"{info}/WHEEL"].decode().splitlines()
    check("Root-Is-Purelib: false" in wheel_file,
          "WHEEL does not say that the wheel is for one platform")
    # A wheel of two names (aarch64's) has a tag for each.
    tags = [line for line in wheel_file if line.startswith("Tag: ")]
    check(tags == [f"Tag: py3-none-{each}" for each in WHEEL_TAGS[platform]],
          f"WHEEL tags are {tags}")
    check_metadata(files[f"{info}/METADATA"].decode(), version,
                   f"{wheel}'s METADATA")
    with open(os.path.join(SOURCE_DIR, "LICENSE"), "rb") as licence:
        check(files[f"{info}/LICENSE"] == licence.read(),
              "the dist-info's LICENSE is not the project's")
    check(f'__version__ = "{version}"'.encode()
          in files["gpusampler/_version.py"],
          f"gpusampler/_version.py does not say {version}")

    record = {}
    for line in files[f"{info}/RECORD"].decode().splitlines():
        path, digest, size = line.rsplit(",", 2)
        record[path] = (digest, size)
    check(set(record) == set(files),
          f"RECORD lists {sorted(record)}, the wheel holds {sorted(files)}")
    check(record.pop(f"{info}/RECORD") == ("", ""),
          "RECORD gives a hash for itself")
    for path, (digest, size) in record.items():
        data = files[path]
        check((digest, size) == (record_hash(data), str(len(data))),
              f"RECORD's hash or size of {path} is wrong")

    with open(library, "rb") as built:
        check(files[carried] == built.read(),
              f"{carried} is not the library {library}")
    for module in MODULES:
        with open(os.path.join(PACKAGE_DIR, module), "rb") as source:
            check(files[f"gpusampler/{module}"] == source.read(),
                  f"gpusampler/{module} is not the source tree's")


def check_metadata(text, version, where):
    """The metadata's fields, and the package's README as its body."""
    head, _, body = text.partition("\n\n")
    for line in METADATA_LINES + (f"Version: {version}",):
        check(line in head.splitlines(), f"{where} lacks '{line}'")
    check("Keywords: " in head, f"{where} has no keywords")
    with open(os.path.join(BINDING_DIR, "README.md"),
              encoding="utf-8") as readme:
        check(body.strip() == readme.read().strip(),
              f"{where}'s description is not the package's README.md")


def twine_check(*files):
    """twine checks the metadata and README as the index would."""
    output = must_run([sys.executable, "-m", "twine", "check", "--strict",
                       *files], env=dict(pip_environment(), NO_COLOR="1"))
    print(output)


def check_pip_takes_it_for(wheel, platform, library, work):
    """pip installs the wheel for its platform and for no other."""
    pip = os.path.join(fresh_venv(os.path.join(work, "venv")), "pip")
    options = ["install", "--no-index", "--no-deps", "--only-binary=:all:"]
    env = pip_environment()
    # pip takes it by each of its names.
    for tag in WHEEL_TAGS[platform]:
        target = os.path.join(work, "target-" + tag)
        must_run([pip] + options + ["--platform", tag, "--target", target,
                                    wheel], env=env)
        with open(library, "rb") as built, open(
                os.path.join(target, "gpusampler", LIBRARY_NAMES[platform]),
                "rb") as installed:
            check(installed.read() == built.read(),
                  f"pip did not install for {tag} the library the wheel "
                  "carries")
    for other in OTHER_PLATFORMS[platform]:
        code, output = run([pip] + options + [
            "--platform", other, "--target", os.path.join(work, other),
            wheel], env=env)
        check(code != 0 and "is not a supported wheel on this platform" in
              output, f"pip took the {platform} wheel for {other}:\n"
                      f"{output}")


def build(dist, library, platform, version, work):
    shutil.rmtree(dist, ignore_errors=True)
    shutil.rmtree(work, ignore_errors=True)
    output = must_run([sys.executable, BUILD_WHEEL, "--platform", platform,
                       dist, library])
    wheel = output.strip().splitlines()[-1]
    check(wheel == the_wheel(dist, platform),
          f"build_wheel.py printed {wheel}")
    check_contents(wheel, library, platform, version)
    check_pip_takes_it_for(wheel, platform, library, work)
    twine_check(wheel)
    print(f"{os.path.basename(wheel)}: {os.path.getsize(wheel)} bytes")


# A host of the installed module, as a type checker reads it.
TYPED_HOST = """\
import gpusampler

with gpusampler.Sampler() as sampler:
    gpu, decoder = sampler.metrics(0)
    peak: int = max(gpu + decoder, default=0)
    memory: float = sampler.memory_percent(0)
"""
MISTYPED_HOST = """\
import gpusampler

with gpusampler.Sampler() as sampler:
    sampler.metrics("0")
"""


def check_typed_host(bin_dir, work):
    """mypy uses the installed module's own annotations (py.typed)."""
    results = {}
    for name, text in (("typed", TYPED_HOST), ("mistyped", MISTYPED_HOST)):
        host = os.path.join(work, f"{name}_host.py")
        with open(host, "w", encoding="utf-8") as file:
            file.write(text)
        results[name] = run(
            [sys.executable, "-m", "mypy", "--strict", "--no-incremental",
             "--python-executable", os.path.join(bin_dir, "python"), host],
            cwd=work, env=pip_environment())
    check(results["typed"][0] == 0,
          f"mypy rejects a sound host:\n{results['typed'][1]}")
    check(results["mistyped"][0] == 1 and 'Argument 1 to "metrics" of '
          '"Sampler" has incompatible type "str"' in results["mistyped"][1],
          f"mypy does not see the module's types:\n{results['mistyped'][1]}")


def run_module_tests(bin_dir, tests_dir, version, work):
    """The module's tests, on the package installed in the venv."""
    env = pip_environment()
    env.update(GPUSAMPLER_TEST_WHEEL="1", GPUSAMPLER_TEST_VERSION=version,
               LD_LIBRARY_PATH=os.environ["GPUSAMPLER_TEST_SIMULATOR_DIR"])
    for key in TEST_VARIABLES:
        env[key] = os.environ[key]
    # From a folder of its own: only the venv's gpusampler can be imported.
    code, output = run([os.path.join(bin_dir, "python"), "-m", "unittest",
                        "discover", "-v", "-s", tests_dir], cwd=work, env=env)
    print(output)
    check(code == 0, "the module's tests failed in the venv")


def installed(dist, tests_dir, work):
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    bin_dir = fresh_venv(os.path.join(work, "venv"))
    wheel = the_wheel(dist)
    must_run([os.path.join(bin_dir, "pip"), "install", "--no-index", wheel],
             env=pip_environment())
    version = os.path.basename(wheel).split("-")[1]
    run_module_tests(bin_dir, tests_dir, version, work)
    check_typed_host(bin_dir, work)


def readelf_reading(library):
    """NEEDED and the needed symbol versions, as binutils reads them."""
    dynamic = must_run(["readelf", "--wide", "--dynamic", library])
    needed = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]",
                        dynamic)
    versions = must_run(["readelf", "--wide", "--version-info", library])
    needs, library_name = [], None
    for line in versions.splitlines():
        file = re.search(r"File: (\S+)", line)
        if file:
            library_name = file.group(1)
        name = re.search(r"Name: (\S+)\s+Flags", line)
        if name and library_name:
            needs.append((library_name, name.group(1)))
    return needed, needs


def manylinux(dist, platform, *planted):
    sys.path.insert(0, BINDING_DIR)
    import manylinux as policy
    wheel = the_wheel(dist, platform)
    with zipfile.ZipFile(wheel) as archive, tempfile.TemporaryDirectory() \
            as folder:
        library = archive.extract(f"gpusampler/{LIBRARY_NAMES[platform]}",
                                  folder)
        reading = policy.Reading(library)
        needed, needs = readelf_reading(library)
        check(reading.needed == needed,
              f"NEEDED read as {reading.needed}, readelf: {needed}")
        check(sorted(reading.versions) == sorted(needs),
              f"versions read as {reading.versions}, readelf: {needs}")
        breaches = policy.breaches(library)
        check(breaches == [], f"the wheel's library breaks "
                              f"{platform}: {breaches}")
    newest = max((version for _, version in reading.versions
                  if version.startswith("GLIBC_")),
                 key=lambda v: tuple(map(int, v[6:].split("."))))
    print(f"{os.path.basename(wheel)}: NEEDED {', '.join(needed)}; newest "
          f"symbol version {newest}; no GLIBCXX or CXXABI")
    for entry in planted:
        name, path = entry.split("=", 1)
        found = policy.breaches(path)
        check(found and all(PLANTED[name] in breach for breach in found),
              f"the planted {name} library gave {found}")
        print(f"planted {name}: refused, {'; '.join(found)}")


def sdist(version, tests_dir, work):
    shutil.rmtree(work, ignore_errors=True)
    dist = os.path.join(work, "dist")
    output = must_run([sys.executable, BUILD_SDIST, "--version", version,
                       dist])
    archive_path = output.strip().splitlines()[-1]
    top = f"gpusampler-{version}"
    check(archive_path == os.path.join(dist, f"{top}.tar.gz"),
          f"build_sdist.py printed {archive_path}")
    with tarfile.open(archive_path) as archive:
        names = set(archive.getnames())
        for name in ("LICENSE", "README.md", "pyproject.toml", "setup.py",
                     "version-stamp",
                     *(f"gpusampler/{module}" for module in MODULES),
                     "gpusampler/_version.py", "gpusampler/py.typed",
                     "native/CMakeLists.txt", "native/include/gpusampler.h",
                     "native/src/CMakeLists.txt", "native/src/sampler.cpp"):
            check(f"{top}/{name}" in names, f"the sdist lacks {name}")
        check_metadata(archive.extractfile(f"{top}/PKG-INFO").read()
                       .decode(), version, "the sdist's PKG-INFO")
    twine_check(archive_path)
    # Built and installed where no source tree is near, in a venv that
    # sees only Debian's setuptools and wheel besides its own pip.
    bin_dir = fresh_venv(os.path.join(work, "venv"), system_packages=True)
    output = must_run([os.path.join(bin_dir, "pip"), "install", "--no-index",
                       "--no-build-isolation", archive_path],
                      cwd=work, env=pip_environment())
    check(f"Successfully installed gpusampler-{version}" in output,
          f"pip did not install gpusampler {version}:\n{output}")
    print(output.strip().splitlines()[-1])
    run_module_tests(bin_dir, tests_dir, version, work)


def readme_pip_block(readme):
    """The sh block under `<!-- install: pip -->`: it makes a venv (Debian
    12's pip installs nowhere else), installs into it from dist/python/
    and imports the module."""
    with open(readme, encoding="utf-8") as file:
        text = file.read()
    found = re.search(r"^<!-- install: pip -->\n```sh\n(.*?)^```\n", text,
                      re.MULTILINE | re.DOTALL)
    check(found, f"{readme} has no pip install block (<!-- install: pip -->)")
    block = found.group(1)
    check(re.search(r"^python3 -m venv \S+$", block, re.MULTILINE) and
          re.search(r"^\S*pip install --no-index --find-links dist/python "
                    r"gpusampler$", block, re.MULTILINE) and
          "import gpusampler" in block,
          "the pip block makes no venv, installs nothing from dist/python/ "
          f"into it or imports nothing:\n{block}")
    return block


POLL = """\
import gpusampler
with gpusampler.Sampler() as sampler:
    gpu, _ = sampler.metrics(0)
    print(len(gpu), sampler.memory_percent(0), sampler.library_path)
"""


def readme_install(readme, dist, work):
    block = readme_pip_block(readme)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    # Where package.sh puts the Python artefacts.
    shutil.copytree(dist, os.path.join(work, "dist", "python"))
    # As written, in a shell without a venv: the block makes its own.
    env = pip_environment()
    output = must_run(["sh", "-e", "-c", block], cwd=work, env=env)
    print(output)
    venvs = [name for name in os.listdir(work)
             if os.path.exists(os.path.join(work, name, "pyvenv.cfg"))]
    check(len(venvs) == 1, f"the pip block made the venvs {venvs}, not one")
    bin_dir = os.path.join(work, venvs[0], "bin")
    check(re.fullmatch(r"\d+\.\d+\.\d+\S*", output.strip().splitlines()[-1]),
          "the pip block's import printed no version")
    env["LD_LIBRARY_PATH"] = os.environ["GPUSAMPLER_TEST_SIMULATOR_DIR"]
    output = must_run([os.path.join(bin_dir, "python"), "-c", POLL],
                      cwd=work, env=env)
    count, memory, library = output.split()
    check(int(count) > 0 and 0 < float(memory) <= 100,
          f"the installed module polled {output}")
    check(library.startswith(os.path.dirname(bin_dir)),
          f"the installed module loaded {library}, not its own")
    print(f"{block.strip()!r} installed a module that polls: {output}")


def main():
    command, arguments = sys.argv[1], sys.argv[2:]
    try:
        {"build": build, "installed": installed,
         "readme-install": readme_install, "manylinux": manylinux,
         "sdist": sdist}[command](*arguments)
    except Failed as failure:
        sys.exit(f"FAILED: {failure}")


if __name__ == "__main__":
    main()
