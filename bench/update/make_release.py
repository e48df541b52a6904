#!/usr/bin/python3
"""Makes a game-like release folder and its deflate ZIP archive for the update benchmark.

The content is the same on every run for the same arguments (fixed seed): about SIZE_MB megabytes
(10^6 bytes) in about SIZE_MB * 6 files, sizes from 1 KiB to 16 MiB with most files small and a
few large ones (median about 32 KiB), about 60% of the bytes random (like compressed textures and
audio, which deflate cannot shrink) and the rest text-like (levels, scripts, JSON, which deflate
shrinks a little over 2 times). The game executable is "bin/game" with mode 0755; every other file
has mode 0644. The archive holds a folder entry for each folder, Unix modes in the external
attributes, and a fixed time stamp.

Usage: make_release.py OUT_ZIP [--size-mb 500] [--files N] [--seed 20240611] [--keep-folder]
Writes OUT_ZIP (through a temporary name, so an interrupted run leaves no archive behind) and
prints one line: "RELEASE zip=... bytes=... files=... content_bytes=... random_bytes=...".
The release folder is made next to OUT_ZIP (OUT_ZIP without ".zip") and removed after zipping
unless --keep-folder is given.

Python's standard library only.
"""

import argparse
import math
import os
import random
import shutil
import sys
import zipfile

KB = 1000
MIN_SIZE = 1 * 1024
MAX_SIZE = 16 * 1024 * 1024
TIMESTAMP = (2024, 6, 11, 12, 0, 0)
RANDOM_SHARE = 0.60
SIGMA = 1.8


def file_sizes(rng, count, total):
    """count sizes in [MIN_SIZE, MAX_SIZE] summing to about total.

    Log-normal sizes (spread SIGMA, so a quarter of the files is under a third of the median and a
    few percent are over a megabyte), clipped to the range. The median is found by bisection so
    that the sum meets the total; the smallest and the largest draw are pinned to the ends of the
    range.
    """
    draws = [rng.gauss(0.0, 1.0) for _ in range(count)]
    smallest = min(range(count), key=lambda i: draws[i])
    largest = max(range(count), key=lambda i: draws[i])

    def sizes_for(log_median):
        sizes = [int(min(MAX_SIZE, max(MIN_SIZE, math.exp(log_median + SIGMA * z)))) for z in draws]
        sizes[smallest] = MIN_SIZE
        sizes[largest] = MAX_SIZE
        return sizes

    low, high = math.log(MIN_SIZE), math.log(MAX_SIZE)
    for _ in range(60):
        middle = (low + high) / 2
        if sum(sizes_for(middle)) > total:
            high = middle
        else:
            low = middle
    return sizes_for(low)


def text_pool(rng):
    """A few thousand lines of level data, script and JSON made of invented words."""
    letters = "etaoinshrdlucmfwypvbgkjqxz"
    weights = [26 - i for i in range(len(letters))]
    words = ["".join(rng.choices(letters, weights, k=rng.randint(2, 11))) for _ in range(3000)]
    lines = []
    for _ in range(6000):
        shape = rng.random()
        picked = rng.choices(words, k=rng.randint(3, 12))
        if shape < 0.3:
            line = '    "%s": [%s],' % (picked[0], ", ".join(
                str(rng.randint(-5000, 5000) / 100) for _ in range(rng.randint(1, 6))))
        elif shape < 0.6:
            line = "local %s = %s(%s)  -- %s" % (picked[0], picked[1], ", ".join(picked[2:5]),
                                                  " ".join(picked[5:]))
        else:
            line = " ".join(picked).capitalize() + "."
        lines.append(line + "\n")
    return [line.encode() for line in lines]


def text_bytes(rng, pool, size):
    out = bytearray()
    while len(out) < size:
        out += b"".join(rng.choices(pool, k=256))
    del out[size:]
    return bytes(out)


def random_bytes(rng, size):
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(min(size - len(out), 1 << 20))
    return bytes(out)


def layout(rng, sizes):
    """Relative paths and kinds ("random" or "text") for the given sizes, in a game-like tree."""
    random_target = RANDOM_SHARE * sum(sizes)
    order = list(range(len(sizes)))
    rng.shuffle(order)
    kinds = ["text"] * len(sizes)
    random_sum = 0
    for i in order:
        if random_sum + sizes[i] <= random_target:
            kinds[i] = "random"
            random_sum += sizes[i]
    random_folders = [("assets/textures", ".ktx2"), ("assets/audio", ".ogg"),
                      ("assets/models", ".glb"), ("assets/video", ".webm")]
    text_folders = [("assets/levels", ".level"), ("scripts", ".lua"), ("data", ".json"),
                    ("locale", ".txt"), ("shaders", ".wgsl")]
    paths = []
    for i, size in enumerate(sizes):
        folder, ext = rng.choice(random_folders if kinds[i] == "random" else text_folders)
        paths.append("%s/%02d/%s_%04d%s" % (folder, rng.randrange(12), folder.rsplit("/", 1)[-1], i, ext))
    return paths, kinds


def write_folder(root, seed, count, total):
    rng = random.Random(seed)
    sizes = file_sizes(rng, count, total)
    paths, kinds = layout(rng, sizes)
    pool = text_pool(rng)
    if os.path.exists(root):
        shutil.rmtree(root)
    entries = []
    for path, kind, size in zip(paths, kinds, sizes):
        data = random_bytes(rng, size) if kind == "random" else text_bytes(rng, pool, size)
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        entries.append((path, 0o100644))
    game = b"#!/bin/sh\n# Stand-in game executable of the update benchmark.\nexit 0\n" + \
        text_bytes(rng, pool, 2 * 1024 * 1024)
    os.makedirs(os.path.join(root, "bin"), exist_ok=True)
    with open(os.path.join(root, "bin/game"), "wb") as f:
        f.write(game)
    os.chmod(os.path.join(root, "bin/game"), 0o755)
    entries.append(("bin/game", 0o100755))
    random_total = sum(s for s, k in zip(sizes, kinds) if k == "random")
    return entries, sum(sizes) + len(game), random_total


def write_zip(root, entries, out_zip):
    """Folders first, then files, each in sorted order; deflate, Unix modes, fixed time stamps."""
    folders = set()
    for path, _ in entries:
        parts = path.split("/")[:-1]
        for depth in range(1, len(parts) + 1):
            folders.add("/".join(parts[:depth]) + "/")
    partial = out_zip + ".partial"
    with zipfile.ZipFile(partial, "w", compression=zipfile.ZIP_DEFLATED, compresslevel=6) as archive:
        for folder in sorted(folders):
            info = zipfile.ZipInfo(folder, TIMESTAMP)
            info.create_system = 3  # Unix, so the mode in the upper 16 bits is read as such
            info.external_attr = (0o40755 << 16) | 0x10
            archive.writestr(info, b"")
        for path, mode in sorted(entries):
            info = zipfile.ZipInfo(path, TIMESTAMP)
            info.create_system = 3
            info.external_attr = mode << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            with open(os.path.join(root, path), "rb") as source, archive.open(info, "w") as target:
                shutil.copyfileobj(source, target, 1 << 20)
    os.replace(partial, out_zip)
    return len(folders)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("out_zip")
    parser.add_argument("--size-mb", type=int, default=500)
    parser.add_argument("--files", type=int, default=0, help="default: 6 per MB")
    parser.add_argument("--seed", type=int, default=20240611)
    parser.add_argument("--keep-folder", action="store_true")
    args = parser.parse_args()
    if args.size_mb < 20:
        parser.error("--size-mb must be at least 20 (one file alone may be 16 MB)")
    count = args.files or args.size_mb * 6
    root = args.out_zip[:-4] if args.out_zip.endswith(".zip") else args.out_zip + ".folder"
    entries, content, random_total = write_folder(root, args.seed, count, args.size_mb * KB * KB)
    folders = write_zip(root, entries, args.out_zip)
    if not args.keep_folder:
        shutil.rmtree(root)
    print("RELEASE zip=%s bytes=%d files=%d folders=%d content_bytes=%d random_bytes=%d" % (
        args.out_zip, os.path.getsize(args.out_zip), len(entries), folders, content, random_total))
    return 0


if __name__ == "__main__":
    sys.exit(main())
