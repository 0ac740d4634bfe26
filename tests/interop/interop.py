# SPDX-License-Identifier: BSD-3-Clause
"""Other programs read what rgba_to_webp writes.

    interop.py decoders TOOL PROFILE   libwebp's tools, Pillow, libvips, ImageMagick
    interop.py browser TOOL PROFILE    headless Chromium, through a page on localhost

TOOL is the built rgba_to_webp, PROFILE a real ICC profile (sRGB). Each
command converts every kind of file the tool writes (lossy and lossless,
with and without alpha, with and without the profile, 1 x 1 and an odd
size), checks it with each reader, prints one line per failed check and a
closing count, and exits 1 when any check failed.
"""

import base64
import http.server
import itertools
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading

MODES = {"lossy": "82.5", "lossless": "100"}
SIZES = [(1, 1), (37, 21)]


def sample(width, height, alpha):
    """A gradient; with `alpha`, an alpha ramp and a fully transparent corner
    whose colour still varies."""
    pixels = bytearray()
    for y in range(height):
        for x in range(width):
            r = x * 255 // max(width - 1, 1)
            g = y * 255 // max(height - 1, 1)
            b = (r * 3 + g * 5 + x * y) % 256
            a = 255
            if alpha:
                a = 0 if (x < width // 3 and y < height // 3) else 64 + x * 191 // max(width - 1, 1)
            pixels += bytes((r, g, b, a))
    return bytes(pixels)


class Case:
    def __init__(self, directory, mode, alpha, with_profile, size):
        self.mode, self.alpha, self.with_profile = mode, alpha, with_profile
        self.width, self.height = size
        self.name = "%s-%s-%s-%dx%d" % (
            mode, "alpha" if alpha else "opaque", "icc" if with_profile else "noicc", *size)
        self.pixels = sample(self.width, self.height, alpha)
        self.path = os.path.join(directory, self.name + ".webp")

    @property
    def lossless(self):
        return self.mode == "lossless"


def make_cases(tool, profile_path, directory):
    """Writes every kind of file with the tool; returns the cases and the
    profile's bytes."""
    with open(profile_path, "rb") as f:
        profile = f.read()
    empty = os.path.join(directory, "empty.icc")
    open(empty, "wb").close()
    cases = []
    for mode, alpha, with_profile, size in itertools.product(MODES, (False, True), (True, False), SIZES):
        case = Case(directory, mode, alpha, with_profile, size)
        raw = os.path.join(directory, case.name + ".rgba")
        with open(raw, "wb") as f:
            f.write(case.pixels)
        run = subprocess.run(
            [tool, str(case.width), str(case.height), MODES[mode], raw,
             profile_path if with_profile else empty, case.path],
            stdin=subprocess.DEVNULL, capture_output=True, check=False)
        if run.returncode != 0 or run.stdout or run.stderr:
            sys.exit("%s: rgba_to_webp exited with %d" % (case.name, run.returncode))
        cases.append(case)
    return cases, profile


class Checks:
    def __init__(self):
        self.passed, self.failed = 0, 0

    def expect(self, ok, what):
        if ok:
            self.passed += 1
        else:
            self.failed += 1
            print("FAIL", what)

    def finish(self):
        print("%d passed, %d failed" % (self.passed, self.failed))
        return 1 if self.failed else 0


def output(command):
    run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, check=False)
    return run.returncode, run.stdout.decode("utf-8", "replace")


def read_pam(path):
    """(width, height, RGBA bytes) of a PAM file as dwebp writes it."""
    with open(path, "rb") as f:
        data = f.read()
    header, _, body = data.partition(b"ENDHDR\n")
    fields = dict(line.split(b" ", 1) for line in header.splitlines()[1:] if b" " in line)
    return int(fields[b"WIDTH"]), int(fields[b"HEIGHT"]), body


def check_libwebp(case, profile, checks, scratch):
    pam = os.path.join(scratch, case.name + ".pam")
    status, _ = output(["dwebp", case.path, "-pam", "-o", pam])
    checks.expect(status == 0, "%s: dwebp decodes" % case.name)
    if status == 0:
        width, height, rgba = read_pam(pam)
        checks.expect((width, height) == (case.width, case.height), "%s: dwebp size" % case.name)
        if case.lossless:
            checks.expect(rgba == case.pixels, "%s: dwebp pixels equal the input" % case.name)

    status, info = output(["webpmux", "-info", case.path])
    checks.expect(status == 0, "%s: webpmux -info reads it" % case.name)
    checks.expect("Canvas size: %d x %d" % (case.width, case.height) in info, "%s: webpmux canvas" % case.name)
    icc = re.search(r"Size of the ICC profile data: (\d+)", info)
    if case.with_profile:
        checks.expect(icc is not None and int(icc.group(1)) == len(profile), "%s: webpmux profile size" % case.name)
    else:
        checks.expect(icc is None and "ICC profile" not in info, "%s: webpmux sees no profile" % case.name)


def check_pillow(case, profile, checks):
    from PIL import Image  # Debian's python3-pil

    with Image.open(case.path) as image:
        image.load()
        checks.expect(image.size == (case.width, case.height), "%s: Pillow size" % case.name)
        checks.expect(image.mode == ("RGBA" if case.alpha else "RGB"), "%s: Pillow mode %s" % (case.name, image.mode))
        checks.expect(image.info.get("icc_profile") == (profile if case.with_profile else None),
                      "%s: Pillow icc_profile" % case.name)
        if case.lossless:
            checks.expect(image.convert("RGBA").tobytes() == case.pixels, "%s: Pillow pixels equal the input" % case.name)


def check_vips(case, profile, checks):
    status, header = output(["vipsheader", "-a", case.path])
    checks.expect(status == 0, "%s: vipsheader reads it" % case.name)
    checks.expect(re.search(r"^width: %d$" % case.width, header, re.M) is not None and
                  re.search(r"^height: %d$" % case.height, header, re.M) is not None, "%s: vips size" % case.name)
    if case.with_profile:
        checks.expect("icc-profile-data: %d bytes" % len(profile) in header, "%s: vips profile size" % case.name)
        status, encoded = output(["vipsheader", "-f", "icc-profile-data", case.path])
        checks.expect(status == 0 and base64.b64decode(encoded) == profile, "%s: vips profile equal" % case.name)
    else:
        checks.expect("icc-profile-data" not in header, "%s: vips sees no profile" % case.name)


def check_imagemagick(case, profile, checks):
    status, verbose = output(["identify", "-verbose", case.path])
    checks.expect(status == 0, "%s: identify reads it" % case.name)
    checks.expect("Geometry: %dx%d+0+0" % (case.width, case.height) in verbose, "%s: identify size" % case.name)
    icc = re.search(r"Profile-icc: (\d+) bytes", verbose)
    if case.with_profile:
        checks.expect(icc is not None and int(icc.group(1)) == len(profile), "%s: identify profile length" % case.name)
    else:
        checks.expect(icc is None, "%s: identify sees no profile" % case.name)


def decoders(tool, profile_path):
    checks = Checks()
    with tempfile.TemporaryDirectory() as scratch:
        cases, profile = make_cases(tool, profile_path, scratch)
        for case in cases:
            check_libwebp(case, profile, checks, scratch)
            check_pillow(case, profile, checks)
            check_vips(case, profile, checks)
            check_imagemagick(case, profile, checks)
    return checks.finish()


PAGE = """<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>rgba_to_webp</title></head><body>
%(images)s
<pre id="result">pending</pre>
<script>
const expected = %(expected)s;
window.onload = () => {
  const results = [];
  for (const img of document.images) {
    const r = {name: img.id, width: img.naturalWidth, height: img.naturalHeight, maxDiff: null};
    if (img.id in expected && img.naturalWidth > 0) {
      const canvas = document.createElement("canvas");
      canvas.width = img.naturalWidth;
      canvas.height = img.naturalHeight;
      const context = canvas.getContext("2d");
      context.drawImage(img, 0, 0);
      const got = context.getImageData(0, 0, canvas.width, canvas.height).data;
      const want = Uint8Array.from(atob(expected[img.id]), c => c.charCodeAt(0));
      let diff = got.length === want.length ? 0 : 256;
      for (let i = 0; i < got.length && i < want.length; ++i) diff = Math.max(diff, Math.abs(got[i] - want[i]));
      r.maxDiff = diff;
    }
    results.push(r);
  }
  document.getElementById("result").textContent = JSON.stringify(results);
};
</script></body></html>
"""


def serve(directory):
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, directory=directory, **kwargs)

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Quiet)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def browser(tool, profile_path):
    chromium = os.environ.get("CHROMIUM") or shutil.which("chromium") or shutil.which("chromium-browser")
    if chromium is None:
        sys.exit("chromium not found on PATH (or set CHROMIUM)")
    checks = Checks()
    with tempfile.TemporaryDirectory() as scratch:
        cases, _ = make_cases(tool, profile_path, scratch)
        # The pixels a lossless, opaque file with an sRGB profile must show.
        expected = {c.name: base64.b64encode(c.pixels).decode() for c in cases
                    if c.lossless and not c.alpha and c.with_profile}
        images = "\n".join('<img id="%s" src="%s">' % (c.name, os.path.basename(c.path)) for c in cases)
        with open(os.path.join(scratch, "index.html"), "w") as f:
            f.write(PAGE % {"images": images, "expected": json.dumps(expected)})

        server = serve(scratch)
        profile_dir = tempfile.mkdtemp(dir=scratch)
        command = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + profile_dir]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            command.append("--no-sandbox")  # Chromium refuses to start as root otherwise
        command += ["--dump-dom", "http://127.0.0.1:%d/index.html" % server.server_address[1]]
        try:
            run = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=120, check=False)
        finally:
            server.shutdown()
        found = re.search(r'<pre id="result">(.*?)</pre>', run.stdout.decode("utf-8", "replace"), re.S)
        if found is None or found.group(1) == "pending":
            print(run.stderr.decode("utf-8", "replace")[-2000:])
            sys.exit("chromium gave no result (exit status %d)" % run.returncode)
        results = {r["name"]: r for r in json.loads(found.group(1))}

        for case in cases:
            r = results.get(case.name, {})
            checks.expect((r.get("width"), r.get("height")) == (case.width, case.height),
                          "%s: Chromium shows it at %dx%d (have %sx%s)" % (
                              case.name, case.width, case.height, r.get("width"), r.get("height")))
            if case.name in expected:
                checks.expect(r.get("maxDiff") is not None and r["maxDiff"] <= 1,
                              "%s: canvas pixels within 1 of the input (have %s)" % (case.name, r.get("maxDiff")))
        checks.expect(len(expected) == len(SIZES), "the page compared %d files' pixels" % len(expected))
    return checks.finish()


def main():
    if len(sys.argv) != 4 or sys.argv[1] not in ("decoders", "browser"):
        sys.exit(__doc__)
    command = decoders if sys.argv[1] == "decoders" else browser
    sys.exit(command(sys.argv[2], sys.argv[3]))


if __name__ == "__main__":
    main()
