"""Fails when a test of the build has no TIMEOUT of its own: without one, a
test that hangs holds CI for ctest's default of 10^7 s instead of failing.

    check_test_timeouts.py CTEST BUILD_DIR WORK_DIR

ctest writes its log beside the tests that it lists, even when it only
lists them. So it lists a copy of the build's test files, found through
their subdirs() entries as ctest finds them, and the log of the run that
this check is part of stays whole. The listing is read once, as JSON.
"""
import json
import os
import re
import shutil
import subprocess
import sys

SUBDIRS = re.compile(r'^subdirs\("(.*)"\)$', re.MULTILINE)


def copy_test_files(build_dir, work_dir):
    shutil.rmtree(work_dir, ignore_errors=True)
    pending = ["."]
    while pending:
        folder = pending.pop()
        test_file = os.path.join(build_dir, folder, "CTestTestfile.cmake")
        if not os.path.isfile(test_file):
            continue
        os.makedirs(os.path.join(work_dir, folder), exist_ok=True)
        shutil.copy(test_file, os.path.join(work_dir, folder))
        with open(test_file, encoding="utf-8") as file:
            for subdir in SUBDIRS.findall(file.read()):
                pending.append(os.path.join(folder, subdir))


def untimed_tests(tests):
    untimed = []
    for test in tests:
        timeout = 0
        for prop in test.get("properties", []):
            if prop["name"] == "TIMEOUT":
                timeout = prop["value"]
        if not timeout > 0:
            untimed.append(test["name"])
    return untimed


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    ctest, build_dir, work_dir = sys.argv[1:]
    copy_test_files(build_dir, work_dir)
    listing = subprocess.run([ctest, "--test-dir", work_dir,
                              "--show-only=json-v1"], capture_output=True,
                             check=False)
    if listing.returncode != 0:
        sys.exit("ctest --show-only=json-v1 failed (%d):\n%s"
                 % (listing.returncode, listing.stderr.decode(errors="replace")))
    tests = json.loads(listing.stdout)["tests"]
    if not tests:
        sys.exit("ctest lists no tests in " + build_dir)
    untimed = untimed_tests(tests)
    if untimed:
        sys.exit("%d of %d tests have no TIMEOUT (gpusampler_default_timeouts "
                 "in their folder, or PROPERTIES TIMEOUT at their discovery, "
                 "gives them the default):\n  %s"
                 % (len(untimed), len(tests), "\n  ".join(untimed)))
    print("all %d tests have a TIMEOUT" % len(tests))


main()
