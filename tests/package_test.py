#!/usr/bin/python3
"""The release packages, checked as a user and a Debian maintainer meet them.

    package_test.py install BUILD   (CTest) cmake --install of the build tree
        into a temporary prefix, and under DESTDIR with --prefix /usr, gives
        the GNU layout's files; the .deb that CPack makes of the same tree
        holds exactly those files, byte for byte, root's with the usual modes,
        with a computed Installed-Size and Depends; the texts it carries are
        what they claim (the manual page gzip -9n, the changelog with every
        mend of the README, the copyright file machine-readable and saying
        that there is no licence yet); the installed tarvel converts the
        sample.
    package_test.py built PKGDIR    (scripts/test.sh, after scripts/package.sh)
        lintian finds no error and no warning on the .deb; the .deb unpacked
        into a scratch root (dpkg -x) runs and converts the sample; the
        Windows zip holds one folder with tarvel.exe, README.txt and
        COPYRIGHT.txt and no more, the read-me being resources/readme-windows.txt.

Every failed check is printed; the closing line counts them.
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import zipfile

from PIL import Image

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The install's files under its prefix: the GNU layout (GNUInstallDirs).
EXPECTED = sorted([
    "bin/tarvel",
    "share/doc/tarvel/changelog.gz",
    "share/doc/tarvel/copyright",
    "share/man/man1/tarvel.1.gz",
])
ZIP_EXPECTED = sorted(["COPYRIGHT.txt", "README.txt", "tarvel.exe"])

passed = 0
failed = 0


def check(ok, what):
    global passed, failed
    if ok:
        passed += 1
    else:
        failed += 1
        print("FAIL: " + what)
    return ok


def run(args, env=None, cwd=None, umask=None):
    start = None if umask is None else (lambda: os.umask(umask))
    return subprocess.run(args, env=env, cwd=cwd, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, preexec_fn=start)


def files_under(root):
    found = []
    for folder, _, names in os.walk(root):
        for name in names:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def project_version():
    text = read(os.path.join(SOURCE, "CMakeLists.txt")).decode()
    return re.search(r"project\(tarvel VERSION ([0-9.]+)", text).group(1)


def readme_mends():
    """The titles of the README's mends, the bold start of each item."""
    text = read(os.path.join(SOURCE, "README.md")).decode()
    section = text.split("\n## Mended in this version\n", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"^- \*\*(.+?)\*\*", section, re.M)


def check_sample(tarvel, scratch, where):
    """The program converts a copy of the bundled sample into the expected
    pixels and says so."""
    folder = os.path.join(scratch, "sample")
    os.makedirs(folder)
    shutil.copy(os.path.join(SOURCE, "examples", "glow.png"), folder)
    result = run([tarvel, "glow.png"], cwd=folder)
    check(result.returncode == 0, "%s: tarvel glow.png exited %d: %r"
          % (where, result.returncode, result.stdout))
    made = Image.open(os.path.join(folder, "glow.png"))
    expected = Image.open(os.path.join(SOURCE, "examples", "glow.expected.png"))
    check(made.mode == "RGBA" and made.size == expected.size
          and made.tobytes() == expected.convert("RGBA").tobytes(),
          "%s: the converted sample's pixels are not examples/glow.expected.png's" % where)


def check_texts(root):
    """The texts installed under the prefix root."""
    missing = [name for name in EXPECTED if not os.path.isfile(os.path.join(root, name))]
    if not check(not missing, "%s lacks %r" % (root, missing)):
        return
    page = read(os.path.join(root, "share/man/man1/tarvel.1.gz"))
    # gzip -9n: no name, no time, the flag for the slowest compression.
    check(page[:3] == b"\x1f\x8b\x08" and page[3] & 0x08 == 0 and page[4:8] == b"\0\0\0\0"
          and page[8] == 2, "the manual page is not compressed as gzip -9n does")
    check(gzip.decompress(page) == read(os.path.join(SOURCE, "tarvel.1")),
          "the compressed manual page is not tarvel.1")

    log = gzip.decompress(read(os.path.join(root, "share/doc/tarvel/changelog.gz"))).decode()
    version = project_version()
    check(log.startswith("tarvel (%s) " % version),
          "the changelog's newest entry is not version %s: %r" % (version, log[:40]))
    mends = readme_mends()
    check(len(mends) > 0, "no mend found in the README")
    entries = re.findall(r"^    - (.*)$", log, re.M)
    check(len(entries) == len(mends), "the changelog has %d mends, the README %d"
          % (len(entries), len(mends)))
    for title in mends:
        flat = title.replace("`", "")
        check(re.search(r"^    - " + re.escape(flat), log, re.M) is not None,
              "the changelog lacks the mend " + flat)
    long_lines = [line for line in log.splitlines() if len(line) > 80 and not line.startswith(" -- ")]
    check(not long_lines, "changelog lines over 80 columns: %r" % long_lines)
    # Bold, emphasis and code marks; a "*" of a file pattern (*.jpg) is text.
    check("**" not in log and "`" not in log and
          re.search(r"\*[A-Za-z][^*\n]*\*", log.replace("  * ", "")) is None,
          "Markdown marks left in the changelog")
    check(re.search(r"^ -- .+ <.+>  \w{3}, \d{1,2} \w{3} \d{4} \d\d:\d\d:\d\d [+-]\d{4}$",
                    log, re.M) is not None, "the changelog entry has no trailer line")

    copyright = read(os.path.join(root, "share/doc/tarvel/copyright")).decode()
    check(copyright.startswith(
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"),
        "the copyright file is not in the machine-readable format")
    for field in ("Upstream-Name: tarvel\n", "\nFiles: *\n", "\nCopyright: 2026 lodrik",
                  "\nLicense: "):
        check(field in copyright, "the copyright file lacks " + field.strip())
    check("has no licence yet" in copyright, "the copyright file does not say there is no licence")


def test_install(build):
    scratch = tempfile.mkdtemp(prefix="tarvel-install.")
    try:
        prefix = os.path.join(scratch, "prefix")
        result = run(["cmake", "--install", build, "--prefix", prefix, "--strip"])
        check(result.returncode == 0, "cmake --install --prefix failed: %r" % result.stdout)
        installed = files_under(prefix)
        check(installed == EXPECTED, "the install into a prefix gives %r" % installed)

        dest = os.path.join(scratch, "dest")
        env = dict(os.environ, DESTDIR=dest)
        result = run(["cmake", "--install", build, "--prefix", "/usr", "--strip"], env=env)
        check(result.returncode == 0, "cmake --install under DESTDIR failed: %r" % result.stdout)
        check(files_under(dest) == ["usr/" + f for f in EXPECTED],
              "the install under DESTDIR gives %r" % files_under(dest))

        packages = os.path.join(scratch, "packages")
        # Under the narrowest umask: the package's modes must not depend on it.
        result = run(["cpack", "--config", os.path.join(build, "CPackConfig.cmake"), "-B", packages],
                     umask=0o077)
        check(result.returncode == 0, "cpack failed: %r" % result.stdout)
        debs = [n for n in os.listdir(packages) if n.endswith(".deb")]
        if not check(debs == ["tarvel_%s_amd64.deb" % project_version()],
                     "cpack made %r" % debs):
            return
        deb = os.path.join(packages, debs[0])

        listing = run(["dpkg-deb", "--contents", deb]).stdout.decode().splitlines()
        deb_files = []
        deb_dirs = 0
        for line in listing:
            mode, owner, size, _, _, name = line.split(None, 5)
            check(owner == "root/root", "%s is owned by %s" % (name, owner))
            if mode.startswith("d"):
                deb_dirs += 1
                check(mode == "drwxr-xr-x", "the folder %s has mode %s" % (name, mode))
                continue
            deb_files.append(name[len("./usr/"):] if name.startswith("./usr/") else name)
            wanted = "-rwxr-xr-x" if name.startswith("./usr/bin/") else "-rw-r--r--"
            check(mode == wanted, "%s has mode %s, not %s" % (name, mode, wanted))
        check(sorted(deb_files) == installed, "the .deb holds %r, the install %r"
              % (sorted(deb_files), installed))

        root = os.path.join(scratch, "root")
        result = run(["dpkg-deb", "-x", deb, root])
        check(result.returncode == 0, "dpkg-deb -x failed: %r" % result.stdout)
        for name in installed:
            check(read(os.path.join(root, "usr", name)) == read(os.path.join(prefix, name)),
                  "%s differs between the .deb and the install" % name)

        # Installed-Size is counted from the files, Depends by dpkg-shlibdeps.
        control = run(["dpkg-deb", "--field", deb, "Installed-Size", "Depends"]).stdout.decode()
        size = int(re.search(r"^Installed-Size: (\d+)$", control, re.M).group(1))
        total = sum(os.path.getsize(os.path.join(prefix, name)) for name in installed)
        check((total + 1023) // 1024 <= size <= (total + 4096 * deb_dirs + 1023) // 1024,
              "Installed-Size %d KiB for %d bytes in %d folders" % (size, total, deb_dirs))
        depends = re.search(r"^Depends: (.*)$", control, re.M).group(1)
        for library in ("libc6", "libstdc++6", "zlib1g", "libisal2"):
            check(re.search(r"(^|, )%s \(>= [^)]+\)" % re.escape(library), depends) is not None,
                  "Depends lacks %s with its version: %s" % (library, depends))

        check_texts(prefix)
        check_sample(os.path.join(prefix, "bin", "tarvel"), scratch, "the installed tarvel")
    finally:
        shutil.rmtree(scratch)


def test_built(folder):
    version = project_version()
    deb = os.path.join(folder, "tarvel_%s_amd64.deb" % version)
    archive = os.path.join(folder, "tarvel-%s-win64.zip" % version)
    check(os.path.isfile(deb), deb + " is missing")
    check(os.path.isfile(archive), archive + " is missing")

    result = run(["lintian", "--fail-on", "error,warning", "--display-info", deb])
    tags = [line for line in result.stdout.decode().splitlines() if re.match(r"[EWIPX]: ", line)]
    for line in tags:
        print("lintian: " + line)
    check(result.returncode == 0 and not any(line[:2] in ("E:", "W:") for line in tags),
          "lintian reports errors or warnings (exit %d)" % result.returncode)

    scratch = tempfile.mkdtemp(prefix="tarvel-deb.")
    try:
        root = os.path.join(scratch, "root")
        result = run(["dpkg", "-x", deb, root])
        check(result.returncode == 0, "dpkg -x failed: %r" % result.stdout)
        check(files_under(root) == ["usr/" + f for f in EXPECTED],
              "the unpacked .deb holds %r" % files_under(root))
        check_texts(os.path.join(root, "usr"))
        check_sample(os.path.join(root, "usr", "bin", "tarvel"), scratch, "the unpacked tarvel")
    finally:
        shutil.rmtree(scratch)

    # One folder, named as the zip, that unpacks beside the others.
    top = "tarvel-%s-win64/" % version
    with zipfile.ZipFile(archive) as z:
        names = sorted(n[len(top):] if n.startswith(top) else n for n in z.namelist() if n != top)
        check(all(n.startswith(top) for n in z.namelist()), "the zip has entries outside " + top)
        check(names == ZIP_EXPECTED, "the zip holds %r" % names)
        if "README.txt" in names:
            check(z.read(top + "README.txt") == read(os.path.join(SOURCE, "resources", "readme-windows.txt")),
                  "the zip's README.txt is not resources/readme-windows.txt")
        if "tarvel.exe" in names:
            check(z.read(top + "tarvel.exe")[:2] == b"MZ", "the zip's tarvel.exe is no Windows program")
        if "COPYRIGHT.txt" in names:
            notice = z.read(top + "COPYRIGHT.txt")
            lines = notice.split(b"\r\n")
            check(lines[-1] == b"" and not any(b"\r" in l or b"\n" in l for l in lines),
                  "COPYRIGHT.txt has lines that do not end in CR LF: %r" % notice)
            check(b"Copyright 2026 lodrik" in notice and b"has no licence yet" in notice,
                  "COPYRIGHT.txt lacks the copyright or the licence status: %r" % notice)
            check(notice.startswith(b"tarvel %s\r\n" % version.encode()),
                  "COPYRIGHT.txt does not name the version")


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in ("install", "built"):
        print(__doc__)
        return 2
    if sys.argv[1] == "install":
        test_install(os.path.abspath(sys.argv[2]))
    else:
        test_built(os.path.abspath(sys.argv[2]))
    print("package_test %s: %d checks passed, %d failed" % (sys.argv[1], passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
