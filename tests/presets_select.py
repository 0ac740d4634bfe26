#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""presets_select.py SOURCE_DIR BUILD_DIR

Every test preset of CMakePresets.json selects at least one of the tests
this build defines, and every alternative of its exclude filters (a label,
or one `|`-branch of a name expression) leaves out at least one: a filter
gone stale, through a renamed test or label, fails here instead of
silently running everything or nothing.
"""
import json
import re
import subprocess
import sys


def branches(expression):
    return [branch for branch in expression.split("|") if branch]


def main(source_dir, build_dir):
    with open(source_dir + "/CMakePresets.json", encoding="utf-8") as f:
        presets = json.load(f)["testPresets"]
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
    failures = []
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
