# SPDX-License-Identifier: BSD-3-Clause
"""pillow_convert.py WIDTH HEIGHT QUALITY PIXELS PROFILE OUTPUT

Pillow doing the tool's job: raw RGBA and an ICC profile in, WebP out, with
the colour under transparency kept (exact) and method 4, lossless at 100."""

import sys

from PIL import Image

width, height, quality = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
with open(sys.argv[4], "rb") as f:
    image = Image.frombytes("RGBA", (width, height), f.read())
with open(sys.argv[5], "rb") as f:
    profile = f.read()
image.save(sys.argv[6], "WEBP", quality=quality, lossless=quality == 100, method=4, exact=True,
           icc_profile=profile)
