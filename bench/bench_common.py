# Shared parts of the workload benchmarks: building the programs, installing the peers,
# the workload tree, timing child processes and the result tables.
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.environ.get("QUIB_BENCH_BUILD", os.path.join(ROOT, "build-bench"))

# The workload: 8 directories of 8 subdirectories, in each leaf 12 files of 1, 16 and 100 KiB
# in turn (768 files, about 30 MB).
TOP, SUB, FILES = 8, 8, 12
SIZES = (1024, 16 * 1024, 100 * 1024)


def log(*args):
    print(*args, file=sys.stderr, flush=True)


def build(targets):
    """Builds `targets` (Release) in BUILD; returns the path of each program."""
    subprocess.run(["cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DQUIB_BENCH=ON", "-DQUIB_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", BUILD, "--target", *targets], check=True,
                   stdout=subprocess.DEVNULL)
    where = {"quib_floor": "bench", "quib_make_tree": "bench"}
    return {t: os.path.join(BUILD, where.get(t, ""), t) for t in targets}


def install_peers(programs):
    """Installs the Debian packages of the peer programs that are missing."""
    packages = {"fuse2fs": "fuse2fs", "mcopy": "mtools", "mkfs.fat": "dosfstools",
                "fsck.fat": "dosfstools", "mke2fs": "e2fsprogs", "e2fsck": "e2fsprogs"}
    missing = sorted({packages[p] for p in programs if not shutil.which(p)})
    if not missing:
        return
    if os.geteuid() != 0:
        sys.exit("missing peers (packages %s): run as root or install them" % " ".join(missing))
    log("installing", " ".join(missing))
    subprocess.run(["apt-get", "update", "-qq"], check=True)
    subprocess.run(["apt-get", "install", "-y", "-qq", *missing], check=True,
                   env=dict(os.environ, DEBIAN_FRONTEND="noninteractive"))


def file_bytes(index, size):
    """The content of workload file `index`: never all zeros, different for every file."""
    seed = (b"quib-bench-%05d-" % index) * 8
    block = bytes((seed[i % len(seed)] * 131 + i * 7 + index) & 0xFF for i in range(4096))
    return (block * (size // 4096 + 1))[:size]


def workload_files():
    """[(relative path, bytes)] of every file of the workload, and the directories."""
    dirs, files = [], []
    n = 0
    for t in range(TOP):
        dirs.append("d%d" % t)
        for s in range(SUB):
            leaf = "d%d/s%d" % (t, s)
            dirs.append(leaf)
            for f in range(FILES):
                files.append(("%s/f%02d" % (leaf, f), file_bytes(n, SIZES[f % len(SIZES)])))
                n += 1
    return dirs, files


def write_tree(where, dirs, files):
    for d in dirs:
        os.makedirs(os.path.join(where, d), exist_ok=True)
    for path, data in files:
        with open(os.path.join(where, path), "wb") as out:
            out.write(data)


def run_timed(argv, ok=(0,), **kwargs):
    """Runs a program; (milliseconds, its peak resident KiB). Fails loudly on an exit status
    outside `ok`. The peak comes from /usr/bin/time: a child forked from this process would
    count this process's own memory."""
    with tempfile.TemporaryFile() as err, tempfile.NamedTemporaryFile("r") as peak:
        start = time.perf_counter()
        proc = subprocess.Popen(["/usr/bin/time", "-q", "-f", "%M", "-o", peak.name] + argv,
                                stdout=kwargs.pop("stdout", subprocess.DEVNULL), stderr=err,
                                **kwargs)
        proc.wait()
        ms = (time.perf_counter() - start) * 1000
        if proc.returncode not in ok:
            err.seek(0)
            raise RuntimeError("%s exited %d: %s" % (" ".join(argv), proc.returncode,
                                                     err.read().decode(errors="replace")[-2000:]))
        return ms, int(peak.read().split()[-1])


def drop_caches():
    subprocess.run(["sync"], check=True)
    try:
        with open("/proc/sys/vm/drop_caches", "w") as f:
            f.write("3\n")
    except OSError as e:
        log("cannot drop caches (%s): the reads after the remount may come from the page cache" % e)


def median(values):
    return statistics.median(values) if values else float("nan")


def table(title, phases, columns, results, ratios):
    """Prints medians of results[column][phase] (lists of ms) and the ratios asked for:
    ratios is a list of (numerator column, denominator column)."""
    head = ["phase"] + ["%s ms" % c for c in columns] + ["%s/%s" % r for r in ratios]
    rows = []
    for p in phases:
        med = {c: median(results[c].get(p, [])) for c in columns}
        rows.append([p] + ["%.1f" % med[c] for c in columns] +
                    ["%.2f" % (med[a] / med[b]) if med[b] else "-" for a, b in ratios])
    widths = [max(len(str(r[i])) for r in rows + [head]) for i in range(len(head))]
    print("\n" + title)
    for r in [head] + rows:
        print("  ".join(str(v).rjust(w) if i else str(v).ljust(w) for i, (v, w) in
                        enumerate(zip(r, widths))))
