"""What the Prometheus tests of gpusampler-watch share: running the tool as
a user does, reading an exposition, and the tools Prometheus ships.

The build's paths come from the watch tests' configuration
(watch_fixture.CONFIG): the tool, what runs it (wine's launcher), the
sources for the docs, and Prometheus' own programs.
"""
import os
import re
import shutil
import subprocess
import unittest

from watch_fixture import CONFIG

WATCH = CONFIG.get("watch", "")
LAUNCHER = (CONFIG.get("emulator") or [""])[0]
SOURCE_DIR = CONFIG.get("source_dir", "")
UNDER_WINE = bool(LAUNCHER)
IN_CI = os.environ.get("CI", "") == "true"


def tool(name):
    """The path of one of Prometheus' programs, or a skip (a failure in CI,
    which never skips)."""
    path = CONFIG.get(name.replace("-", "_")) or shutil.which(name) or ""
    if not path:
        if IN_CI:
            raise AssertionError(name + " is needed (apt-get install prometheus)")
        raise unittest.SkipTest(name + " not found (apt-get install prometheus)")
    return path


def command(*args):
    """The tool's command line: under wine through its launcher."""
    return ([LAUNCHER] if LAUNCHER else []) + [WATCH] + list(args)


def simulator_env(**settings):
    """The environment with the simulator's settings and none of the
    caller's own, CUDA's numbering included."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith("GPUSAMPLER_SIM_")
           and k not in ("CUDA_DEVICE_ORDER", "CUDA_VISIBLE_DEVICES")}
    env.pop("LD_LIBRARY_PATH", None)
    for name, value in settings.items():
        env["GPUSAMPLER_SIM_" + name] = str(value)
    return env


def run(*args, timeout=60, **settings):
    """Runs the tool to its end: (exit code, stdout, stderr)."""
    done = subprocess.run(command(*args), env=simulator_env(**settings),
                          stdin=subprocess.DEVNULL, capture_output=True,
                          timeout=timeout)
    return (done.returncode, done.stdout.decode().replace("\r\n", "\n"),
            done.stderr.decode().replace("\r\n", "\n"))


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
    with open(os.path.join(SOURCE_DIR, "docs", "monitor.md"),
              encoding="utf-8") as doc:
        text = doc.read()
    families = {}
    row = re.compile(r"^\| `(gpusampler_[a-z_]+)` \| (\w+) \| ([^|]*) \| (.*) \|$")
    for line in text.splitlines():
        match = row.match(line)
        if match:
            labels = tuple(sorted(re.findall(r"`(\w+)`", match.group(3))))
            families[match.group(1)] = (match.group(2), labels, match.group(4))
    return families
