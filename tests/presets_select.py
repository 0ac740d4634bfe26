#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""presets_select.py SOURCE_DIR BUILD_DIR

Every test preset of CMakePresets.json selects at least one of the tests
this build defines, and every alternative of its exclude filters (a label,
or one `|`-branch of a name expression) leaves out at least one: a filter
gone stale, through a renamed test or label, fails here instead of
silently running everything or nothing. The label that build/ alone runs
(LONG) is left out by the presets LEAVING_OUT_LONG.

The presets are also the home of the build directories: every one that
debian/rules, the scripts, the benchmark scripts and the documents name is
a configure preset's binaryDir (or scripts/package's output directory).
"""
import glob
import json
import os
import re
import subprocess
import sys

# The label of the tests that build/ runs for the other builds, and the
# test presets that leave it out.
LONG = "long"
LEAVING_OUT_LONG = ["package", "dpkg"]

# A build directory of the source tree named in a file: build/ or build-NAME/.
BUILD_DIRECTORY = re.compile(r"(?<![\w./${}-])(build(?:-[a-z0-9]+)*)/")


def build_directory_failures(source_dir, configure_presets):
    """The build directories named outside CMakePresets.json that are no
    configure preset's binaryDir."""
    homes = {
        preset["binaryDir"].replace("${sourceDir}/", "")
        for preset in configure_presets
        if "binaryDir" in preset
    }
    failures = []
    with open(os.path.join(source_dir, "debian/rules"), encoding="utf-8") as f:
        rules = f.read()
    package = next(p for p in configure_presets if p["name"] == "package")["binaryDir"]
    named = re.findall(r"--builddirectory=(\S+)", rules)
    if named != [package.replace("${sourceDir}/", "")]:
        failures.append("debian/rules builds in %s, the package preset in %s" % (named, package))
    # And the one scripts/package writes the packages to, which it names.
    with open(os.path.join(source_dir, "scripts/package"), encoding="utf-8") as f:
        homes.update(re.findall(r"^out=\$PWD/(build[\w-]*)/", f.read(), re.M))
    patterns = ["debian/rules", "scripts/*", "scripts/lib/*", "bench/*.sh", "README.md", "tests/README.md", "docs/*.md"]
    for pattern in patterns:
        for path in sorted(glob.glob(os.path.join(source_dir, pattern))):
            relative = os.path.relpath(path, source_dir)
            if not os.path.isfile(path):
                continue
            with open(path, encoding="utf-8") as f:
                for number, line in enumerate(f, 1):
                    for directory in BUILD_DIRECTORY.findall(line):
                        if directory not in homes:
                            failures.append("%s:%d: %s/ is no configure preset's binaryDir" % (relative, number, directory))
    return failures


def branches(expression):
    return [branch for branch in expression.split("|") if branch]


def main(source_dir, build_dir):
    with open(source_dir + "/CMakePresets.json", encoding="utf-8") as f:
        all_presets = json.load(f)
    presets = all_presets["testPresets"]
    listing = subprocess.run(
        ["ctest", "--show-only=json-v1"], cwd=build_dir, check=True, capture_output=True, text=True
    ).stdout
    tests = []
    for test in json.loads(listing)["tests"]:
        labels = []
        for prop in test.get("properties", []):
            if prop["name"] == "LABELS":
                labels = prop["value"]
        tests.append((test["name"], labels))
    failures = build_directory_failures(source_dir, all_presets["configurePresets"])
    by_name = {preset["name"]: preset for preset in presets}

    for name in LEAVING_OUT_LONG:
        if LONG not in branches(by_name[name].get("filter", {}).get("exclude", {}).get("label", "")):
            failures.append("%s: does not leave out the label %r, which build/ runs for it" % (name, LONG))
    for preset in presets:
        name = preset["name"]
        exclude = preset.get("filter", {}).get("exclude", {})
        label_expression = exclude.get("label", "")
        name_expression = exclude.get("name", "")
        for branch in branches(label_expression):
            if not any(re.search(branch, label) for _, labels in tests for label in labels):
                failures.append("%s: the excluded label %r is no test's" % (name, branch))
        for branch in branches(name_expression):
            if not any(re.search(branch, test) for test, _ in tests):
                failures.append("%s: the excluded name %r matches no test" % (name, branch))
        selected = [
            test
            for test, labels in tests
            if not (label_expression and any(re.search(label_expression, label) for label in labels))
            and not (name_expression and re.search(name_expression, test))
        ]
        if not selected:
            failures.append("%s: selects no test" % name)
        else:
            print("%s: %d of %d tests" % (name, len(selected), len(tests)))
    for failure in failures:
        print("FAIL:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
