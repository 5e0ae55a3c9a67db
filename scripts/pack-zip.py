#!/usr/bin/python3
"""Packs a folder into a zip that is the same byte for byte on every machine.

    scripts/pack-zip.py OUT.zip FOLDER

The zip holds FOLDER itself (its name is the top folder a user sees when
unzipping) and every file below it: entries sorted by path, each dated
SOURCE_DATE_EPOCH (required), with fixed permissions, no extra fields and
no folder entries, compressed at a fixed level. Nothing of the machine that
packs it (owner, umask, file times, directory order) reaches the zip.
"""
import os
import sys
import time
import zipfile
from pathlib import Path


def main():
    if len(sys.argv) != 3:
        sys.exit("usage: pack-zip.py OUT.zip FOLDER")
    out, folder = Path(sys.argv[1]), Path(sys.argv[2])
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        sys.exit("pack-zip: SOURCE_DATE_EPOCH is not set")
    # A zip's dates are local DOS times from 1980 on; read the epoch in UTC.
    stamp = time.gmtime(max(int(epoch), 315532800))[:6]
    files = sorted((p for p in folder.rglob("*") if p.is_file()),
                   key=lambda p: p.relative_to(folder).as_posix().encode())
    if not files:
        sys.exit(f"pack-zip: {folder} holds no files")
    tmp = out.with_name(out.name + ".tmp")
    with zipfile.ZipFile(tmp, "w") as z:
        for path in files:
            info = zipfile.ZipInfo(f"{folder.name}/{path.relative_to(folder).as_posix()}", stamp)
            info.compress_type = zipfile.ZIP_DEFLATED
            info.create_system = 3  # Unix, so that the permissions below mean what they say
            info.external_attr = (0o100755 if path.suffix == ".exe" else 0o100644) << 16
            z.writestr(info, path.read_bytes(), compresslevel=9)
    tmp.replace(out)


if __name__ == "__main__":
    main()
