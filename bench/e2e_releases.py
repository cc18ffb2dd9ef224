#!/usr/bin/env python3
"""Makes the three benchmark releases under WWW (one folder per release, served
as a channel of that name), unless a folder's marker says it is already there:

  small      20,000 files of 4 KiB in nested folders
  mixed       2,000 files of 256 KiB
  large           4 files of 256 MiB
  scale20k   20,000 files of 1 KiB in 1,000 folders, the scaling row's first
  scale100k 100,000 of them
  scale300k 300,000 of them: the cost per listed file, in time and memory

Usage: e2e_releases.py WWW [NAME...]  -- the releases named (default: all);
prints the names of those it (re)made."""
import os
import random
import shutil
import sys

RELEASES = {
    # name: (file count, file size, relative path of file i)
    "small": (20000, 4096, lambda i: f"data{i % 10}/pack{i // 10 % 20:02d}/chunk{i // 200 % 10}/file{i:05d}.dat"),
    "mixed": (2000, 256 * 1024, lambda i: f"assets{i % 20:02d}/tex{i:04d}.bin"),
    "large": (4, 256 * 1024 * 1024, lambda i: f"archives/pak{i}.big"),
}
for _count in (20000, 100000, 300000):
    RELEASES[f"scale{_count // 1000}k"] = (_count, 1024, lambda i: f"d{i % 10}/p{i // 10 % 100:02d}/f{i:06d}.dat")


def marker_text(name):
    count, size, _ = RELEASES[name]
    return f"{name} {count} x {size}\n"


def make(www, name):
    count, size, path_of = RELEASES[name]
    root = os.path.join(www, name)
    shutil.rmtree(root, ignore_errors=True)
    rng = random.Random(name)
    chunk = 1 << 20
    for i in range(count):
        path = os.path.join(root, path_of(i))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            left = size
            while left > 0:
                n = min(left, chunk)
                out.write(rng.randbytes(n))
                left -= n


def main():
    www = sys.argv[1]
    os.makedirs(www, exist_ok=True)
    for name in sys.argv[2:] or RELEASES:
        marker = os.path.join(www, name + ".ready")
        try:
            with open(marker) as f:
                if f.read() == marker_text(name):
                    continue
        except FileNotFoundError:
            pass
        make(www, name)
        with open(marker, "w") as f:
            f.write(marker_text(name))
        print(name)


if __name__ == "__main__":
    main()
