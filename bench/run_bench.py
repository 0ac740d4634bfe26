# SPDX-License-Identifier: BSD-3-Clause
"""run_bench.py --build DIR [--profile ICC] --out DIR [--smoke]

Measures rgba_to_webp against the encoder alone (the floor) and against the
tools a user would pick instead, on generated photo-like images, and writes
results.md, results.json and time-per-megapixel.png to --out. The ICC
profile is the build's RGBA_TO_WEBP_TEST_PROFILE unless --profile names
one. Called by scripts/bench, which installs and builds what this needs.

Timing drifts on shared machines, so every measurement is taken in rounds
that interleave the contenders (floor, tool, peers, then again), and the
figures are medians over all rounds.
"""

import argparse
import concurrent.futures
import json
import os
import platform
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

LOSSY_Q = "82.5"
BATCH_SIZE = 256
CALLGRIND_SIZE, CALLGRIND_SIZE_SMOKE = 1024, 64


def run(command, **kwargs):
    return subprocess.run(command, check=True, stdin=subprocess.DEVNULL, **kwargs)


def make_inputs(build, work, size):
    raw = os.path.join(work, "in%d.rgba" % size)
    run([os.path.join(build, "make_sample"), str(size), str(size), raw])
    pam = os.path.join(work, "in%d.pam" % size)
    with open(raw, "rb") as src, open(pam, "wb") as dst:
        dst.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n" % (size, size))
        shutil.copyfileobj(src, dst)
    return raw, pam


def imagemagick():
    """(command, keeps hidden colour, note): Debian 12's ImageMagick 6, which ignores webp:exact, or Debian 13's 7,
    which honours it; both take the same options."""
    if shutil.which("convert-im6.q16"):
        return "convert-im6.q16", False, "webp:exact not honoured (see lossless)"
    for name in ("magick", "convert-im7.q16"):
        if shutil.which(name):
            return name, True, ""
    sys.exit("run_bench.py: no ImageMagick (convert-im6.q16, magick or convert-im7.q16) on PATH")


def contenders(build, profile, size, mode, raw, pam, out_for):
    """name -> (command, output path, keeps hidden colour by its settings, note).
    `out_for(name)` names each contender's output file."""
    q = "100" if mode == "lossless" else LOSSY_Q
    s = str(size)
    cwebp_opts = "-lossless -q 100" if mode == "lossless" else "-q " + LOSSY_Q
    cwebp = 'cwebp -quiet %s -m 4 -exact "$1" -o "$3.tmp" && webpmux -set icc "$2" "$3.tmp" -o "$3"' % cwebp_opts
    vips_opts = ("lossless,Q=100" if mode == "lossless" else "Q=82") + ",effort=4,profile=" + profile
    im_opts = ["-define", "webp:lossless=true", "-quality", "100"] if mode == "lossless" else ["-quality", LOSSY_Q]
    tool, cwebp_out, magick, vips, pillow = (out_for(n) for n in ("tool", "cwebp", "magick", "vips", "pillow"))
    im_command, im_keeps_colour, im_note = imagemagick()
    return {
        "rgba_to_webp": ([os.path.join(build, "rgba_to_webp"), s, s, q, raw, profile, tool], tool, True, ""),
        "cwebp+webpmux": (["sh", "-c", cwebp, "sh", pam, profile, cwebp_out], cwebp_out, True,
                          "PAM input; two processes and one sh"),
        "ImageMagick": ([im_command, "-size", "%sx%s" % (s, s), "-depth", "8", "rgba:" + raw] + im_opts +
                        ["-define", "webp:exact=true", "-define", "webp:method=4", "-profile", profile, magick],
                        magick, im_keeps_colour, im_note),
        "libvips": (["vips", "rawload", raw, vips + "[%s]" % vips_opts, s, s, "4", "--interpretation", "srgb"], vips,
                    False, "no exact option; integer Q (82)"),
        "Pillow": ([sys.executable, os.path.join(os.path.dirname(__file__), "pillow_convert.py"), s, s, q, raw, profile,
                    pillow], pillow, True, "includes Python start-up"),
    }


def decoded_rgba(path, work):
    pam = os.path.join(work, "check.pam")
    run(["dwebp", "-quiet", path, "-pam", "-o", pam], capture_output=True)
    with open(pam, "rb") as f:
        return f.read().partition(b"ENDHDR\n")[2]


def verify(path, raw, profile, mode, work):
    """(bytes, profile present and equal, lossless result) for one output."""
    icc = os.path.join(work, "check.icc")
    got = subprocess.run(["webpmux", "-get", "icc", path, "-o", icc], stdin=subprocess.DEVNULL,
                         capture_output=True, check=False)
    with open(profile, "rb") as f:
        want_icc = f.read()
    has_profile = got.returncode == 0 and open(icc, "rb").read() == want_icc
    exact = "-"
    if mode == "lossless":
        with open(raw, "rb") as f:
            want = f.read()
        have = decoded_rgba(path, work)
        if have == want:
            exact = "exact"
        elif all(have[i:i + 4] == want[i:i + 4] for i in range(0, len(want), 4) if want[i + 3] != 0):
            exact = "drops hidden colour"
        else:
            exact = "differs"
    return os.path.getsize(path), has_profile, exact


def hyperfine(commands, runs, warmup, work):
    report = os.path.join(work, "hyperfine.json")
    run(["hyperfine", "-N", "--style", "none", "--runs", str(runs), "--warmup", str(warmup),
         "--export-json", report] + [shlex.join(c) for c in commands],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(report) as f:
        return [r["times"] for r in json.load(f)["results"]]


def peak_rss_kib(command):
    got = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, check=True, text=True)
    return int(got.stderr.strip().splitlines()[-1])


def floor_ms(build, size, q, raw):
    got = run([os.path.join(build, "bench", "bench_floor"), str(size), str(size), q, raw,
               "--benchmark_format=json", "--benchmark_min_time=0.2"], capture_output=True, text=True)
    bench = json.loads(got.stdout)["benchmarks"][0]
    return bench["real_time"]  # milliseconds per encode


def runs_for(size, smoke):
    if smoke:
        return 1, 2
    return {1: (30, 7), 256: (10, 7), 1024: (3, 5), 4096: (1, 3)}[size]


def measure_case(args, work, size, mode, raw, pam, rows):
    q = "100" if mode == "lossless" else LOSSY_Q
    tools = contenders(args.build, args.profile, size, mode, raw, pam,
                       lambda name: os.path.join(work, "%s-%s-%d.webp" % (name, mode, size)))
    names = list(tools)
    times = {name: [] for name in names}
    floors = []
    runs, rounds = runs_for(size, args.smoke)
    for index in range(rounds):
        floors.append(floor_ms(args.build, size, q, raw))
        for name, samples in zip(names, hyperfine([tools[n][0] for n in names], runs, 1 if index == 0 else 0, work)):
            times[name] += samples
    floor = statistics.median(floors)
    case_rows = []
    for name in names:
        command, output, keeps_colour, note = tools[name]
        size_bytes, has_profile, exact = verify(output, raw, args.profile, mode, work)
        same_job = has_profile and (exact == "exact" if mode == "lossless" else keeps_colour)
        case_rows.append({
            "size": size, "mode": mode, "tool": name, "median_ms": statistics.median(times[name]) * 1000,
            "samples": len(times[name]), "floor_ms": floor, "peak_rss_mib": peak_rss_kib(command) / 1024,
            "bytes": size_bytes, "profile": has_profile, "lossless": exact, "same_job": same_job, "note": note})
    peers = [r for r in case_rows if r["tool"] != "rgba_to_webp" and r["same_job"]]
    fastest = min(peers, key=lambda r: r["median_ms"]) if peers else None
    for r in case_rows:
        r["vs_floor"] = r["median_ms"] / floor
        r["fastest_peer"] = fastest["tool"] if fastest else None
        r["vs_fastest_peer"] = r["median_ms"] / fastest["median_ms"] if fastest else None
    rows += case_rows
    print("%5d %-8s floor %9.2f ms  %s" % (size, mode, floor, "  ".join(
        "%s %.2f" % (r["tool"], r["median_ms"]) for r in case_rows)), flush=True)


def same_bytes(mine, theirs, program):
    """Stops the run unless `program`'s file `theirs` is the tool's `mine`,
    byte for byte: the baselines must do the tool's job at its settings."""
    if subprocess.run(["cmp", mine, theirs], stdin=subprocess.DEVNULL, check=False).returncode != 0:
        sys.exit("%s and rgba_to_webp wrote different files (%s, %s): the baseline no longer does the tool's job"
                 % (program, theirs, mine))


def startup(args, work):
    one = os.path.join(work, "opaque1.rgba")
    with open(one, "wb") as f:
        f.write(bytes((200, 100, 50, 255)))  # the pixel bench_encode_1x1 encodes
    bench = os.path.join(args.build, "bench")
    # bench_encode_1x1 writes no profile; the tool, given an empty one, neither.
    mine = os.path.join(work, "startup-check.webp")
    run([os.path.join(args.build, "rgba_to_webp"), "1", "1", LOSSY_Q, one, "/dev/null", mine])
    for program in ("bench_encode_1x1", "bench_encode_1x1_as_tool"):
        theirs = os.path.join(work, program + ".webp")
        run([os.path.join(bench, program), theirs])
        same_bytes(mine, theirs, program)
    commands = {
        "rgba_to_webp 1x1 lossy": [os.path.join(args.build, "rgba_to_webp"), "1", "1", LOSSY_Q, one, args.profile,
                                   os.path.join(work, "startup.webp")],
        "encoder only, libwebp shared": [os.path.join(bench, "bench_encode_1x1")],
        "encoder only, libwebp as the tool links it": [os.path.join(bench, "bench_encode_1x1_as_tool")],
        "empty C program": [os.path.join(bench, "bench_noop")],
    }
    runs, rounds = (20, 2) if args.smoke else (300, 5)
    samples = {name: [] for name in commands}
    for index in range(rounds):
        for name, got in zip(commands, hyperfine(list(commands.values()), runs, 20 if index == 0 else 0, work)):
            samples[name] += got
    return {name: statistics.median(s) * 1000 for name, s in samples.items()}


def batch(args, work, rows):
    count = 20 if args.smoke else 1000
    folder = os.path.join(work, "batch")
    os.makedirs(folder, exist_ok=True)
    raw = os.path.join(work, "in%d.rgba" % BATCH_SIZE)
    pam = os.path.join(work, "in%d.pam" % BATCH_SIZE)
    for i in range(count):
        os.link(raw, os.path.join(folder, "%04d.rgba" % i))
        os.link(pam, os.path.join(folder, "%04d.rgba.pam" % i))
    lossy = [r for r in rows if r["size"] == BATCH_SIZE and r["mode"] == "lossy"]
    peer = min((r for r in lossy if r["tool"] != "rgba_to_webp" and r["same_job"]), key=lambda r: r["median_ms"])
    # The same commands as the timed rows, with xargs's {} for each image.
    tools = contenders(args.build, args.profile, BATCH_SIZE, "lossy", "{}", "{}.pam", lambda name: "{}.%s.webp" % name)
    jobs = os.cpu_count() or 1
    result = {}
    samples = {"rgba_to_webp": [], peer["tool"]: []}
    for _ in range(1 if args.smoke else 3):
        for name in samples:
            pipeline = "find %s -name '*.rgba' -print0 | xargs -0 -P %d -I{} %s" % (folder, jobs,
                                                                                    shlex.join(tools[name][0]))
            start = time.perf_counter()
            run(["sh", "-c", pipeline], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            samples[name].append(time.perf_counter() - start)
    for name, got in samples.items():
        result[name] = count / statistics.median(got)
    return {"images": count, "jobs": jobs, "per_second": result}


# The libwebp functions the tool calls. Their inclusive instruction counts
# are libwebp's share of a run; everything else (start-up, reading, copies,
# writing, shutdown) is the tool's own.
LIBWEBP_ENTRY_POINTS = {
    "WebPConfigInitInternal", "WebPPictureInitInternal", "WebPPictureImportRGBA", "WebPEncode", "WebPPictureFree",
    "WebPMemoryWriterInit", "WebPMemoryWriterClear", "WebPMuxCreateInternal", "WebPMuxSetChunk",
    "WebPMuxAssemble", "WebPMuxDelete", "WebPFree",
}


def callgrind_shares(args, work, size, raw):
    """Instructions of one run under callgrind, and the share outside libwebp."""
    shares = {}
    for mode, q in (("lossy", LOSSY_Q), ("lossless", "100")):
        out = os.path.join(work, "callgrind.out")
        run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out, os.path.join(args.build, "rgba_to_webp"),
             str(size), str(size), q, raw, args.profile, os.path.join(work, "callgrind.webp")], capture_output=True)
        annotated = run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out], capture_output=True,
                        text=True).stdout
        total, inside = 0, 0
        for line in annotated.splitlines():
            fields = line.split()
            if len(fields) < 3 or not fields[0][0].isdigit():
                continue
            count = int(fields[0].replace(",", ""))
            if "PROGRAM TOTALS" in line:
                total = count
            elif fields[-2].split(":", 1)[-1] in LIBWEBP_ENTRY_POINTS:
                inside += count
        shares[mode] = {"instructions": total, "outside_libwebp": total - inside,
                        "outside_share": (total - inside) / total if total else None}
    return shares


GUARD_SIZES, GUARD_SIZES_SMOKE = [256, 1024, 4096], [64]
GUARD_LIMIT = 1.005


def guard_verdict(guard, smoke):
    """0 when every measured ratio is within GUARD_LIMIT; 1, naming them, when not. The smoke sizes are too
    small for the limit, which is about the sizes of the full run, and are not judged."""
    over = [g for g in guard if g["ratio"] > GUARD_LIMIT]
    if smoke or not over:
        return 0
    for g in over:
        print("over the limit of %.3f: %s %d %s %.5f" % (GUARD_LIMIT, g["build"], g["size"], g["mode"], g["ratio"]),
              file=sys.stderr)
    return 1


def callgrind_instructions(command, out):
    run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + command, capture_output=True)
    with open(out) as f:
        for line in f:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise RuntimeError("no totals in " + out)


def guard_builds(build):
    """The tools to compare with their bare job: (build, tool, bench_encode_only), the tool as this build links
    libwebp and, in a static build, the tool as a build with shared libwebp makes it."""
    shared = [("shared libwebp", os.path.join(build, "shared-webp", "rgba_to_webp"),
               os.path.join(build, "bench", "bench_encode_only_shared_webp"))]
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        static = "RGBA_TO_WEBP_STATIC_WEBP:BOOL=ON\n" in f.read()
    if not static:
        return shared
    return [("static libwebp", os.path.join(build, "rgba_to_webp"),
             os.path.join(build, "bench", "bench_encode_only"))] + shared


# Qualities at which each baseline must write the tool's bytes: both sides of
# the lossless boundary (99.9999999999 is lossy at 100 in single precision)
# and a few lossy ones, besides those the guard measures.
BOUNDARY_QUALITIES = ["0", "50", "99.9999999999", "100"]


def same_bytes_across_qualities(builds, work, raw, size, profile):
    for quality in BOUNDARY_QUALITIES:
        for index, (_, tool, only) in enumerate(builds):
            stem = os.path.join(work, "boundary-%s-%d" % (quality, index))
            for binary, out in ((tool, stem + "-tool.webp"), (only, stem + "-only.webp")):
                run([binary, str(size), str(size), quality, raw, profile, out])
            same_bytes(stem + "-tool.webp", stem + "-only.webp", os.path.basename(only))


def guard_cost(args, work, sizes):
    """Instructions of the whole tool against bench_encode_only, the same job
    in plain C without any guard, under callgrind, for each build. All runs in parallel."""
    builds = guard_builds(args.build)
    jobs = []
    for size in sizes:
        raw = os.path.join(work, "in%d.rgba" % size)
        if not os.path.exists(raw):
            make_inputs(args.build, work, size)
        for mode, q in (("lossy with alpha", LOSSY_Q), ("lossless", "100")):
            for index, (_, tool, only) in enumerate(builds):
                for program, binary in (("tool", tool), ("encode_only", only)):
                    stem = os.path.join(work, "guard-%d-%s-%d-%s" % (size, q, index, program))
                    jobs.append(((size, mode, index, program), [binary, str(size), str(size), q, raw, args.profile,
                                                                stem + ".webp"], stem + ".callgrind"))
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        counts = dict(zip([key for key, _, _ in jobs],
                          pool.map(lambda job: callgrind_instructions(job[1], job[2]), jobs)))
    same_bytes_across_qualities(builds, work, os.path.join(work, "in%d.rgba" % sizes[0]), sizes[0], args.profile)
    outputs = {key: command[-1] for key, command, _ in jobs}
    for key, command, _ in jobs:
        if key[-1] == "encode_only":
            same_bytes(outputs[key[:-1] + ("tool",)], command[-1], os.path.basename(command[0]))
    rows = []
    for index, (name, _, _) in enumerate(builds):
        for size in sizes:
            for mode in ("lossy with alpha", "lossless"):
                tool, only = counts[(size, mode, index, "tool")], counts[(size, mode, index, "encode_only")]
                rows.append({"build": name, "size": size, "mode": mode, "tool": tool, "encode_only": only,
                             "ratio": tool / only})
    return rows


def machine():
    model = ""
    try:
        with open("/proc/cpuinfo") as f:
            model = next(line.split(":", 1)[1].strip() for line in f if line.startswith("model name"))
    except (OSError, StopIteration):
        pass
    with open("/proc/meminfo") as f:
        mem_kib = int(f.readline().split()[1])
    # The packages of the peers, installed, whatever their names' version
    # suffixes (ImageMagick's major version, a release's t64).
    listed = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Abbrev} ${Package} ${Version}\\n", "libwebp7",
                             "webp", "imagemagick-*.q16", "libvips42*", "python3-pil"],
                            capture_output=True, text=True).stdout
    versions = "\n".join(line[4:] for line in listed.splitlines() if line.startswith("ii "))
    return {"cpu": model, "cores": os.cpu_count(), "memory_gib": round(mem_kib / 1048576, 1),
            "kernel": platform.release(), "packages": versions.strip().splitlines()}


def plot(rows, out):
    data = os.path.join(out, "plot.dat")
    tools = sorted({r["tool"] for r in rows})
    with open(data, "w") as f:
        for mode in ("lossy", "lossless"):
            for tool in ["floor"] + tools:
                f.write("# %s %s\n" % (mode, tool))
                for r in sorted((r for r in rows if r["mode"] == mode and r["tool"] == (tool if tool != "floor"
                                                                                          else "rgba_to_webp")),
                                key=lambda r: r["size"]):
                    mp = r["size"] * r["size"] / 1e6
                    ms = r["floor_ms"] if tool == "floor" else r["median_ms"]
                    f.write("%g %g\n" % (mp, ms / mp))
                f.write("\n\n")
    names = ["floor"] + tools
    script = ['set terminal png size 1200,500 noenhanced',
              'set output "%s"' % os.path.join(out, "time-per-megapixel.png"),
              'set multiplot layout 1,2', 'set logscale xy', 'set format x "%g"', 'set format y "%g"',
              'set xlabel "image size, megapixels"', 'set ylabel "wall time per megapixel, ms"',
              'set key top right', 'set grid']
    for block, mode in enumerate(("lossy", "lossless")):
        script.append('set title "%s"' % mode)
        script.append("plot " + ", ".join('"%s" index %d with linespoints title "%s"' % (
            data, block * len(names) + i, name) for i, name in enumerate(names)))
    script.append("unset multiplot")
    subprocess.run(["gnuplot"], input="\n".join(script), text=True, check=True)


def guard_lines(guard):
    lines = ["", "## Cost of the tool over the bare job (callgrind)", "",
             "Instructions of the whole `rgba_to_webp` run against `bench_encode_only`, a plain C program that "
             "reads the files, encodes at the same settings, adds the profile, assembles and writes, with no "
             "argument checks and no guard against failures the encoder reports as success. Target: at most "
             "%.3f ×." % GUARD_LIMIT, "",
             "| libwebp | size | mode | rgba_to_webp | bench_encode_only | ratio |", "|---|---|---|---|---|---|"]
    for g in guard:
        lines.append("| %s | %d×%d | %s | {:,} | {:,} | %.5f%s |".format(g["tool"], g["encode_only"]) % (
            g["build"], g["size"], g["size"], g["mode"], g["ratio"],
            "" if g["ratio"] <= GUARD_LIMIT else " (over)"))
    return lines


def report(rows, start, batch_result, callgrind, guard, info, out, smoke):
    lines = ["# Benchmark results", "",
             "Machine: %s, %d cores, %.1f GiB, Linux %s." % (info["cpu"], info["cores"], info["memory_gib"],
                                                             info["kernel"]),
             "Packages: " + "; ".join(info["packages"]) + ".",
             "Started %s; load average over 1, 5 and 15 minutes %s at the start, %s at the end." % (
                 info["started"], info["load_start"], info["load_end"]), "",
             "Run: `./scripts/bench%s`. Times are medians over interleaved rounds." % (" --smoke" if smoke else ""),
             "", "| size | mode | tool | median ms | × floor | × fastest peer | peak RSS MiB | bytes | profile |"
             " lossless | note |", "|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        note = r["note"]
        if not r["same_job"]:
            note = ("cheaper job: colour under transparency not kept" + ("; " + note if note else ""))
        lines.append("| %d×%d | %s | %s | %.2f | %.3f | %s | %.1f | %d | %s | %s | %s |" % (
            r["size"], r["size"], r["mode"], r["tool"], r["median_ms"], r["vs_floor"],
            "%.3f (%s)" % (r["vs_fastest_peer"], r["fastest_peer"]) if r["fastest_peer"] else "-",
            r["peak_rss_mib"], r["bytes"], "yes" if r["profile"] else "NO", r["lossless"], note))
    floor_rows = sorted({(r["size"], r["mode"], r["floor_ms"]) for r in rows})
    lines += ["", "Floor (configuration, import and `WebPEncode` in-process, median ms): " + ", ".join(
        "%d×%d %s %.2f" % (size, size, mode, ms) for size, mode, ms in floor_rows) + ".", "", "## Start-up (1 × 1, median ms)", "",
        "| program | median ms | × encoder only (shared) | × encoder only (as the tool links it) |",
        "|---|---|---|---|"]
    for name, ms in start.items():
        lines.append("| %s | %.3f | %.3f | %.3f |" % (name, ms, ms / start["encoder only, libwebp shared"],
                                                    ms / start["encoder only, libwebp as the tool links it"]))
    lines += ["", "## Batch (%d images of %d×%d, lossy, `xargs -P %d`)" % (
        batch_result["images"], BATCH_SIZE, BATCH_SIZE, batch_result["jobs"]), ""]
    lines += ["- %s: %.0f images/s" % (name, rate) for name, rate in batch_result["per_second"].items()]
    size, shares = callgrind
    lines += ["", "## Outside libwebp (%d×%d)" % (size, size), "",
              "| mode | instructions (callgrind) | outside libwebp | share | time outside (1 − floor/tool) |",
              "|---|---|---|---|---|"]
    for mode, share in shares.items():
        tool_row = next(r for r in rows if r["size"] == size and r["mode"] == mode and r["tool"] == "rgba_to_webp")
        lines.append("| %s | %d | %d | %.4f %% | %.2f %% |" % (
            mode, share["instructions"], share["outside_libwebp"], 100 * share["outside_share"],
            100 * (1 - tool_row["floor_ms"] / tool_row["median_ms"])))
    lines += guard_lines(guard)
    with open(os.path.join(out, "results.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    with open(os.path.join(out, "results.json"), "w") as f:
        json.dump({"rows": rows, "startup_ms": start, "batch": batch_result, "callgrind": {"size": size, "shares": shares},
                   "guard_cost": guard, "machine": info}, f, indent=1)


def cache_value(build, name):
    """The value of NAME in the CMake cache of BUILD."""
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    sys.exit("%s has no %s in its CMake cache" % (build, name))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--profile", help="the ICC profile (default: the build's RGBA_TO_WEBP_TEST_PROFILE)")
    parser.add_argument("--out", required=True)
    parser.add_argument("--smoke", action="store_true", help="tiny sizes, one round: checks the script runs")
    parser.add_argument("--guard-only", action="store_true",
                        help="only the callgrind comparison with bench_encode_only")
    args = parser.parse_args()
    args.build = os.path.abspath(args.build)
    args.profile = args.profile or cache_value(args.build, "RGBA_TO_WEBP_TEST_PROFILE")
    os.makedirs(args.out, exist_ok=True)
    started = time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime())
    load_start = " ".join("%.1f" % load for load in os.getloadavg())
    sizes = [1, 64, BATCH_SIZE] if args.smoke else [1, 256, 1024, 4096]
    # Work on tmpfs where there is one, so that the file system's journal
    # does not weigh on one tool more than another.
    base = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    with tempfile.TemporaryDirectory(dir=base) as work:
        if args.guard_only:
            guard = guard_cost(args, work, GUARD_SIZES_SMOKE if args.smoke else GUARD_SIZES)
            with open(os.path.join(args.out, "guard.md"), "w") as f:
                f.write("\n".join(guard_lines(guard)[1:]) + "\n")
            print("wrote " + os.path.join(args.out, "guard.md"))
            return guard_verdict(guard, args.smoke)
        rows = []
        for size in sizes:
            raw, pam = make_inputs(args.build, work, size)
            for mode in ("lossy", "lossless"):
                measure_case(args, work, size, mode, raw, pam, rows)
        start = startup(args, work)
        print("start-up: " + ", ".join("%s %.3f ms" % item for item in start.items()), flush=True)
        batch_result = batch(args, work, rows)
        print("batch: " + ", ".join("%s %.0f/s" % item for item in batch_result["per_second"].items()), flush=True)
        callgrind_size = CALLGRIND_SIZE_SMOKE if args.smoke else CALLGRIND_SIZE
        shares = callgrind_shares(args, work, callgrind_size, os.path.join(work, "in%d.rgba" % callgrind_size))
        print("callgrind: " + json.dumps(shares), flush=True)
        guard = guard_cost(args, work, GUARD_SIZES_SMOKE if args.smoke else GUARD_SIZES)
        print("tool over bare job: " + ", ".join("%s %d %s %.5f" % (g["build"], g["size"], g["mode"], g["ratio"]) for g in guard),
              flush=True)
    info = machine()
    info.update(started=started, load_start=load_start, load_end=" ".join("%.1f" % load for load in os.getloadavg()))
    report(rows, start, batch_result, (callgrind_size, shares), guard, info, args.out, args.smoke)
    plot(rows, args.out)
    print("wrote %s" % ", ".join(os.path.join(args.out, n) for n in ("results.md", "results.json",
                                                                     "time-per-megapixel.png")))
    return guard_verdict(guard, args.smoke)


if __name__ == "__main__":
    sys.exit(main())
