"""Lists the watch tests for CMake, and runs one of them for ctest.

    watch_cases.py list PLATFORM [emulated]
                                   one line per test of that leg:
                                   NAME|MODULE.CLASS.METHOD|TIMEOUT;
                                   `emulated`: a Linux leg whose tool runs
                                   under an emulator (arm64 under qemu)
    watch_cases.py run MODULE.CLASS.METHOD
        runs that test (GPUSAMPLER_WATCH_CONFIG names the build's paths);
        prints SKIPPED: and the reason when it is skipped.

The tests are the test_*.py files beside this one; a method's @case gives
its TIMEOUT and legs (without one: 60 s, every leg).
"""
import glob
import importlib
import inspect
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
# The TIMEOUT of a test without @case: it runs in every leg.
DEFAULT_TIMEOUT = 60


def modules():
    for path in sorted(glob.glob(os.path.join(HERE, "test_*.py"))):
        yield os.path.splitext(os.path.basename(path))[0]


def list_cases(platform, emulated=False):
    # Listing reads no configuration: the build writes it later.
    os.environ["GPUSAMPLER_WATCH_LISTING"] = platform
    names = set()
    for module_name in modules():
        module = importlib.import_module(module_name)
        for class_name, cls in inspect.getmembers(module, inspect.isclass):
            if not issubclass(cls, unittest.TestCase) or cls.__module__ != module_name:
                continue
            for method_name, method in inspect.getmembers(cls, inspect.isfunction):
                if not method_name.startswith("test_"):
                    continue
                timeout = getattr(method, "watch_timeout", DEFAULT_TIMEOUT)
                if platform not in getattr(method, "watch_platforms", (platform,)):
                    continue
                if emulated and not getattr(method, "watch_emulated", True):
                    continue
                name = "%s.%s" % (module_name[len("test_"):], method_name[len("test_"):])
                if name in names:
                    sys.exit("two tests are named %s" % name)
                names.add(name)
                print("%s|%s.%s.%s|%d" % (name, module_name, class_name,
                                          method_name, timeout))


def run_case(test):
    suite = unittest.defaultTestLoader.loadTestsFromName(test)
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    for _, reason in result.skipped:
        print("SKIPPED: %s" % reason)
    sys.exit(0 if result.wasSuccessful() and result.testsRun == 1 else 1)


def main():
    sys.path.insert(0, HERE)
    sys.dont_write_bytecode = True
    if len(sys.argv) == 3 and sys.argv[1] == "list":
        list_cases(sys.argv[2])
    elif sys.argv[1:2] == ["list"] and sys.argv[3:] == ["emulated"]:
        list_cases(sys.argv[2], emulated=True)
    elif len(sys.argv) == 3 and sys.argv[1] == "run":
        run_case(sys.argv[2])
    else:
        sys.exit(__doc__)


main()
