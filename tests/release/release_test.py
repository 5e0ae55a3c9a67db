#!/usr/bin/python3
"""Checks the Windows release that scripts/build-windows.sh left in dist/:
tovrik-agent.exe (the console program) and tovrik-agent-tray.exe (the same
agent without a console window) are checked alike.

Run by ctest (tests/CMakeLists.txt) with Debian's python3, which has
python3-pefile and python3-jsonschema. Environment:
  TOVRIK_SOURCE_DIR  the checkout
  TOVRIK_CACHE       the cache the release was built with (libraries, sources)
  TOVRIK_SCHEMA_DIR  the CycloneDX schemas (scripts/setup.sh installs them)
The exe is taken from the zip, as a user gets it, and run under Wine
through scripts/wine-run.sh.
"""
import datetime
import hashlib
import json
import os
import re
import shutil
import subprocess
import tempfile
import time
import unittest
import urllib.parse
import uuid
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import jsonschema
import pefile

SOURCE = Path(os.environ["TOVRIK_SOURCE_DIR"])
CACHE = Path(os.environ["TOVRIK_CACHE"])
SCHEMAS = Path(os.environ["TOVRIK_SCHEMA_DIR"])
DIST = SOURCE / "dist"
WINE_RUN = SOURCE / "scripts" / "wine-run.sh"
HOST = "x86_64-w64-mingw32"
EXES = ("tovrik-agent.exe", "tovrik-agent-tray.exe")
# The installer's custom actions, inside the MSI.
ACTIONS = "tovrik-installer-actions.dll"
# PE subsystems: a console program, and one of the Windows GUI (no console).
SUBSYSTEM = {"tovrik-agent.exe": 3, "tovrik-agent-tray.exe": 2}


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=120, **kw)


def sha256(data):
    return hashlib.sha256(data).hexdigest()


def wineVersion(exe):
    """What the exe prints for -version under Wine."""
    r = run([str(WINE_RUN), str(exe), "-version"])
    assert r.returncode == 0, f"{exe} -version: exit {r.returncode}: {r.stderr}"
    return r.stdout.replace("\r\n", "\n")


def sourceEpoch():
    r = run(["git", "-C", str(SOURCE), "log", "-1", "--format=%ct"])
    return int(r.stdout) if r.returncode == 0 else int((SOURCE / "VERSION").stat().st_mtime)


def pinned(name):
    """A value pinned in scripts/build-windows.sh, e.g. openssl_version."""
    text = (SOURCE / "scripts" / "build-windows.sh").read_text()
    return re.search(rf"^{name}=(\S+)", text, re.M).group(1)


def header(path, macro):
    return re.search(rf"#\s*define\s+{macro}\s+(.+)", Path(path).read_text()).group(1).strip()


def libsDir():
    """The cache folder of the Windows libraries that this toolchain builds."""
    r = run([str(SOURCE / "scripts" / "build-windows.sh"), "--libs-dir"],
            env={**os.environ, "TOVRIK_CACHE": str(CACHE)})
    assert r.returncode == 0, f"build-windows.sh --libs-dir: {r.stderr}"
    return Path(r.stdout.strip().splitlines()[-1])


def debVersion(package):
    return run(["dpkg-query", "-W", "-f=${Version}", package]).stdout.strip()


class Release(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.version = (SOURCE / "VERSION").read_text().strip()
        cls.name = f"tovrik-agent-{cls.version}-windows-x86_64"
        cls.zipPath = DIST / f"{cls.name}.zip"
        cls.tmp = Path(tempfile.mkdtemp(prefix="release-test."))
        with zipfile.ZipFile(cls.zipPath) as z:
            z.extractall(cls.tmp)
        cls.folder = cls.tmp / cls.name
        cls.exes = {name: cls.folder / name for name in EXES}
        cls.bom = json.loads((DIST / f"{cls.name}.cdx.json").read_text())

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    # --- dist/ and the zip -----------------------------------------------------

    def test_checksums_cover_dist(self):
        sums = (DIST / "SHA256SUMS").read_text().splitlines()
        listed = sorted(line.split("  ", 1)[1] for line in sums)
        self.assertEqual(listed, sorted(p.name for p in DIST.iterdir() if p.name != "SHA256SUMS"))
        self.assertEqual(sorted(listed), [f"{self.name}.cdx.json", f"{self.name}.msi", f"{self.name}.zip"])
        r = run(["sha256sum", "-c", "--strict", "SHA256SUMS"], cwd=DIST)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)

    def test_zip_entries_are_fixed(self):
        epoch = sourceEpoch()
        when = datetime.datetime.fromtimestamp(epoch, datetime.timezone.utc)
        with zipfile.ZipFile(self.zipPath) as z:
            infos = z.infolist()
            names = [i.filename for i in infos]
            self.assertEqual(names, sorted(names, key=str.encode), "entries in path order")
            self.assertEqual(sorted(names), sorted([
                f"{self.name}/README.txt",
                f"{self.name}/tovrik-agent.exe",
                f"{self.name}/tovrik-agent-tray.exe",
                f"{self.name}/{self.name}.cdx.json",
                *(f"{self.name}/licenses/{n}.txt" for n in (
                    "Boost", "GCC-runtime-library-exception", "MinGW-w64-runtime",
                    "OpenSSL", "libsodium")),
            ]))
            for i in infos:
                with self.subTest(entry=i.filename):
                    self.assertEqual(i.date_time, (when.year, when.month, when.day, when.hour,
                                                   when.minute, when.second - when.second % 2))
                    self.assertEqual(i.extra, b"")
                    self.assertEqual(i.create_system, 3)
            self.assertEqual(z.read(f"{self.name}/{self.name}.cdx.json"),
                             (DIST / f"{self.name}.cdx.json").read_bytes())

    def test_no_build_time_or_path_in_what_is_shipped(self):
        # The levers of a reproducible build that a change could undo; the
        # whole check, a second build elsewhere, is scripts/check-reproducible.sh.
        shipped = {}
        for name, path in self.exes.items():
            with self.subTest(exe=name):
                pe = pefile.PE(str(path))
                self.assertEqual(pe.FILE_HEADER.TimeDateStamp, 0)
                self.assertEqual(pe.DIRECTORY_ENTRY_RESOURCE.struct.TimeDateStamp, 0)
                self.assertFalse(hasattr(pe, "DIRECTORY_ENTRY_DEBUG"))
                self.assertEqual(pe.OPTIONAL_HEADER.Subsystem, SUBSYSTEM[name])
                exe = path.read_bytes()
                # The sources' names, wherever they reach the code, in the one
                # form a compiler behind ccache sees them: from the build
                # directory.
                names = set(re.findall(rb"[\x21-\x7e]*internal/\w+/\w+\.[ch]pp", exe))
                self.assertTrue(names)
                self.assertEqual({n for n in names if not n.startswith(b"../internal/")}, set())
                shipped[name] = exe
        libs = [libsDir() / "lib" / n for n in ("libcrypto.a", "libssl.a", "libsodium.a")]
        shipped.update({lib.name: lib.read_bytes() for lib in libs})
        for path in {str(SOURCE), str(SOURCE.resolve()), str(CACHE), str(CACHE.resolve())}:
            for name, data in shipped.items():
                self.assertNotIn(path.encode(), data, name)
        # OpenSSL's built-on date is its Debian package's.
        builtOn = re.search(rb"built on: ([^\0]+) UTC", shipped["libcrypto.a"]).group(1).decode()
        changelog = re.search(r"^ -- .+>  (.+)$", self.debianChangelog("openssl"), re.M).group(1)
        self.assertEqual(datetime.datetime.strptime(builtOn, "%a %b %d %H:%M:%S %Y").replace(
            tzinfo=datetime.timezone.utc), datetime.datetime.strptime(changelog, "%a, %d %b %Y %H:%M:%S %z"))

    @staticmethod
    def debianChangelog(name):
        """The debian/changelog of a cached source package, from its debian.tar.xz."""
        tar = CACHE / "src" / f"{name}_{pinned(name + '_version').split(':')[-1]}.debian.tar.xz"
        return run(["tar", "-xOJf", str(tar), "debian/changelog"]).stdout

    # --- One version --------------------------------------------------------------

    def test_one_version_everywhere(self):
        v = self.version
        self.assertRegex(v, r"^\d+\.\d+\.\d+")
        numbers = [int(n) for n in re.match(r"(\d+)\.(\d+)\.(\d+)", v).groups()] + [0]
        for name, path in self.exes.items():
            with self.subTest(exe=name):
                # The windowless exe says it on standard output too, when it
                # has one (here a pipe).
                self.assertEqual(wineVersion(path), f"tovrik-agent {v}\n")
                strings = self.versionStrings(path)
                self.assertEqual(strings["FileVersion"], v)
                self.assertEqual(strings["ProductVersion"], v)
                fixed = pefile.PE(str(path), fast_load=False).VS_FIXEDFILEINFO[0]
                self.assertEqual([fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
                                  fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF], numbers)
        self.assertEqual(self.bom["metadata"]["component"]["version"], v)
        guide = (self.folder / "README.txt").read_text()
        self.assertIn(f"    Tovrik agent {v} listening on http://127.0.0.1:8730", guide)
        self.assertIn(f"Get-FileHash .\\{self.name}.zip", guide)
        self.assertNotIn("@VERSION@", guide)

    # --- What the exe says it is -------------------------------------------------

    def versionStrings(self, exe):
        pe = pefile.PE(str(exe))
        out = {}
        for info in pe.FileInfo[0]:
            if info.Key == b"StringFileInfo":
                for table in info.StringTable:
                    out.update({k.decode(): v.decode() for k, v in table.entries.items()})
        return out

    def resources(self, exe, kind):
        """{id: bytes} of one resource type of an exe."""
        pe = pefile.PE(str(exe))
        out = {}
        for t in pe.DIRECTORY_ENTRY_RESOURCE.entries:
            if t.id == kind:
                for entry in t.directory.entries:
                    for lang in entry.directory.entries:
                        d = lang.data.struct
                        out[entry.id] = pe.get_data(d.OffsetToData, d.Size)
        return out

    def test_version_resource(self):
        for name, path in self.exes.items():
            with self.subTest(exe=name):
                s = self.versionStrings(path)
                # Both are "Tovrik agent": the name Task Manager lists for the
                # start at sign-in.
                for key, want in {"FileDescription": "Tovrik agent", "ProductName": "Tovrik",
                                  "CompanyName": "Tovrik", "OriginalFilename": name,
                                  "InternalName": name.removesuffix(".exe")}.items():
                    self.assertEqual(s.get(key), want, key)
                self.assertIn("Tovrik", s.get("LegalCopyright", ""))

    def test_manifest(self):
        ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
              "c": "urn:schemas-microsoft-com:compatibility.v1",
              "ws05": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
              "ws16": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
              "ws19": "http://schemas.microsoft.com/SMI/2019/WindowsSettings"}
        for name, path in self.exes.items():
            with self.subTest(exe=name):
                manifests = self.resources(path, pefile.RESOURCE_TYPE["RT_MANIFEST"])
                self.assertEqual(list(manifests), [1])
                root = ET.fromstring(manifests[1])
                level = root.find("v3:trustInfo/v3:security/v3:requestedPrivileges/"
                                  "v3:requestedExecutionLevel", ns)
                self.assertEqual(level.get("level"), "asInvoker")
                self.assertEqual([e.get("Id") for e in
                                  root.findall("c:compatibility/c:application/c:supportedOS", ns)],
                                 ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"])  # Windows 10 and 11
                settings = root.find("v3:application/v3:windowsSettings", ns)
                self.assertEqual(settings.find("ws19:activeCodePage", ns).text, "UTF-8")
                self.assertEqual(settings.find("ws16:longPathAware", ns).text, "true")
                # The windowless one shows a menu: today's controls, and drawn
                # for each monitor's scale.
                controls = [a.get("name") for a in root.findall(
                    "v1:dependency/v1:dependentAssembly/v1:assemblyIdentity", ns)]
                dpi = settings.find("ws16:dpiAwareness", ns)
                if name == "tovrik-agent-tray.exe":
                    self.assertEqual(controls, ["Microsoft.Windows.Common-Controls"])
                    self.assertEqual(dpi.text, "PerMonitorV2")
                    self.assertEqual(settings.find("ws05:dpiAware", ns).text, "true/pm")
                else:
                    self.assertEqual(controls, [])
                    self.assertIsNone(dpi)

    def test_icon_is_the_committed_one_and_its_script_makes_it(self):
        ico = (SOURCE / "packaging" / "windows" / "tovrik-agent.ico").read_bytes()
        count = int.from_bytes(ico[4:6], "little")
        images = []
        for i in range(count):
            size, offset = (int.from_bytes(ico[6 + 16 * i + o:6 + 16 * i + o + 4], "little") for o in (8, 12))
            images.append(ico[offset:offset + size])
        for name, path in self.exes.items():
            with self.subTest(exe=name):
                self.assertEqual(sorted(self.resources(path, pefile.RESOURCE_TYPE["RT_ICON"]).values()),
                                 sorted(images))
                self.assertEqual(list(self.resources(path, pefile.RESOURCE_TYPE["RT_GROUP_ICON"])), [1])
        widths = sorted(ico[6 + 16 * i] or 256 for i in range(count))
        self.assertEqual(widths, [16, 24, 32, 48, 256])
        made = self.tmp / "made.ico"
        r = run([str(SOURCE / "packaging" / "windows" / "make-icon.py"), str(made)])
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(made.read_bytes(), ico, "make-icon.py no longer makes the committed icon")

    # --- The bill of materials -------------------------------------------------

    def validator(self):
        main = json.loads((SCHEMAS / "bom-1.6.SNAPSHOT.schema.json").read_text())
        refs = {}
        for f in ("spdx.SNAPSHOT.schema.json", "jsf-0.82.SNAPSHOT.schema.json"):
            schema = json.loads((SCHEMAS / f).read_text())
            # bom-1.6 names them by file name, relative to its own $id; held
            # here, so that nothing is fetched.
            refs[schema["$id"]] = schema
            refs[urllib.parse.urljoin(main["$id"], f)] = schema
        resolver = jsonschema.RefResolver.from_schema(main, store=refs)
        return jsonschema.Draft7Validator(main, resolver=resolver, format_checker=jsonschema.FormatChecker())

    def test_a_toolchain_upgrade_selects_new_libraries(self):
        # The libraries' cache folder is keyed on the installed toolchain's
        # exact package versions: after Debian updates any of them, a warm
        # machine builds the libraries again, as a cold one would.
        here = libsDir()
        self.assertEqual(libsDir(), here)
        stamp = (here / "stamp").read_text()
        shim = self.tmp / "dpkg-shim"
        shim.mkdir(exist_ok=True)
        real = shutil.which("dpkg-query")
        seen = {here}
        for package in ("gcc-mingw-w64-x86-64-posix", "g++-mingw-w64-x86-64-posix",
                        "binutils-mingw-w64-x86-64", "mingw-w64-x86-64-dev", "mingw-w64-common"):
            with self.subTest(package=package):
                self.assertIn(f"{package}={debVersion(package)}", stamp)
                # dpkg-query as after an upgrade of this one package.
                (shim / "dpkg-query").write_text(
                    f'#!/bin/sh\n{real} "$@" | sed "s/^{package}=.*/{package}=99:upgraded/"\n')
                (shim / "dpkg-query").chmod(0o755)
                r = run([str(SOURCE / "scripts" / "build-windows.sh"), "--libs-dir"],
                        env={**os.environ, "TOVRIK_CACHE": str(CACHE),
                             "PATH": f"{shim}:{os.environ['PATH']}"})
                self.assertEqual(r.returncode, 0, r.stderr)
                other = Path(r.stdout.strip().splitlines()[-1])
                self.assertEqual(other.parent, here.parent)
                self.assertNotIn(other, seen)
                seen.add(other)

    def test_a_failed_library_build_leaves_nothing(self):
        # The libraries and GoogleTest are each made in a work folder and
        # moved into place whole: a build that fails part-way leaves neither
        # its work folder nor anything a later build would trust. In a cache
        # of the test's own: the verified sources linked in (nothing is
        # fetched), or the libraries' folder without its GoogleTest.
        here = libsDir()
        cases = [
            ("libraries", "make", "--libs-only", "building the libraries failed",
             ["apt", "src"], "build-deps.log"),
            ("GoogleTest", "cmake", "--tests", "building GoogleTest failed",
             [here.name], "build-gtest.log"),
        ]
        for name, tool, flag, said, linked, log in cases:
            with self.subTest(name):
                cache = self.tmp / f"cache-{tool}"
                cache.mkdir()
                for d in linked:
                    self.assertEqual(run(["cp", "-al", str(CACHE / d), str(cache / d)]).returncode, 0)
                shutil.rmtree(cache / here.name / "gtest", ignore_errors=True)
                shim = self.tmp / f"{tool}-shim"
                shim.mkdir()
                # It configures; its build fails.
                (shim / tool).write_text(
                    '#!/bin/sh\ncase "$*" in *--build*|"") exit 1 ;; *-j*) exit 1 ;; esac\n'
                    f'exec {shutil.which(tool)} "$@"\n')
                (shim / tool).chmod(0o755)
                r = run([str(SOURCE / "scripts" / "build-windows.sh"), flag],
                        env={**os.environ, "TOVRIK_CACHE": str(cache),
                             "PATH": f"{shim}:{os.environ['PATH']}"})
                self.assertNotEqual(r.returncode, 0, r.stderr)
                self.assertIn(said, r.stderr)
                self.assertEqual(sorted(p.name for p in cache.iterdir()), sorted(linked + [log]))
                self.assertFalse((cache / here.name / "gtest").exists())

    def test_sbom_validates_against_cyclonedx_1_6(self):
        v = self.validator()
        errors = sorted(v.iter_errors(self.bom), key=lambda e: list(e.path))
        self.assertEqual([f"{list(e.path)}: {e.message}" for e in errors], [])
        # The validator is not a yes-man: a wrong value, a missing field and
        # a malformed reference each fail. (Debian's jsonschema checks the
        # iri-reference format through python3-rfc3987, but not date-time:
        # the time is compared exactly below.)
        at = len(EXES) + 1  # the libraries follow the exes and the custom actions
        openssl = self.bom["metadata"]["component"]["components"][at]
        self.assertEqual(openssl["name"], "openssl")
        for spoil in (lambda b: b["metadata"]["component"]["components"][at].update(type="linked"),
                      lambda b: b.pop("bomFormat"),
                      lambda b: b["metadata"]["component"]["components"][at]["externalReferences"][0]
                      .update(url="not a reference")):
            bad = json.loads(json.dumps(self.bom))
            spoil(bad)
            self.assertFalse(v.is_valid(bad))

    def test_sbom_describes_these_exes_at_the_commits_time(self):
        agent = self.bom["metadata"]["component"]
        parts = {c["bom-ref"]: c for c in agent["components"]}
        hashes = {name: sha256(path.read_bytes()) for name, path in self.exes.items()}
        for name, exeHash in hashes.items():
            self.assertEqual(parts[name]["type"], "application")
            self.assertEqual(parts[name]["version"], self.version)
            self.assertEqual(parts[name]["hashes"], [{"alg": "SHA-256", "content": exeHash}])
        hashes[ACTIONS] = sha256(Installer.stream(self.tmp, DIST / f"{self.name}.msi", "Binary.Actions"))
        self.assertEqual(parts[ACTIONS]["hashes"], [{"alg": "SHA-256", "content": hashes[ACTIONS]}])
        deps = {d["ref"]: d["dependsOn"] for d in self.bom["dependencies"]}
        self.assertEqual(deps["tovrik-agent"], [*EXES, ACTIONS])
        self.assertEqual(self.bom["serialNumber"], "urn:uuid:" + str(uuid.uuid5(
            uuid.NAMESPACE_URL, ";".join(f"{n}/sha256/{hashes[n]}" for n in [*EXES, ACTIONS]))))
        # What ships: both packages.
        self.assertEqual([p["value"] for p in agent["properties"] if p["name"] == "tovrik:package"],
                         [f"{self.name}.zip", f"{self.name}.msi"])
        when = datetime.datetime.fromtimestamp(sourceEpoch(), datetime.timezone.utc)
        self.assertEqual(self.bom["metadata"]["timestamp"], when.strftime("%Y-%m-%dT%H:%M:%SZ"))

    def test_sbom_lists_what_was_built_into_the_exe(self):
        agent = self.bom["metadata"]["component"]
        libs = {c["bom-ref"]: c for c in agent["components"] if c["bom-ref"] not in (*EXES, ACTIONS)}
        deps = {d["ref"]: d["dependsOn"] for d in self.bom["dependencies"]}
        for exe in EXES:
            self.assertEqual(sorted(deps[exe]), sorted(libs), exe)
        # The custom actions: the runtimes, no OpenSSL, no libsodium.
        self.assertEqual(sorted(deps[ACTIONS]), sorted(set(libs) - {"openssl", "libsodium"}))
        for c in libs.values():
            self.assertIn({"name": "tovrik:linkage",
                           "value": "statically linked into tovrik-agent.exe and tovrik-agent-tray.exe"},
                          c["properties"], c["name"])

        # Each version as the build has it: the pins, the cache's stamp and
        # headers, the checked .dsc files, the installed toolchain.
        prefix = libsDir()
        stamp = (prefix / "stamp").read_text()
        mingw = ".".join(header(f"/usr/{HOST}/include/_mingw_mac.h", f"__MINGW64_VERSION_{p}")
                         for p in ("MAJOR", "MINOR", "BUGFIX"))
        boost = int(header("/usr/include/boost/version.hpp", "BOOST_VERSION"))
        # Debian's MinGW GCC knows only its major version ("12-posix"); the
        # rest comes from its package.
        macros = run([f"{HOST}-g++-posix", "-dM", "-E", "-x", "c++", "/dev/null"]).stdout
        gcc = debVersion("g++-mingw-w64-x86-64-posix").split("-")[0]
        self.assertTrue(gcc.startswith(re.search(r"#define __GNUC__ (\d+)", macros).group(1) + "."), gcc)
        built = {
            "openssl": (pinned("openssl_version"), header(prefix / "include/openssl/opensslv.h",
                                                          "OPENSSL_VERSION_STR").strip('"')),
            "libsodium": (pinned("sodium_version"), header(prefix / "include/sodium/version.h",
                                                           "SODIUM_VERSION_STRING").strip('"')),
        }
        for ref, (debian, upstream) in built.items():
            with self.subTest(component=ref):
                c = libs[ref]
                self.assertEqual(c["version"], debian)
                self.assertIn(f"{ref.replace('lib', '')}={debian}", stamp)
                self.assertEqual(c["pedigree"]["ancestors"][0]["version"], upstream)
                source = c["externalReferences"][0]
                dsc = CACHE / "src" / source["url"]
                pin = pinned(f"{ref.replace('lib', '')}_dsc_sha256")
                self.assertEqual(source["hashes"], [{"alg": "SHA-256", "content": pin}])
                self.assertEqual(sha256(dsc.read_bytes()), pin)
        want = {
            "boost": f"{boost // 100000}.{boost // 100 % 1000}.{boost % 100}",
            "mingw-w64-crt": mingw, "winpthreads": mingw, "libstdc++": gcc, "libgcc": gcc,
        }
        for ref, version in want.items():
            self.assertEqual(libs[ref]["version"], version, ref)
        self.assertIn(debVersion("libboost1.81-dev").replace("+", "%2B"), libs["boost"]["purl"])
        self.assertIn(debVersion("mingw-w64-x86-64-dev"), libs["winpthreads"]["purl"])
        self.assertEqual(sorted(p["name"] for p in libs["boost"]["components"]),
                         ["boost-asio", "boost-beast", "boost-json", "boost-system"])

        licences = {"openssl": "Apache-2.0", "libsodium": "ISC", "boost": "BSL-1.0",
                    "mingw-w64-crt": "ZPL-2.1", "winpthreads": "MIT AND BSD-3-Clause",
                    "libstdc++": "GPL-3.0-or-later WITH GCC-exception-3.1",
                    "libgcc": "GPL-3.0-or-later WITH GCC-exception-3.1"}
        for ref, want in licences.items():
            ls = libs[ref]["licenses"]
            found = [l.get("expression") or l["license"].get("id") for l in ls]
            self.assertIn(want, found, ref)


class Installer(unittest.TestCase):
    """The MSI as built: what Windows Installer reads from it. What it does
    when run is tests/installer/installer_test.py's."""

    @classmethod
    def setUpClass(cls):
        cls.version = (SOURCE / "VERSION").read_text().strip()
        cls.name = f"tovrik-agent-{cls.version}-windows-x86_64"
        cls.msi = DIST / f"{cls.name}.msi"
        cls.tmp = Path(tempfile.mkdtemp(prefix="release-msi."))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @staticmethod
    def stream(tmp, msi, name):
        r = subprocess.run(["msiinfo", "extract", str(msi), name], capture_output=True, timeout=60)
        assert r.returncode == 0, r.stderr
        return r.stdout

    def table(self, name):
        """A table's rows as lists of fields (msiinfo export: three header lines)."""
        r = run(["msiinfo", "export", str(self.msi), name])
        self.assertEqual(r.returncode, 0, r.stderr)
        return [line.rstrip("\r").split("\t") for line in r.stdout.splitlines()[3:]]

    def test_same_files_as_the_zip(self):
        out = self.tmp / "extract"
        r = run(["msiextract", "-C", str(out), str(self.msi)])
        self.assertEqual(r.returncode, 0, r.stderr)
        folder = next(out.rglob("tovrik-agent.exe")).parent
        self.assertEqual(folder.name, "Tovrik agent")
        self.assertEqual(folder.parent.name, "Programs")
        with zipfile.ZipFile(DIST / f"{self.name}.zip") as z:
            zipped = {n.split("/", 1)[1]: z.read(n) for n in z.namelist() if not n.endswith(".cdx.json")}
        installed = {p.relative_to(folder).as_posix(): p.read_bytes() for p in folder.rglob("*") if p.is_file()}
        self.assertEqual(sorted(installed), sorted(zipped))
        for name in zipped:
            self.assertEqual(installed[name], zipped[name], name)

    def test_per_user_with_one_entry_and_its_actions_in_order(self):
        r = run(["msiinfo", "suminfo", str(self.msi)])
        # Word Count 10: compressed (2), no elevation needed (8).
        self.assertIn("Source: 10 (a)", r.stdout)
        self.assertIn("Template: x64;1033", r.stdout)
        props = dict(row[:2] for row in self.table("Property"))
        self.assertNotIn("ALLUSERS", props)
        self.assertEqual(props["ProductVersion"], self.version)
        self.assertEqual(props["ARPPRODUCTICON"], "agent.ico")
        # The product code is the version's: a rebuild is the same product.
        self.assertEqual(props["ProductCode"], "{%s}" % str(uuid.uuid5(
            uuid.UUID(props["UpgradeCode"]), f"product {self.version}")).upper())
        seq = {row[0]: (row[1], int(row[2])) for row in self.table("InstallExecuteSequence")}
        order = ["FindRelatedProducts", "FindInstalledVersion", "LaunchConditions", "CostFinalize",
                 "Prepare", "InstallValidate", "InstallInitialize", "RemoveExistingProducts",
                 "InstallFiles", "InstallFinalize", "Finish", "RemoveSignIn"]
        self.assertEqual(sorted(order, key=lambda a: seq[a][1]), order)
        self.assertEqual(seq["RestartAfterFailure"][1], -3)
        self.assertEqual(seq["RemoveSignIn"][0], 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE')
        # The downgrade's message names both versions.
        (condition, message), = self.table("LaunchCondition")
        self.assertEqual(condition, "NOT WIX_DOWNGRADE_DETECTED")
        self.assertIn("Tovrik agent [TOVRIK_INSTALLED_VERSION] is installed, newer than this package's "
                      "[ProductVersion]", message)
        shortcut, = self.table("Shortcut")
        self.assertEqual(shortcut[2].split("|")[-1], "Tovrik agent")
        self.assertEqual(shortcut[4], "[INSTALLFOLDER]tovrik-agent-tray.exe")

    def test_same_bytes_from_another_folder_at_another_time(self):
        # scripts/check-reproducible.sh builds everything again; this is the
        # packing alone, with wixl's own sources of change (clock, folder).
        out = self.tmp / "extract2"
        run(["msiextract", "-C", str(out), str(self.msi)])
        stages = [self.tmp / "a", self.tmp / "b" / "deeper"]
        for stage in stages:
            shutil.copytree(next(out.rglob("tovrik-agent.exe")).parent, stage)
        dll = self.tmp / ACTIONS
        dll.write_bytes(self.stream(self.tmp, self.msi, "Binary.Actions"))
        made = []
        for i, stage in enumerate(stages):
            msi = self.tmp / f"again-{i}.msi"
            if i:
                time.sleep(1.1)  # another second on the clock
            r = run([str(SOURCE / "scripts" / "pack-msi.sh"), str(msi), str(stage), self.version, str(dll)],
                    env={**os.environ, "SOURCE_DATE_EPOCH": "1700000000"})
            self.assertEqual(r.returncode, 0, r.stderr)
            made.append(msi.read_bytes())
        self.assertEqual(made[0], made[1])
        r = run([str(SOURCE / "scripts" / "pack-msi.sh"), str(self.tmp / "bad.msi"), str(stages[0]),
                 "1.2", str(dll)], env={**os.environ, "SOURCE_DATE_EPOCH": "1700000000"})
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("MAJOR.MINOR.PATCH", r.stderr)


class Signing(unittest.TestCase):
    """The signing path, with a throwaway CA and code-signing certificate."""

    PASSWORD = "not-on-any-command-line-4242"

    @classmethod
    def setUpClass(cls):
        cls.tmp = Path(tempfile.mkdtemp(prefix="release-sign."))
        version = (SOURCE / "VERSION").read_text().strip()
        name = f"tovrik-agent-{version}-windows-x86_64"
        with zipfile.ZipFile(DIST / f"{name}.zip") as z:
            cls.unsigned = cls.tmp / "unsigned.exe"
            cls.unsigned.write_bytes(z.read(f"{name}/tovrik-agent.exe"))
            cls.unsignedTray = cls.tmp / "unsigned-tray.exe"
            cls.unsignedTray.write_bytes(z.read(f"{name}/tovrik-agent-tray.exe"))
        cls.ca = cls.makeCa("ca")
        cls.otherCa = cls.makeCa("other-ca")
        cls.pfx = cls.tmp / "signer.pfx"
        cls.passFile = cls.tmp / "pass"
        cls.passFile.write_text(cls.PASSWORD + "\n")
        t = cls.tmp
        ext = t / "ext.cnf"
        ext.write_text("basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\n"
                       "extendedKeyUsage=codeSigning\n")
        cls.openssl("req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", t / "signer.key",
                    "-subj", "/CN=Tovrik test signer", "-out", t / "signer.csr")
        cls.openssl("x509", "-req", "-in", t / "signer.csr", "-CA", t / "ca.pem", "-CAkey", t / "ca.key",
                    "-CAcreateserial", "-days", "2", "-extfile", ext, "-out", t / "signer.pem")
        cls.openssl("pkcs12", "-export", "-inkey", t / "signer.key", "-in", t / "signer.pem",
                    "-certfile", t / "ca.pem", "-passout", f"file:{cls.passFile}", "-out", cls.pfx)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, ignore_errors=True)

    @classmethod
    def openssl(cls, *args):
        r = run(["openssl", *map(str, args)])
        assert r.returncode == 0, r.stderr

    @classmethod
    def makeCa(cls, name):
        cls.openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", cls.tmp / f"{name}.key",
                    "-subj", f"/CN=Tovrik test {name}", "-days", "2",
                    "-addext", "basicConstraints=critical,CA:TRUE",
                    "-addext", "keyUsage=critical,keyCertSign,cRLSign", "-out", cls.tmp / f"{name}.pem")
        return cls.tmp / f"{name}.pem"

    def sign(self, *exes, **env):
        e = {k: v for k, v in os.environ.items() if not k.startswith("TOVRIK_SIGN_")}
        # The signing time: now, within the throwaway certificate's life.
        e["SOURCE_DATE_EPOCH"] = str(int(datetime.datetime.now().timestamp()))
        e.update({k: str(v) for k, v in env.items()})
        return run([str(SOURCE / "scripts" / "sign-exe.sh"), *map(str, exes)], env=e)

    def verify(self, exe, ca):
        return run(["osslsigncode", "verify", "-CAfile", str(ca), "-in", str(exe)])

    def test_signed_exes_verify_and_still_run(self):
        exe = self.tmp / "tovrik-agent.exe"
        tray = self.tmp / "tovrik-agent-tray.exe"
        shutil.copy(self.unsigned, exe)
        shutil.copy(self.unsignedTray, tray)
        # osslsigncode behind a stand-in that records its command line, as ps
        # would show it.
        shim = self.tmp / "shim"
        shim.mkdir()
        argv = self.tmp / "argv"
        real = shutil.which("osslsigncode")
        (shim / "osslsigncode").write_text(f'#!/bin/sh\necho "$@" >> {argv}\nexec {real} "$@"\n')
        (shim / "osslsigncode").chmod(0o755)
        r = self.sign(exe, tray, TOVRIK_SIGN_PFX=self.pfx, TOVRIK_SIGN_PASS_FILE=self.passFile,
                      PATH=f"{shim}:{os.environ['PATH']}")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(argv.read_text().count("-h sha256"), 2)
        self.assertNotIn(self.PASSWORD, argv.read_text() + r.stdout + r.stderr)
        version = (SOURCE / "VERSION").read_text().strip()
        for signed in (exe, tray):
            with self.subTest(exe=signed.name):
                ok = self.verify(signed, self.ca)
                self.assertEqual(ok.returncode, 0, ok.stdout + ok.stderr)
                self.assertNotEqual(self.verify(signed, self.otherCa).returncode, 0,
                                    "trusted by a stranger CA")
                self.assertEqual(wineVersion(signed), f"tovrik-agent {version}\n")
        self.assertNotEqual(self.verify(self.unsigned, self.ca).returncode, 0, "unsigned exe accepted")

    def test_signed_installer_verifies(self):
        version = (SOURCE / "VERSION").read_text().strip()
        msi = self.tmp / "agent.msi"
        shutil.copy(DIST / f"tovrik-agent-{version}-windows-x86_64.msi", msi)
        unsigned = msi.read_bytes()
        r = self.sign(msi, TOVRIK_SIGN_PFX=self.pfx, TOVRIK_SIGN_PASS_FILE=self.passFile)
        self.assertEqual(r.returncode, 0, r.stderr)
        ok = self.verify(msi, self.ca)
        self.assertEqual(ok.returncode, 0, ok.stdout + ok.stderr)
        self.assertNotEqual(self.verify(msi, self.otherCa).returncode, 0, "trusted by a stranger CA")
        # A package changed after signing no longer verifies.
        data = bytearray(msi.read_bytes())
        self.assertNotEqual(bytes(data), unsigned)
        data[len(data) // 3] ^= 0xFF
        msi.write_bytes(data)
        self.assertNotEqual(self.verify(msi, self.ca).returncode, 0, "a changed package verified")

    def test_signing_is_reproducible(self):
        a, b = self.tmp / "a.exe", self.tmp / "b.exe"
        for exe in (a, b):
            shutil.copy(self.unsigned, exe)
            r = self.sign(exe, TOVRIK_SIGN_PFX=self.pfx, TOVRIK_SIGN_PASS_FILE=self.passFile,
                          SOURCE_DATE_EPOCH=1700000000)
            self.assertEqual(r.returncode, 0, r.stderr)
        self.assertNotEqual(a.read_bytes(), self.unsigned.read_bytes())
        self.assertEqual(a.read_bytes(), b.read_bytes())

    def test_without_certificate_or_with_a_wrong_password(self):
        exe = self.tmp / "c.exe"
        shutil.copy(self.unsigned, exe)
        r = self.sign(exe)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("unsigned", r.stderr)
        wrong = self.tmp / "wrong-pass"
        wrong.write_text("not the password\n")
        r = self.sign(exe, TOVRIK_SIGN_PFX=self.pfx, TOVRIK_SIGN_PASS_FILE=wrong)
        self.assertNotEqual(r.returncode, 0)
        self.assertIn("signing", r.stderr)
        self.assertEqual(exe.read_bytes(), self.unsigned.read_bytes(), "a failed signing changed the exe")


if __name__ == "__main__":
    unittest.main(verbosity=2)
