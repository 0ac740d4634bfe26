#!/usr/bin/python3
# SPDX-License-Identifier: BSD-3-Clause
"""copyright_test.py DEBIAN_COPYRIGHT LICENSE LIBWEBP_COPYRIGHT

debian/copyright, which the package and a plain install ship, is valid
machine-readable DEP-5 (python-debian's strict parser, and no paragraph
that is neither a Files nor a License one), carries this project's notice
and licence as LICENSE states them, and libwebp's paragraph as the
copyright file of the libwebp-dev it was built with states it: its
notice, its BSD-3-Clause text and its comment (the authors and the patent
grant), once.
"""
import sys

from debian.copyright import Copyright


def field_text(text):
    """A plain text as python-debian gives a field's continuation lines."""
    return "\n".join(line if line.strip() else "" for line in text.strip().split("\n"))


def main(ours_path, license_path, webp_path):
    failures = []
    with open(ours_path, encoding="utf-8") as f:
        text = f.read()
    try:
        ours = Copyright(text.splitlines(keepends=True), strict=True)
    except ValueError as error:  # python-debian's MachineReadableFormatError
        return ["not valid DEP-5: %s" % error]
    paragraphs = text.strip().split("\n\n")
    for paragraph in paragraphs[1:]:
        if not paragraph.startswith(("Files:", "License:")):
            failures.append("a paragraph that is neither Files nor License: " + paragraph.split("\n")[0])
    files = {p.files: p for p in ours.all_files_paragraphs()}
    if set(files) != {("*",), ("libwebp/*",)}:
        failures.append("Files paragraphs: %s, want * and libwebp/*" % sorted(files))
        return failures

    with open(license_path, encoding="utf-8") as f:
        license_text = f.read()
    own = files[("*",)]
    conditions = license_text[license_text.index("Redistribution and use"):]
    if own.license.synopsis != "BSD-3-Clause" or field_text(own.license.text) != field_text(conditions):
        failures.append("this project's licence is not LICENSE's")
    notice = [line for line in license_text.split("\n") if line.startswith("Copyright (c) ")][0]
    if own.copyright.strip() != notice[len("Copyright (c) "):]:
        failures.append("this project's notice is %r, LICENSE says %r" % (own.copyright, notice))

    with open(webp_path, encoding="utf-8") as f:
        webp = Copyright(f.read().splitlines(keepends=True), strict=False)
    webp_main = [p for p in webp.all_files_paragraphs() if p.files == ("*",)][0]
    webp_license = webp_main.license.text or [
        p.license for p in webp.all_license_paragraphs() if p.license.synopsis == webp_main.license.synopsis
    ][0].text
    embedded = files[("libwebp/*",)]
    if embedded.copyright != webp_main.copyright:
        failures.append("libwebp's notice %r, its copyright file says %r" % (embedded.copyright, webp_main.copyright))
    if embedded.license.synopsis != webp_main.license.synopsis or field_text(embedded.license.text) != field_text(
        webp_license
    ):
        failures.append("libwebp's licence is not the text of its copyright file")
    if embedded.comment != webp_main.comment or "Additional IP Rights Grant (Patents)" not in (embedded.comment or ""):
        failures.append("libwebp's comment (authors, patent grant) is not its copyright file's")
    if text.count("Additional IP Rights Grant (Patents)") != 1:
        failures.append("libwebp's patent grant is not there exactly once")
    return failures


if __name__ == "__main__":
    problems = main(*sys.argv[1:4])
    for problem in problems:
        print("FAIL:", problem)
    if not problems:
        print("debian/copyright: valid DEP-5, this project's licence and libwebp's notices as its copyright file has them")
    sys.exit(1 if problems else 0)
