#!/usr/bin/env python3
"""Generated @tavrin packages for the benchmarks.

Each line of standard input names one package version to make:

    NAME VERSION FILES BYTES

FILES files of BYTES random bytes each in dist/ (dist/index.js, the package's
main file, is one of them), plus package.json. More than 1,000 files are
spread over subdirectories of 200.

    packages.py publish URL TOKEN   publishes each to the registry at URL, one
                                    HTTP PUT each, as `npm publish` sends it
    packages.py lay-out DIR         writes each into DIR/NAME, as unpacked
"""
import base64
import concurrent.futures
import hashlib
import io
import json
import os
import sys
import tarfile
import urllib.request


def files_of(name, version, count, size):
    """(relative path, bytes) of every file of the package."""
    manifest = {"name": name, "version": version, "main": "dist/index.js", "description": "benchmark package"}
    yield "package.json", json.dumps(manifest).encode()
    head = ("module.exports = '%s';\n//" % version).encode()
    yield "dist/index.js", head + os.urandom(max(0, size - len(head) - 1)).hex().encode()[: max(0, size - len(head) - 1)] + b"\n"
    for i in range(1, count):
        sub = "dist/d%03d/" % (i // 200) if count > 1000 else "dist/"
        yield "%spart-%d.bin" % (sub, i), os.urandom(size)


def tarball(name, version, count, size):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz", compresslevel=1) as tar:
        for path, data in files_of(name, version, count, size):
            info = tarfile.TarInfo("package/" + path)
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 1700000000
            tar.addfile(info, io.BytesIO(data))
    return buf.getvalue()


def publish(url, token, name, version, count, size):
    tgz = tarball(name, version, count, size)
    short = name.split("/")[-1]
    file_name = "%s-%s.tgz" % (short, version)
    body = {
        "_id": name,
        "name": name,
        "dist-tags": {"latest": version},
        "versions": {
            version: {
                "_id": "%s@%s" % (name, version),
                "name": name,
                "version": version,
                "main": "dist/index.js",
                "description": "benchmark package",
                "dist": {
                    "integrity": "sha512-" + base64.b64encode(hashlib.sha512(tgz).digest()).decode(),
                    "shasum": hashlib.sha1(tgz).hexdigest(),
                    "tarball": "%s%s/-/%s" % (url, name, file_name),
                },
            }
        },
        "_attachments": {
            file_name: {"content_type": "application/octet-stream", "data": base64.b64encode(tgz).decode(), "length": len(tgz)}
        },
    }
    request = urllib.request.Request(
        url + name.replace("/", "%2f"),
        data=json.dumps(body).encode(),
        method="PUT",
        headers={"Content-Type": "application/json", "Authorization": "Bearer " + token},
    )
    with urllib.request.urlopen(request, timeout=600) as answer:
        answer.read()


def lay_out(root, name, version, count, size):
    for path, data in files_of(name, version, count, size):
        full = os.path.join(root, name, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)


def main():
    packages = []
    for line in sys.stdin:
        if line.strip():
            name, version, count, size = line.split()
            packages.append((name, version, int(count), int(size)))
    if sys.argv[1] == "publish":
        url, token = sys.argv[2], sys.argv[3]
        # Versions of one package one after another (the registry rewrites
        # the package's document on each), packages side by side.
        by_name = {}
        for package in packages:
            by_name.setdefault(package[0], []).append(package)

        def publish_all(versions):
            for package in versions:
                publish(url, token, *package)

        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            for done in [pool.submit(publish_all, v) for v in by_name.values()]:
                done.result()
    elif sys.argv[1] == "lay-out":
        for package in packages:
            lay_out(sys.argv[2], *package)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
