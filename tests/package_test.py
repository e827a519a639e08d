#!/usr/bin/python3
"""The release packages, checked as a user and a Debian maintainer meet them.

    package_test.py install BUILD   (CTest) cmake --install of the build tree
        into a temporary prefix, and under DESTDIR with --prefix /usr, gives
        the GNU layout's files; the .deb that CPack makes of the same tree
        holds exactly those files, byte for byte, root's with the usual modes,
        with a computed Installed-Size and Depends (the desktop entry alone
        differs from the prefix's: it names the wrapper under its prefix);
        the texts it carries are what they claim (the manual page gzip -9n,
        the changelog with every mend of the README, the copyright file
        machine-readable and saying that there is no licence yet); the
        desktop entry passes desktop-file-validate and runs the installed
        wrapper, the icons are the picture of tarvel.exe's icon; the
        installed tarvel converts the sample.
    package_test.py desktop BUILD   (CTest) the desktop entry's wrapper,
        installed, run on a pseudo-terminal: the files reach tarvel one
        argument each, a failed run waits for Enter with the prompt in the
        locale's language and character set, an all-saved one does not.
    package_test.py desktop-x BUILD (CTest) the installed entry started by
        gio launch under Xvfb, in xterm, on three files (one not a picture):
        the window shows the lines and the prompt and waits, Enter closes
        it, the PNGs are there; an all-saved run's window closes by itself.
        Exits 77 (skipped) where Xvfb, xterm, xdotool or gio is missing or
        no X server starts.
    package_test.py built PKGDIR    (scripts/test.sh, after scripts/package.sh)
        lintian finds no error and no warning on the .deb; the .deb unpacked
        into a scratch root (dpkg -x) holds the install's files, its desktop
        entry passes desktop-file-validate, update-mime makes no mailcap
        entry of it, and it runs and converts the sample; the Windows zip holds one folder with tarvel.exe, README.txt
        and COPYRIGHT.txt and no more, the read-me being
        resources/readme-windows.txt.

Every failed check is printed; the closing line counts them.
"""
import gzip
import os
import pty
import re
import select
import shutil
import struct
import subprocess
import sys
import tempfile
import termios
import time
import zipfile

from PIL import Image

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# The install's files under its prefix: the GNU layout (GNUInstallDirs).
ICON_SIZES = (16, 32, 48, 64, 128, 256)
ENTRY = "share/applications/tarvel.desktop"
WRAPPER = "libexec/tarvel/desktop-run"
EXPECTED = sorted([
    "bin/tarvel",
    WRAPPER,
    ENTRY,
    "lib/mime/packages/tarvel",
    "share/doc/tarvel/changelog.gz",
    "share/doc/tarvel/copyright",
    "share/man/man1/tarvel.1.gz",
] + ["share/icons/hicolor/%dx%d/apps/tarvel.png" % (n, n) for n in ICON_SIZES])
# The programs, mode 755; every other file is 644.
PROGRAMS = ("bin/tarvel", WRAPPER)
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


def ico_pixels():
    """The RGB pixels of resources/tarvel.ico's 32-bit image, rows top first:
    the picture of tarvel.exe's icon."""
    ico = read(os.path.join(SOURCE, "resources", "tarvel.ico"))
    count = struct.unpack_from("<H", ico, 4)[0]
    for i in range(count):
        width, height, _, _, _, bits, size, offset = struct.unpack_from("<BBBBHHII", ico, 6 + 16 * i)
        if bits == 32:
            dib = ico[offset:offset + size]
            header = struct.unpack_from("<I", dib)[0]
            side = width or 256
            rows = [dib[header + 4 * side * r:header + 4 * side * (r + 1)] for r in range(side)]
            rows.reverse()  # stored bottom row first
            return side, [[(row[4 * x + 2], row[4 * x + 1], row[4 * x]) for x in range(side)]
                          for row in rows]
    raise AssertionError("resources/tarvel.ico has no 32-bit image")


def check_icons(root):
    """The hicolor icons under the prefix root are the picture of the .exe's
    icon: the one of its size pixel for pixel, the larger ones, brought down
    to its size, within a few levels of it (they sample the same drawing more
    finely, not an enlarged copy)."""
    side, ico = ico_pixels()
    for n in ICON_SIZES:
        path = os.path.join(root, "share/icons/hicolor/%dx%d/apps/tarvel.png" % (n, n))
        if not check(os.path.isfile(path), "no icon " + path):
            continue
        icon = Image.open(path)
        if not check(icon.size == (n, n), "the %dx%d icon is %r" % (n, n, icon.size)):
            continue
        small = icon.convert("RGB").resize((side, side), Image.BOX)
        differences = [abs(a - b) for y in range(side) for x in range(side)
                       for a, b in zip(small.getpixel((x, y)), ico[y][x])]
        if n == side:
            check(max(differences) == 0, "the %dx%d icon is not the .ico's picture" % (n, n))
        else:
            check(max(differences) <= 16 and sum(differences) <= 2 * len(differences),
                  "the %dx%d icon is not the .ico's picture: levels off by up to %d, %.1f on average"
                  % (n, n, max(differences), sum(differences) / len(differences)))


def desktop_entry(path):
    """The keys of a desktop entry's [Desktop Entry] group, the values read
    as desktop entry strings (\\s, \\n, \\t, \\r, \\\\)."""
    keys = {}
    group = None
    for line in read(path).decode("utf-8").splitlines():
        if line.startswith("[") and line.endswith("]"):
            group = line[1:-1]
        elif group == "Desktop Entry" and "=" in line and not line.startswith("#"):
            key, value = line.split("=", 1)
            keys[key.strip()] = re.sub(r"\\(.)", lambda m: {"s": " ", "n": "\n", "t": "\t",
                                                              "r": "\r"}.get(m.group(1), m.group(1)),
                                       value.strip())
    return keys


def exec_argv(value):
    """An Exec value split into its arguments by the desktop entry quoting rules: an
    argument in double quotes may hold spaces, and there \\", \\`, \\$ and
    \\\\ stand for the character; %% is %, other field codes stay."""
    argv = []
    i = 0
    while i < len(value):
        if value[i] == " ":
            i += 1
            continue
        arg = ""
        if value[i] == '"':
            i += 1
            while i < len(value) and value[i] != '"':
                if value[i] == "\\" and i + 1 < len(value) and value[i + 1] in '"`$\\':
                    i += 1
                arg += value[i]
                i += 1
            i += 1
        else:
            while i < len(value) and value[i] != " ":
                arg += value[i]
                i += 1
        argv.append(arg if arg.startswith("%") and len(arg) == 2 and arg != "%%"
                    else arg.replace("%%", "%"))
    return argv


def check_desktop(root, prefix):
    """The desktop entry under the prefix root, installed for the prefix
    prefix: desktop-file-validate has nothing to say; it runs the wrapper of
    that prefix on the selected files, in a terminal, for JPEG, PNG and
    bitmap files, with the installed icon and names in English and
    Chinese."""
    path = os.path.join(root, ENTRY)
    result = run(["desktop-file-validate", path])
    check(result.returncode == 0 and not result.stdout.strip(),
          "desktop-file-validate on %s: %r" % (path, result.stdout))
    keys = desktop_entry(path)
    check(exec_argv(keys.get("Exec", "")) == [prefix + "/" + WRAPPER, "%F"],
          "the entry's Exec %r does not run %s on the files" % (keys.get("Exec"), prefix + "/" + WRAPPER))
    check(keys.get("Type") == "Application" and keys.get("Terminal") == "true",
          "the entry is not an application in a terminal: %r" % keys)
    check(sorted(filter(None, keys.get("MimeType", "").split(";")))
          == ["image/bmp", "image/jpeg", "image/png"], "the entry's MimeType: %r" % keys.get("MimeType"))
    check(keys.get("Icon") == "tarvel", "the entry's Icon: %r" % keys.get("Icon"))
    for key in ("Name", "Name[zh_CN]", "Comment", "Comment[zh_CN]"):
        check(keys.get(key), "the entry has no " + key)
    check_icons(root)


def test_install(build):
    scratch = tempfile.mkdtemp(prefix="tarvel-install.")
    try:
        # A space, a quote and a $ in the prefix, which the entry's Exec must
        # quote.
        prefix = os.path.join(scratch, "the prefix's $HOME")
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
            wanted = "-rwxr-xr-x" if name[len("./usr/"):] in PROGRAMS else "-rw-r--r--"
            check(mode == wanted, "%s has mode %s, not %s" % (name, mode, wanted))
        check(sorted(deb_files) == installed, "the .deb holds %r, the install %r"
              % (sorted(deb_files), installed))

        root = os.path.join(scratch, "root")
        result = run(["dpkg-deb", "-x", deb, root])
        check(result.returncode == 0, "dpkg-deb -x failed: %r" % result.stdout)
        for name in installed:
            check(read(os.path.join(root, "usr", name)) == read(os.path.join(dest, "usr", name)),
                  "%s differs between the .deb and the install under DESTDIR" % name)
            # The entry names the wrapper under its own prefix (below).
            check(name == ENTRY or
                  read(os.path.join(root, "usr", name)) == read(os.path.join(prefix, name)),
                  "%s differs between the .deb and the install" % name)

        # Installed-Size is counted from the files, Depends by dpkg-shlibdeps.
        control = run(["dpkg-deb", "--field", deb, "Installed-Size", "Depends"]).stdout.decode()
        size = int(re.search(r"^Installed-Size: (\d+)$", control, re.M).group(1))
        total = sum(os.path.getsize(os.path.join(prefix, name)) for name in installed)
        check((total + 1023) // 1024 <= size <= (total + 4096 * deb_dirs + 1023) // 1024,
              "Installed-Size %d KiB for %d bytes in %d folders" % (size, total, deb_dirs))
        depends = re.search(r"^Depends: (.*)$", control, re.M).group(1)
        for library in ("libc6", "libstdc++6", "zlib1g"):
            check(re.search(r"(^|, )%s \(>= [^)]+\)" % re.escape(library), depends) is not None,
                  "Depends lacks %s with its version: %s" % (library, depends))
        # Nothing more: the tool links only the C and C++ libraries and zlib
        # (and, in a sanitizer build, the sanitizers' run-time libraries).
        names = [re.sub(r" \(.*", "", part) for part in depends.split(", ")]
        extra = [n for n in names
                 if n not in ("libc6", "libstdc++6", "zlib1g", "libgcc-s1")
                 and not re.match(r"lib(a|ub|t)san\d+$", n)]
        check(not extra, "Depends names more: %s" % depends)

        check_texts(prefix)
        check_desktop(prefix, prefix)
        check_desktop(os.path.join(root, "usr"), "/usr")
        check_sample(os.path.join(prefix, "bin", "tarvel"), scratch, "the installed tarvel")
    finally:
        shutil.rmtree(scratch)


# The wrapper's prompt after a failed run, by the language it is given.
PROMPT_EN = "Press Enter to close this window . . ."
PROMPT_ZH_CN = "请按回车键关闭此窗口 . . ."
PROMPT_ZH_TW = "請按 Enter 鍵關閉此視窗 . . ."
# The tool's own wait after its usage text.
TOOL_PAUSE = b"Press any key to continue . . ."


def on_terminal(args, cwd, env, cue, settle=0.5, timeout=60):
    """Runs args on a pseudo-terminal as a terminal window does (no echo,
    '\\n' kept). Once the output ends in cue the program must still be
    running settle seconds later; then Enter is typed. Returns the output, the
    exit code, and whether it waited at the cue (None: the cue never came)."""
    pid, fd = pty.fork()
    if pid == 0:
        try:
            attrs = termios.tcgetattr(0)
            attrs[1] &= ~termios.OPOST
            attrs[3] &= ~termios.ECHO
            termios.tcsetattr(0, termios.TCSANOW, attrs)
            os.chdir(cwd)
            os.execve(args[0], args, env)
        finally:
            os._exit(127)
    out = b""
    waited = None
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.05)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:  # the program closed the terminal
                chunk = b""
            if not chunk:
                break
            out += chunk
        if waited is None and cue and out.endswith(cue):
            time.sleep(settle)
            ended, status = os.waitpid(pid, os.WNOHANG)
            if ended:
                os.close(fd)
                return out, os.waitstatus_to_exitcode(status), False
            waited = True
            os.write(fd, b"\n")
    else:
        os.kill(pid, 9)
    os.close(fd)
    _, status = os.waitpid(pid, 0)
    return out, os.waitstatus_to_exitcode(status), waited


def desktop_pictures(folder):
    """Three files as a desktop user selects them: a PNG whose name has a
    space, a JPEG named -x.jpg and a text file with a Chinese name that is
    not a picture."""
    os.makedirs(folder)
    shutil.copy(os.path.join(SOURCE, "examples", "glow.png"), os.path.join(folder, "my glow.png"))
    shutil.copy(os.path.join(SOURCE, "tests", "data", "jpeg", "colour-optimized.jpg"),
                os.path.join(folder, "-x.jpg"))
    with open(os.path.join(folder, "火花 spark.jpg"), "w") as f:
        f.write("not a picture\n")
    return ["my glow.png", "-x.jpg", "火花 spark.jpg"]


def check_desktop_outputs(folder, where):
    """The two PNGs of desktop_pictures are there and converted."""
    made = os.path.join(folder, "my glow.png")
    expected = Image.open(os.path.join(SOURCE, "examples", "glow.expected.png")).convert("RGBA")
    check(Image.open(made).tobytes() == expected.tobytes(),
          "%s: my glow.png is not converted" % where)
    jpeg = os.path.join(folder, "-x.png")
    check(os.path.isfile(jpeg) and Image.open(jpeg).mode == "RGBA", "%s: no -x.png" % where)


def locales(scratch):
    """Compiles the locales the prompt table needs that a system seldom has
    into a folder for LOCPATH; None where localedef cannot."""
    folder = os.path.join(scratch, "locales")
    os.makedirs(folder)
    for name, source, charset in (("zh_TW.UTF-8", "zh_TW", "UTF-8"),
                                  ("zh_CN.GBK", "zh_CN", "GBK"),
                                  ("zh_CN.UTF-8", "zh_CN", "UTF-8"),
                                  ("en_US.UTF-8", "en_US", "UTF-8")):
        result = run(["localedef", "-i", source, "-f", charset, os.path.join(folder, name)])
        if result.returncode not in (0, 1):  # 1: warnings only
            print("localedef %s: %r" % (name, result.stdout))
            return None
    return folder


def test_desktop(build):
    """The wrapper the entry runs, on a terminal: each file reaches tarvel as
    one argument, unchanged; a failed run waits for Enter after tarvel's
    summary with a prompt in the user's language; an all-saved run ends at
    once; without a file tarvel's usage and its own wait."""
    scratch = tempfile.mkdtemp(prefix="tarvel-desktop.")
    try:
        prefix = os.path.join(scratch, "the prefix's $HOME")
        result = run(["cmake", "--install", build, "--prefix", prefix])
        if not check(result.returncode == 0, "cmake --install failed: %r" % result.stdout):
            return
        wrapper = os.path.join(prefix, WRAPPER)
        tarvel = os.path.join(prefix, "bin", "tarvel")
        localedir = locales(scratch)
        check(localedir is not None, "localedef could not make the prompt table's locales")
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "TERM": "xterm"}
        if localedir:
            base["LOCPATH"] = localedir

        # The run as a user meets it, against tarvel run directly on the same
        # files: the same lines, then the prompt, the wait, the status.
        env = dict(base, LANG="en_US.UTF-8")
        direct = os.path.join(scratch, "direct")
        names = desktop_pictures(direct)
        want, status, _ = on_terminal([tarvel] + names, direct, env, None)
        check(status == 255 and "处理：-x.jpg\n".encode() in want
              and "can't open:火花 spark.jpg\n".encode() in want,
              "tarvel itself on the three files: %d %r" % (status, want))
        folder = os.path.join(scratch, "wrapped")
        desktop_pictures(folder)
        out, status, waited = on_terminal([wrapper] + names, folder, env, PROMPT_EN.encode())
        check(out == want + PROMPT_EN.encode(),
              "the wrapper's lines are not tarvel's followed by the prompt: %r" % out)
        check(waited is True, "the failed run did not wait for Enter")
        check(status == 255, "the failed run ended with %r, not tarvel's 255" % status)
        check_desktop_outputs(folder, "the wrapper")

        # Every file saved: no prompt, no wait, status 0.
        good = os.path.join(scratch, "good")
        desktop_pictures(good)
        os.remove(os.path.join(good, "火花 spark.jpg"))
        out, status, waited = on_terminal([wrapper] + names[:2], good, env, PROMPT_EN.encode())
        check(status == 0 and waited is None and PROMPT_EN.encode() not in out
              and out.count("已保存：".encode()) == 2,
              "an all-saved run did not end at once: %r %r %r" % (status, waited, out))

        # No file: tarvel's usage and its own wait, once.
        usage, _, _ = on_terminal([tarvel], scratch, env, TOOL_PAUSE)
        out, status, waited = on_terminal([wrapper], scratch, env, TOOL_PAUSE)
        check(out == usage and waited is True and status == 0 and out.count(TOOL_PAUSE) == 1,
              "without a file: %r %r %r, tarvel alone %r" % (status, waited, out, usage))

        # The prompt's language, as gettext picks it, in the terminal's
        # character set.
        cases = [
            ({"LANG": "en_US.UTF-8"}, PROMPT_EN.encode()),
            ({"LANG": "zh_CN.UTF-8"}, PROMPT_ZH_CN.encode()),
            ({"LANG": "zh_TW.UTF-8"}, PROMPT_ZH_TW.encode()),
            ({"LANG": "zh_CN.GBK"}, PROMPT_ZH_CN.encode("gbk")),
            ({"LANG": "en_US.UTF-8", "LANGUAGE": "zh_CN:en"}, PROMPT_ZH_CN.encode()),
            ({"LANG": "zh_CN.UTF-8", "LC_MESSAGES": "en_US.UTF-8"}, PROMPT_EN.encode()),
            ({"LANG": "zh_CN.UTF-8", "LC_ALL": "C.UTF-8"}, PROMPT_EN.encode()),
            ({"LC_ALL": "C", "LANGUAGE": "zh_CN"}, PROMPT_EN.encode()),
            # A Chinese locale the system does not have: its ASCII cannot
            # show the Chinese prompt.
            ({"LANG": "zh_SG.UTF-8"}, PROMPT_EN.encode()),
        ]
        for number, (extra, prompt) in enumerate(cases if localedir else []):
            folder = os.path.join(scratch, "prompt-%d" % number)
            desktop_pictures(folder)
            out, status, waited = on_terminal([wrapper] + names, folder, dict(base, **extra), prompt)
            check(out.endswith(b"\n" + prompt) and waited is True and status == 255,
                  "under %r the prompt is not %r: %r" % (extra, prompt, out[-80:]))
    finally:
        shutil.rmtree(scratch)


# The terminals GLib's "Terminal=true" tries before xterm (2.74); where one
# is installed the trial would meet it instead of xterm.
TERMINALS_BEFORE_XTERM = ("gnome-terminal", "mate-terminal", "xfce4-terminal", "tilix", "konsole",
                          "nxterm", "color-xterm", "rxvt", "dtterm")
SKIPPED = 77


def start_x(scratch):
    """An Xvfb server on a free display; (process, display) or (None, why)."""
    read_end, write_end = os.pipe()
    server = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24",
                               "-nolisten", "tcp"], pass_fds=(write_end,),
                              stdout=subprocess.DEVNULL, stderr=open(os.path.join(scratch, "xvfb.log"), "wb"))
    os.close(write_end)
    number = b""
    deadline = time.monotonic() + 20
    while not number.endswith(b"\n") and time.monotonic() < deadline:
        ready, _, _ = select.select([read_end], [], [], 0.2)
        if ready:
            chunk = os.read(read_end, 16)
            if not chunk:
                break
            number += chunk
    os.close(read_end)
    if not number.strip().isdigit():
        server.kill()
        server.wait()
        return None, "Xvfb did not start: %r" % read(os.path.join(scratch, "xvfb.log"))[-300:]
    return server, ":" + number.strip().decode()


def wait_for(condition, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if condition():
            return True
        time.sleep(0.1)
    return condition()


def test_desktop_x(build):
    """The entry started as a desktop user starts it, under Xvfb: gio launch
    on the installed entry with three selected files, GLib starting xterm
    for Terminal=true. The window shows tarvel's lines and the prompt and
    stays; Enter closes it; the two PNGs are there. A run that saves every
    file closes its window by itself."""
    missing = [p for p in ("Xvfb", "xterm", "xdotool", "gio", "localedef") if shutil.which(p) is None]
    if missing:
        print("SKIP: the desktop trial needs %s (scripts/deps.sh test installs them)" % ", ".join(missing))
        return SKIPPED
    other = [t for t in TERMINALS_BEFORE_XTERM if shutil.which(t)]
    if other:
        print("SKIP: gio would start %s, not xterm, for the entry's terminal" % other[0])
        return SKIPPED
    scratch = tempfile.mkdtemp(prefix="tarvel-desktop-x.")
    server = None
    try:
        server, display = start_x(scratch)
        if server is None:
            print("SKIP: no X server could be started (%s)" % display)
            return SKIPPED
        prefix = os.path.join(scratch, "the prefix's $HOME")
        result = run(["cmake", "--install", build, "--prefix", prefix])
        if not check(result.returncode == 0, "cmake --install failed: %r" % result.stdout):
            return None
        entry = os.path.join(prefix, ENTRY)
        localedir = os.path.join(scratch, "locales")
        os.makedirs(localedir)
        made = run(["localedef", "-i", "zh_CN", "-f", "UTF-8", os.path.join(localedir, "zh_CN.UTF-8")])
        check(made.returncode in (0, 1), "localedef zh_CN.UTF-8: %r" % made.stdout)
        home = os.path.join(scratch, "home")
        os.makedirs(home)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": home, "DISPLAY": display,
               "LANG": "zh_CN.UTF-8", "LOCPATH": localedir}

        def xterm_windows():
            found = run(["xdotool", "search", "--class", "xterm"], env=env)
            return found.stdout.split() if found.returncode == 0 else []

        def launch(folder, names, log):
            # xterm's log holds what the window was given, byte for byte.
            resources = os.path.join(scratch, os.path.basename(log) + ".ad")
            with open(resources, "w") as f:
                f.write("XTerm*logging: true\nXTerm*logFile: %s\n" % log)
            # The terminal inherits gio's output, so that goes to a file, not
            # a pipe that would stay open as long as the window.
            with open(log + ".gio", "wb") as said:
                started = subprocess.run(["gio", "launch", entry] + [os.path.join(folder, n) for n in names],
                                         env=dict(env, XENVIRONMENT=resources), stdin=subprocess.DEVNULL,
                                         stdout=said, stderr=subprocess.STDOUT, timeout=60)
            check(started.returncode == 0, "gio launch failed: %r" % read(log + ".gio"))

        def shown(log):
            return read(log).replace(b"\r\n", b"\n") if os.path.exists(log) else b""

        # What tarvel itself prints for the three files, by their full paths.
        folder = os.path.join(scratch, "pictures from the camera")
        names = desktop_pictures(folder)
        want, _, _ = on_terminal([os.path.join(prefix, "bin", "tarvel")]
                                 + [os.path.join(folder, n) for n in names], scratch, env, None)
        shutil.rmtree(folder)
        desktop_pictures(folder)

        log = os.path.join(scratch, "failed.log")
        launch(folder, names, log)
        prompt = PROMPT_ZH_CN.encode()
        if check(wait_for(lambda: shown(log).endswith(prompt), 60),
                 "the window did not show the prompt: %r" % shown(log)):
            check(shown(log) == want + prompt,
                  "the window's lines are not tarvel's and the prompt: %r" % shown(log))
            time.sleep(1)
            windows = xterm_windows()
            if check(len(windows) == 1, "a second on, xterm windows: %r" % windows):
                check_desktop_outputs(folder, "the desktop trial")
                run(["xdotool", "windowfocus", "--sync", windows[0], "key", "Return"], env=env)
                check(wait_for(lambda: not xterm_windows(), 20), "Enter did not close the window")

        good = os.path.join(scratch, "all good")
        desktop_pictures(good)
        log = os.path.join(scratch, "saved.log")
        launch(good, names[:2], log)
        check(wait_for(lambda: shown(log).count("已保存：".encode()) == 2, 60),
              "the all-saved run's window did not show its lines: %r" % shown(log))
        check(wait_for(lambda: not xterm_windows(), 20),
              "the all-saved run's window did not close by itself: %r" % shown(log))
        check(prompt not in shown(log), "the all-saved run showed the prompt")
        check_desktop_outputs(good, "the all-saved desktop trial")
    finally:
        if server is not None:
            server.kill()
            server.wait()
        shutil.rmtree(scratch)
    return None


def check_mailcap(usr, scratch):
    """The system's update-mime (what mailcap's dpkg trigger runs), pointed
    at the unpacked .deb (and writing a mailcap of its own from the
    system's template), makes no mailcap entry of tarvel's desktop entry,
    which would make tarvel the program that shows a picture; without the
    package's lib/mime/packages/tarvel it would."""
    program = "/usr/sbin/update-mime"
    if not os.path.isfile(program):
        print("note: no %s (mailcap is not installed): the mailcap check is left out" % program)
        return
    mine = os.path.join(scratch, "mailcap-test")
    os.makedirs(mine)
    text = read(program).decode()
    places = {"/etc/update-mime.conf": os.path.join(mine, "none.conf"),
              "/etc/mailcap.order": os.path.join(mine, "none.order"),
              "/etc/mailcap": os.path.join(mine, "mailcap"),
              "/usr/lib/mime/packages": os.path.join(usr, "lib/mime/packages"),
              "/usr/share/applications": os.path.join(usr, "share/applications")}
    for old, new in places.items():
        if not check('"%s"' % old in text, "update-mime names no %s: its layout changed" % old):
            return
        text = text.replace('"%s"' % old, '"%s"' % new)
    with open(os.path.join(mine, "update-mime"), "w") as f:
        f.write(text)

    def entries():
        result = run(["perl", os.path.join(mine, "update-mime")])
        check(result.returncode == 0, "update-mime failed: %r" % result.stdout)
        made = os.path.join(mine, "mailcap")
        return [line for line in read(made).decode().splitlines() if "tarvel" in line] \
            if os.path.exists(made) else []

    check(entries() == [], "update-mime makes mailcap entries of tarvel: %r" % entries())
    os.rename(os.path.join(usr, "lib/mime/packages/tarvel"), os.path.join(mine, "tarvel"))
    check(len(entries()) == 3, "without lib/mime/packages/tarvel update-mime does not make the "
          "three entries the check is for: %r" % entries())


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
        check_desktop(os.path.join(root, "usr"), "/usr")
        check_sample(os.path.join(root, "usr", "bin", "tarvel"), scratch, "the unpacked tarvel")
        check_mailcap(os.path.join(root, "usr"), scratch)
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
    if len(sys.argv) != 3 or sys.argv[1] not in ("install", "desktop", "desktop-x", "built"):
        print(__doc__)
        return 2
    if sys.argv[1] == "install":
        test_install(os.path.abspath(sys.argv[2]))
    elif sys.argv[1] == "desktop":
        test_desktop(os.path.abspath(sys.argv[2]))
    elif sys.argv[1] == "desktop-x":
        if test_desktop_x(os.path.abspath(sys.argv[2])) == SKIPPED:
            return SKIPPED
    else:
        test_built(os.path.abspath(sys.argv[2]))
    print("package_test %s: %d checks passed, %d failed" % (sys.argv[1], passed, failed))
    return 1 if failed or not passed else 0


if __name__ == "__main__":
    sys.exit(main())
