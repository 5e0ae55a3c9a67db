#!/usr/bin/python3
"""Writes the bill of materials of the Windows exes, CycloneDX 1.6 JSON.

    scripts/sbom.py --version V --epoch SECONDS --exe PATH [--exe PATH]... \\
        [--installer-dll PATH] [--package NAME]... --commit ID \\
        --openssl DEBIAN_VERSION DSC_SHA256 --sodium DEBIAN_VERSION DSC_SHA256 > bom.json

scripts/build-windows.sh calls it with what it built: the agent's version,
the commit's time (SOURCE_DATE_EPOCH), the finished exes (signed when a
certificate was given: tovrik-agent.exe and tovrik-agent-tray.exe, the same
modules linked as a console and as a windowless program), the installer's
custom actions (tovrik-installer-actions.dll, inside the MSI, run by Windows
Installer), the names of the packages that ship them, the commit, and
the Debian source packages of
OpenSSL and libsodium with the SHA-256 of the .dsc it checked. The rest is
read from the installed Debian packages that the exe is built with
(dpkg-query): Boost's headers, the MinGW-w64 runtime and winpthreads, GCC's
libstdc++ and libgcc.

The agent is the subject; each exe, and the custom actions' DLL, is a
sub-component of it, with its hash; the packages are its properties. Every library is a sub-component of the agent too (the CycloneDX way
to say "contained in it", as a statically linked library is) and a
dependency of each exe. The output depends only on its inputs: the serial
number is derived from the exes' hashes, the time is the commit's, keys and
lists come in a fixed order.
"""
import argparse
import datetime
import hashlib
import json
import os
import subprocess
import sys
import uuid
from urllib.parse import quote

HOST = "x86_64-w64-mingw32"
DESCRIPTIONS = {
    "tovrik-agent.exe": "Tovrik agent, the console program",
    "tovrik-agent-tray.exe": "Tovrik agent without a console window, in the notification area",
    "tovrik-installer-actions.dll": "The installer's custom actions (inside the MSI, run by Windows Installer)",
}
# What the custom actions' DLL links: the C and C++ runtimes, and
# Boost.System's header code through the shared rules.
DLL_LIBS = ("boost", "mingw-w64-crt", "winpthreads", "libstdc++", "libgcc")


def debVersion(package):
    """The installed version of a Debian package, or an error naming it."""
    try:
        out = subprocess.run(["dpkg-query", "-W", "-f=${Version}", package],
                             check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError):
        sys.exit(f"sbom: package {package} is not installed")
    return out.strip()


def upstream(debianVersion):
    """The upstream part of a Debian version: no epoch, no Debian revision."""
    v = debianVersion.split(":", 1)[-1]
    return v.rsplit("-", 1)[0] if "-" in v else v


def purl(package, version, arch):
    return f"pkg:deb/debian/{package}@{quote(version, safe='~.')}?arch={arch}&distro=debian-12"


# What every library's linkage property says: set by main() from the exes.
LINKED_INTO = "statically linked into tovrik-agent.exe"


def staticLib(ref, name, version, licenses, description, package_purl, extra=None):
    c = {
        "type": "library",
        "bom-ref": ref,
        "name": name,
        "version": version,
        "description": description,
        "licenses": licenses,
        "purl": package_purl,
        "properties": [{"name": "tovrik:linkage", "value": LINKED_INTO}],
    }
    c.update(extra or {})
    return c


def lic(spdx_id):
    return {"license": {"id": spdx_id}}


def fromDebianSource(ref, name, debian_version, dsc_sha256, licenses, description):
    """A library built here from a pinned Debian source package."""
    dsc = f"{name}_{debian_version.split(':', 1)[-1]}.dsc"
    return staticLib(ref, name, debian_version, licenses, description,
                     purl(name, debian_version, "source"), {
                         "externalReferences": [{
                             "type": "source-distribution",
                             "url": dsc,
                             "comment": "Debian source package, checked by the build against this SHA-256",
                             "hashes": [{"alg": "SHA-256", "content": dsc_sha256}],
                         }],
                         "pedigree": {"ancestors": [{
                             "type": "library", "name": name, "version": upstream(debian_version),
                         }]},
                     })


def components(args):
    boost_deb = debVersion("libboost1.81-dev")
    boost = upstream(boost_deb)
    boost_parts = [
        ("Asio", "networking and coroutines; header-only"),
        ("Beast", "HTTP and WebSocket; header-only"),
        ("JSON", "compiled into the agent from its header-only source"),
        ("System", "error codes; header-only"),
    ]
    mingw_deb = debVersion("mingw-w64-x86-64-dev")
    gcc_deb = debVersion("g++-mingw-w64-x86-64-posix")
    gcc_lic = [{"expression": "GPL-3.0-or-later WITH GCC-exception-3.1"}]
    return [
        fromDebianSource("openssl", "openssl", args.openssl[0], args.openssl[1], [lic("Apache-2.0")],
                         "OpenSSL: TLS 1.3 and the cryptography of the agent's key and certificate "
                         "(libssl and libcrypto, static)"),
        fromDebianSource("libsodium", "libsodium", args.sodium[0], args.sodium[1], [lic("ISC")],
                         "libsodium: the Edwards25519 arithmetic of pairing"),
        staticLib("boost", "boost", boost, [lic("BSL-1.0")],
                  "Boost C++ libraries, the parts the agent uses (headers of Debian's libboost1.81-dev)",
                  purl("libboost1.81-dev", boost_deb, "all"), {
                      "components": [{
                          "type": "library",
                          "bom-ref": f"boost-{part.lower()}",
                          "name": f"boost-{part.lower()}",
                          "version": boost,
                          "description": f"Boost.{part}: {what}",
                          "licenses": [lic("BSL-1.0")],
                      } for part, what in boost_parts],
                  }),
        staticLib("mingw-w64-crt", "mingw-w64-crt", upstream(mingw_deb),
                  [lic("ZPL-2.1"),
                   {"license": {"name": "public domain and permissive notices: licenses/MinGW-w64-runtime.txt"}}],
                  "MinGW-w64 C runtime start-up and support code (libmingw32, libmingwex, import libraries)",
                  purl("mingw-w64-x86-64-dev", mingw_deb, "all")),
        staticLib("winpthreads", "winpthreads", upstream(mingw_deb),
                  [{"expression": "MIT AND BSD-3-Clause"}],
                  "MinGW-w64's POSIX threads for Windows (libwinpthread, static)",
                  purl("mingw-w64-x86-64-dev", mingw_deb, "all")),
        staticLib("libstdc++", "libstdc++", upstream(gcc_deb), gcc_lic,
                  "GCC's C++ standard library (static)",
                  purl("g++-mingw-w64-x86-64-posix", gcc_deb, "amd64")),
        staticLib("libgcc", "libgcc", upstream(gcc_deb), gcc_lic,
                  "GCC's low-level runtime library (static)",
                  purl("gcc-mingw-w64-x86-64-posix", gcc_deb, "amd64")),
    ]


def tools():
    """What built the exe; not part of it."""
    gcc_deb = debVersion("g++-mingw-w64-x86-64-posix")
    binutils_deb = debVersion("binutils-mingw-w64-x86-64")
    return {"components": [
        {"type": "application", "name": f"{HOST}-g++-posix", "version": upstream(gcc_deb),
         "purl": purl("g++-mingw-w64-x86-64-posix", gcc_deb, "amd64")},
        {"type": "application", "name": f"{HOST}-binutils", "version": upstream(binutils_deb),
         "purl": purl("binutils-mingw-w64-x86-64", binutils_deb, "amd64")},
    ]}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--version", required=True)
    p.add_argument("--epoch", required=True, type=int)
    p.add_argument("--exe", required=True, action="append")
    p.add_argument("--installer-dll")
    p.add_argument("--package", action="append", default=[])
    p.add_argument("--commit", default="")
    p.add_argument("--openssl", nargs=2, required=True, metavar=("DEBIAN_VERSION", "DSC_SHA256"))
    p.add_argument("--sodium", nargs=2, required=True, metavar=("DEBIAN_VERSION", "DSC_SHA256"))
    args = p.parse_args()

    exes = []
    for path in args.exe:
        with open(path, "rb") as f:
            exes.append((os.path.basename(path), hashlib.sha256(f.read()).hexdigest()))
    global LINKED_INTO
    LINKED_INTO = "statically linked into " + " and ".join(name for name, _ in exes)
    libs = components(args)
    dlls = []
    if args.installer_dll:
        with open(args.installer_dll, "rb") as f:
            dlls.append((os.path.basename(args.installer_dll), hashlib.sha256(f.read()).hexdigest()))
    stamp = datetime.datetime.fromtimestamp(args.epoch, datetime.timezone.utc)
    files = [{
        "type": "application",
        "bom-ref": name,
        "name": name,
        "version": args.version,
        "description": DESCRIPTIONS.get(name, "Tovrik agent"),
        "hashes": [{"alg": "SHA-256", "content": sha}],
    } for name, sha in exes] + [{
        "type": "library",
        "bom-ref": name,
        "name": name,
        "version": args.version,
        "description": DESCRIPTIONS[name],
        "hashes": [{"alg": "SHA-256", "content": sha}],
    } for name, sha in dlls]
    agent = {
        "type": "application",
        "bom-ref": "tovrik-agent",
        "name": "tovrik-agent",
        "version": args.version,
        "description": "Tovrik agent for Windows x86-64: " + " and ".join(name for name, _ in exes) +
                       ", static executables" +
                       (", shipped in " + " and in ".join(args.package) if args.package else "") +
                       (f" (the installer with its custom actions, {dlls[0][0]})" if dlls else ""),
        "purl": f"pkg:generic/tovrik-agent@{quote(args.version)}",
        "components": files + libs,
    }
    props = [{"name": "tovrik:package", "value": p} for p in args.package]
    if args.commit:
        props.append({"name": "tovrik:source-commit", "value": args.commit})
    if props:
        agent["properties"] = props
    bom = {
        "$schema": "http://cyclonedx.org/schema/bom-1.6.schema.json",
        "bomFormat": "CycloneDX",
        "specVersion": "1.6",
        # The same files always get the same serial number.
        "serialNumber": "urn:uuid:" + str(uuid.uuid5(uuid.NAMESPACE_URL, ";".join(
            f"{name}/sha256/{sha}" for name, sha in exes + dlls))),
        "version": 1,
        "metadata": {
            "timestamp": stamp.strftime("%Y-%m-%dT%H:%M:%SZ"),
            "tools": tools(),
            "component": agent,
        },
        "dependencies": [{"ref": "tovrik-agent", "dependsOn": [c["bom-ref"] for c in files]}] +
                        [{"ref": c["bom-ref"], "dependsOn": [lib["bom-ref"] for lib in libs]}
                         for c in files if c["type"] == "application"] +
                        [{"ref": c["bom-ref"], "dependsOn": list(DLL_LIBS)}
                         for c in files if c["type"] == "library"] +
                        [{"ref": c["bom-ref"], "dependsOn": []} for c in libs],
    }
    json.dump(bom, sys.stdout, indent=2, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
