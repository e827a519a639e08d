#!/usr/bin/python3
"""Runs the Windows tarvel.exe under Wine and the Linux tarvel on the same
inputs, case by case, and compares what they do: standard output (the
Windows one with CRLF line ends, paths with the separator each was given),
exit status, the names of the files written and their bytes. The outputs
are also checked on their own (alpha = max(R, G, B), names as expected), so
that two builds broken the same way do not pass. Then the Windows start-up:
wildcard expansion and its order, the pause after the usage text, and the
full 32-bit exit status as cmd.exe sees it, a pattern typed in quotes left
as typed beside the same pattern unquoted. Last, the run's inputs under
Windows' rules: an output that would replace another input of the run
(however that input is spelt: absolute, through "..", in other letter case,
through a link) is refused with that input's name, in either order.

Expects WINEPREFIX to name a booted prefix whose wineserver is running
(scripts/test-windows.sh sets that up and tears it down).

    /usr/bin/python3 tests/wine_test.py build-win/tarvel.exe build/tarvel
"""
import io
import os
import re
import shutil
import subprocess
import sys
import tempfile

from PIL import Image

WINE = shutil.which('wine')
# The failure lines' labels, and the saved line's label in GBK.
FAILED = (b"can't open:", b'path too long:')
REFUSED = FAILED + (b"can't save:",)
SAVED = '\u5df2\u4fdd\u5b58\uff1a'.encode('gbk')
PROCESSING = '\u5904\u7406\uff1a'
BANNER = '------tarvel ------- by lodrik(https://tarvel.example)------------'
# The line that opens the end of a run of several files with a failure.
SUMMARY = re.compile(rb'------(\d+) of (\d+) files failed------------\r?\n')
failures = []


def check(ok, what, detail=''):
    print(('ok   ' if ok else 'FAIL ') + what)
    if not ok:
        failures.append(what)
        if detail:
            print('     ' + detail.replace('\n', '\n     '))
    return ok


# Fixtures, drawn here: a few pixels of glow on black.
def picture(mode, w=7, h=5):
    im = Image.new(mode, (w, h))
    for y in range(h):
        for x in range(w):
            level = max(0, 255 - 60 * (abs(x - 3) + abs(y - 2)))
            px = (level, level * 3 // 4, level // 3)
            im.putpixel((x, y), px + ((x * 40) % 256,) if mode == 'RGBA' else px)
    return im


def encoded(im, fmt, **opts):
    out = io.BytesIO()
    im.save(out, fmt, **opts)
    return out.getvalue()


RGB_PNG = encoded(picture('RGB'), 'PNG')
RGBA_PNG = encoded(picture('RGBA'), 'PNG')
# Large enough that its output is deflated in several segments on threads.
BIG_PNG = encoded(picture('RGBA', 400, 400), 'PNG')
JPEG = encoded(picture('RGB', 16, 8), 'JPEG', quality=90)
BMP = encoded(picture('RGB', 5, 3), 'BMP')
TEXT = b'not a picture\n'
TRUNCATED_PNG = RGB_PNG[:len(RGB_PNG) // 2]
PROGRESSIVE_JPEG = encoded(picture('RGB', 16, 8), 'JPEG', quality=90, progressive=True)

# Long names: the path buffers hold 259 bytes, and the output is the stem
# plus ".png", so a stem may have 255 bytes.
LONG_DIR = 'd' * 120 + '\\' + 'e' * 100  # 221 bytes
FITS = LONG_DIR + '\\' + 'f' * 33 + '.jpg'        # 259 bytes, stem 255
STEM_TOO_LONG = LONG_DIR + '\\' + 'f' * 34 + '.j'  # 258 bytes, stem 256
ARG_TOO_LONG = LONG_DIR + '\\' + 'f' * 34 + '.jpg'  # 260 bytes
assert (len(FITS), len(STEM_TOO_LONG), len(ARG_TOO_LONG)) == (259, 258, 260)


def short(name):
    return name if len(name) <= 40 else name[:12] + f'...({len(name)} bytes)...' + name[-12:]


def unix(path):
    return path.replace('\\', '/')


# Each case: the files laid down (Windows spelling of the names), the
# arguments as typed on Windows, the files the run must write (with the input
# each one comes from) and the exit status. The Linux run gets the same
# arguments with '/' for '\\', unless `linux_args` says otherwise; `linux_files`
# lays down different names where Windows names behave differently.
CASES = [
    dict(name='jpeg converted', files={'a.jpg': JPEG}, args=['a.jpg'],
         outputs={'a.png': JPEG}, status=0),
    dict(name='bitmap converted', files={'pic.bmp': BMP}, args=['pic.bmp'],
         outputs={'pic.png': BMP}, status=0),
    dict(name='png replaced in place', files={'glow.png': RGBA_PNG}, args=['glow.png'],
         outputs={'glow.png': RGBA_PNG}, status=0),
    dict(name='png of several deflate segments', files={'big.png': BIG_PNG}, args=['big.png'],
         outputs={'big.png': BIG_PNG}, status=0),
    dict(name='missing file', files={}, args=['missing.png'], outputs={}, status=-1),
    dict(name='refused: text', files={'notes.txt': TEXT}, args=['notes.txt'],
         outputs={}, status=-1),
    dict(name='refused: truncated png', files={'cut.png': TRUNCATED_PNG}, args=['cut.png'],
         outputs={}, status=-1),
    dict(name='refused: directory', files={'sub\\x.jpg': JPEG}, args=['sub'],
         outputs={}, status=-1),
    dict(name='several, last fails', files={'a.jpg': JPEG, 'b.png': RGB_PNG},
         args=['a.jpg', 'b.png', 'missing.bmp'],
         outputs={'a.png': JPEG, 'b.png': RGB_PNG}, status=-1),
    dict(name='several, first fails', files={'a.jpg': JPEG, 'c.bmp': BMP},
         args=['missing.jpg', 'a.jpg', 'c.bmp'],
         outputs={'a.png': JPEG, 'c.png': BMP}, status=-1),
    dict(name='several, all saved', files={'a.jpg': JPEG, 'c.bmp': BMP},
         args=['a.jpg', 'c.bmp'], outputs={'a.png': JPEG, 'c.png': BMP}, status=0),
    dict(name='backslash path, dotted name', files={'sub\\a.b.jpg': RGB_PNG}, args=['sub\\a.b.jpg'],
         outputs={'sub\\a.b.png': RGB_PNG}, status=0),
    dict(name='backslash path, png in place', files={'sub\\a.b.png': RGB_PNG},
         args=['sub\\a.b.png'], outputs={'sub\\a.b.png': RGB_PNG}, status=0),
    dict(name='dot in the folder name only, not taken', files={'sub.d\\photo': RGB_PNG},
         args=['sub.d\\photo'], outputs={'sub.d\\photo.png': RGB_PNG}, status=0),
    dict(name='no extension', files={'sub\\photo': RGB_PNG}, args=['sub\\photo'],
         outputs={'sub\\photo.png': RGB_PNG}, status=0),
    dict(name='dot only before the file name', files={'photo': RGB_PNG}, args=['.\\photo'],
         outputs={'.\\photo.png': RGB_PNG}, status=0),
    # Windows drops a trailing dot from a name, so "a." opens the file "a";
    # on Linux it is a name of its own.
    dict(name='trailing dot', files={'a': RGB_PNG}, linux_files={'a.': RGB_PNG}, args=['a.'],
         outputs={'a..png': RGB_PNG}, status=0),
    dict(name='longest path that fits', files={FITS: RGB_PNG}, args=[FITS],
         outputs={FITS[:-4] + '.png': RGB_PNG}, status=0),
    dict(name='stem too long', files={STEM_TOO_LONG: JPEG}, args=[STEM_TOO_LONG],
         outputs={}, status=-1),
    dict(name='argument too long', files={ARG_TOO_LONG: JPEG}, args=[ARG_TOO_LONG],
         outputs={}, status=-1),
    # The start-up expands patterns; the Linux run is given what Windows
    # must make of them.
    dict(name='wildcard, case-insensitive order',
         files={'b.png': RGB_PNG, 'A.png': RGBA_PNG, 'C.png': RGB_PNG, 'a2.png': RGB_PNG,
                'skip.jpg': JPEG},
         args=['*.png'], linux_args=['A.png', 'a2.png', 'b.png', 'C.png'],
         outputs={'A.png': RGBA_PNG, 'a2.png': RGB_PNG, 'b.png': RGB_PNG, 'C.png': RGB_PNG},
         status=0),
    dict(name='wildcard matching nothing', files={'x.png': RGB_PNG}, args=['none*.png', 'x.p?g'],
         linux_args=['none*.png', 'x.png'], outputs={'x.png': RGB_PNG}, status=-1),
    dict(name='wildcard keeps its folder', files={'sub\\y.png': RGB_PNG, 'sub\\X.png': RGB_PNG,
                                                   'z.png': RGB_PNG},
         args=['sub\\*.png'], linux_args=['sub/X.png', 'sub/y.png'],
         outputs={'sub\\X.png': RGB_PNG, 'sub\\y.png': RGB_PNG}, status=0),
]


def lay_down(root, files):
    os.makedirs(root)
    for name, data in files.items():
        path = os.path.join(root, unix(name))
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, 'wb') as f:
            f.write(data)


def tree(root):
    """Every file under root: relative name (with '/') -> bytes."""
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, 'rb') as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


def run(cmd, cwd):
    done = subprocess.run(cmd, cwd=cwd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=60)
    return done.stdout, done.returncode


def low_byte(status):
    """A status as a Linux parent sees it, from either system: its low byte
    (-1 arrives as 255)."""
    return status & 0xff


def pixels(data):
    im = Image.open(io.BytesIO(data))
    im.load()
    return im


def check_conversion(what, out, source):
    """The output is an RGBA PNG of the source's colours with alpha = max(R, G, B)."""
    try:
        got = pixels(out)
    except Exception as e:  # not a picture at all
        return check(False, what + ': output is a PNG', str(e))
    src = pixels(source).convert('RGB')
    ok = got.format == 'PNG' and got.mode == 'RGBA' and got.size == src.size
    if ok:
        # JPEG colours are the decoder's own; the alpha rule holds either way.
        want = [p for p in src.getdata()] if not source.startswith(b'\xff\xd8') else None
        for i, (r, g, b, a) in enumerate(got.getdata()):
            if a != max(r, g, b) or (want is not None and (r, g, b) != want[i]):
                ok = False
                break
    return check(ok, what + ': RGBA PNG, colours kept, alpha = max(R, G, B)',
                 f'{got.format} {got.mode} {got.size} against {src.size}')


def expected_windows_stdout(linux_out, case):
    """The Linux output with each path spelt as the Windows run was given it,
    and every line break CRLF."""
    pairs = set()
    for name in list(case['args']) + list(case['outputs']) + list(case['files']):
        pairs.add((unix(name), name))
    if 'linux_args' in case:
        pairs.update((a, a.replace('/', '\\')) for a in case['linux_args'])
    # Output paths are derived from the arguments: the stem keeps the spelling.
    text = linux_out
    for lin, win in sorted(pairs, key=lambda p: -len(p[0])):
        if lin != win:
            text = text.replace(lin.encode(), win.encode())
    return text.replace(b'\n', b'\r\n')


def split_summary(out):
    """A run's output as its files' reports and the summary after them
    (b'' when there is none)."""
    found = SUMMARY.search(out)
    return (out, b'') if found is None else (out[:found.start()], out[found.start():])


def check_summary(what, out, files):
    """The end of a run of `files` files: with more than one and any refusal,
    the count line, then each failed file's lines past its processing line
    (its reasons, then its refusal) again, in order; else nothing."""
    reports, summary = split_summary(out)
    # Each file's lines: a banner opens them, the processing line follows.
    reported = []
    for line in reports.splitlines(keepends=True):
        if line.rstrip(b'\r\n') == BANNER.encode():
            reported.append([])
        elif reported:
            reported[-1].append(line)
    failed = [lines[1:] for lines in reported if len(lines) > 1 and lines[-1].startswith(REFUSED)]
    want = b''
    if files > 1 and failed:
        want = f'------{len(failed)} of {files} files failed------------\n'.encode() + b''.join(sum(failed, []))
    return check(summary.replace(b'\r\n', b'\n') == want.replace(b'\r\n', b'\n'),
                 f'{what}: ' + ('each failure\'s lines again at the end' if want else 'no summary at the end'),
                 f'got {summary!r}\nwant {want!r}')


def run_case(case, exe, linux_exe, work):
    name = case['name']
    lin_root = os.path.join(work, 'lin', str(id(case)))
    win_root = os.path.join(work, 'win', str(id(case)))
    lay_down(lin_root, case.get('linux_files', case['files']))
    lay_down(win_root, case['files'])
    lin_before, win_before = tree(lin_root), tree(win_root)
    lin_out, lin_status = run([linux_exe] + case.get('linux_args', [unix(a) for a in case['args']]),
                              lin_root)
    win_out, win_status = run([WINE, exe] + case['args'], win_root)
    lin_after, win_after = tree(lin_root), tree(win_root)

    check(b'\n' not in win_out.replace(b'\r\n', b''),
          f'{name}: every line break on Windows is CRLF')
    want = expected_windows_stdout(lin_out, case)
    check(win_out == want, f'{name}: standard output as on Linux',
          f'windows: {win_out!r}\nlinux:   {lin_out!r}')
    # Each argument either fails or writes one output.
    lin_args = case.get('linux_args', case['args'])
    failed = len(lin_args) - len(case['outputs'])
    reports, _ = split_summary(lin_out)
    check(sum(reports.count(t) for t in FAILED) == failed and reports.count(SAVED) == len(case['outputs']),
          f'{name}: {failed} failure(s) and {len(case["outputs"])} saved line(s) on Linux',
          repr(lin_out))
    check_summary(f'{name} on Windows', win_out, len(lin_args))
    check(low_byte(win_status) == low_byte(lin_status) == low_byte(case['status']),
          f'{name}: exit status {case["status"]}', f'windows {win_status}, linux {lin_status}')

    written = {os.path.normpath(unix(k)): v for k, v in case['outputs'].items()}
    for label, before, after in (('linux', lin_before, lin_after), ('windows', win_before, win_after)):
        # Written or changed, and nothing may go missing.
        changed = sorted({k for k, v in after.items() if before.get(k) != v} |
                         (before.keys() - after.keys()))
        check(changed == sorted(written),
              f'{name}: {label} writes {[short(k) for k in sorted(written)]}',
              f'wrote {[short(k) for k in changed]}')
    for out, source in written.items():
        if out in lin_after and out in win_after:
            check(lin_after[out] == win_after[out],
                  f'{name}: {short(out)} has the same bytes on both')
            check_conversion(f'{name}: {short(out)}', win_after[out], source)


def run_batch(exe, args, cwd):
    """Runs the tool from a batch file and returns its output and the exit
    status that cmd.exe saw, in full 32 bits."""
    with open(os.path.join(cwd, 'run.bat'), 'w', newline='\r\n') as f:
        f.write('@' + 'Z:' + os.path.abspath(exe).replace('/', '\\') + ' ' + ' '.join(args) + '\n')
        f.write('@echo status=%ERRORLEVEL%\n')
    out, _ = run([WINE, 'cmd.exe', '/c', 'run.bat'], cwd)
    os.remove(os.path.join(cwd, 'run.bat'))
    last = out.rstrip().split(b'\r\n')[-1]
    return out, int(last.split(b'=')[1]) if last.startswith(b'status=') else None


def check_start_up(exe, linux_exe, work):
    root = os.path.join(work, 'start')
    lay_down(root, {'a.png': RGB_PNG})

    # No file named: the usage text, a line break, then the shell's own pause
    # prompt; the exit status is what the pause command returned.
    prompt, pause_status = run([WINE, 'cmd.exe', '/c', 'pause'], root)
    check(b'key' in prompt, f'the shell has a pause prompt ({prompt!r})')
    lin_out, lin_status = run([linux_exe], root)
    win_out, win_status = run([WINE, exe], root)
    usage_end = lin_out.rfind(b')\n') + 2
    usage = lin_out[:usage_end]
    check(usage.count(b'\n') == 4 and lin_out[usage_end:].startswith(b'Press any key'),
          'no argument on Linux: four usage lines, then a prompt', repr(lin_out))
    check(win_out == usage.replace(b'\n', b'\r\n') + prompt,
          'no argument on Windows: the same usage lines, then the pause prompt',
          f'windows: {win_out!r}')
    check(win_status == pause_status, f'no argument: exit status {win_status} is that of pause')

    # The status that a Windows parent sees: -1 when any file failed.
    for args, want in ((['a.png', 'missing.png'], -1), (['missing.png', 'a.png'], -1),
                       (['a.png'], 0)):
        out, status = run_batch(exe, args, root)
        check(status == want, f'cmd.exe sees exit status {want} for {" ".join(args)}', repr(out))
    check_script_tests(exe, root)
    check_quoted_patterns(exe, work)


def check_quoted_patterns(exe, work):
    """A pattern typed beginning with a quote reaches the run as typed (and
    fails as a missing file), as the C runtime's start-up leaves it; the same
    pattern unquoted, or quoted only further on, is expanded; a quoted name
    is the name."""
    as_typed = lines_out([BANNER, PROCESSING + '*.png', "can't open:*.png"])
    converted = lines_out(saved_lines('a.png', 'a.png'))
    cases = [('*.png', 'is expanded', converted, 0),
             ('"*.png"', 'reaches the run as typed', as_typed, -1),
             ('*".png"', 'is expanded (it begins unquoted)', converted, 0),
             ('"a.png"', 'opens a.png', converted, 0)]
    for k, (arg, what, lines, want) in enumerate(cases):
        root = os.path.join(work, 'quoted', str(k))
        lay_down(root, {'a.png': RGB_PNG})
        out, status = run_batch(exe, [arg], root)
        check(status == want and out.startswith(lines), f'cmd: tarvel.exe {arg} {what}',
              f'got  {out!r}\nwant {lines!r}')
        changed = tree(root)['a.png'] != RGB_PNG
        check(changed == (want == 0),
              f'cmd: tarvel.exe {arg}: a.png ' + ('converted' if want == 0 else 'untouched'))


def lines_out(lines):
    """Console lines as a pipe receives them from the Windows build: GBK, CR LF."""
    return ''.join(line + '\r\n' for line in lines).encode('gbk')


def saved_lines(path, out):
    return [BANNER, PROCESSING + path, '\u5df2\u4fdd\u5b58\uff1a' + out]


def replaces_lines(path, other, out):
    return [BANNER, PROCESSING + path, 'would replace input:' + other, "can't save:" + out]


def check_other_inputs(exe, work):
    """shot.jpg's output is shot.png, which the run also names: whichever
    comes first and however it is spelt, shot.jpg is refused with the other
    input's name and shot.png converts in place; both pictures' data stay.
    Two spellings of one PNG are one file, converted in place twice."""
    root = os.path.join(work, 'inputs')
    win_root = 'Z:' + root.replace('/', '\\')
    one_refused = lambda other, out: ['------1 of 2 files failed------------', 'would replace input:' + other,
                                      "can't save:" + out]
    cases = [
        ('jpeg first', ['shot.jpg', 'shot.png'], None,
         replaces_lines('shot.jpg', 'shot.png', 'shot.png') + saved_lines('shot.png', 'shot.png') +
         one_refused('shot.png', 'shot.png'), 'shot.png'),
        ('png first', ['shot.png', 'shot.jpg'], None,
         saved_lines('shot.png', 'shot.png') + replaces_lines('shot.jpg', 'shot.png', 'shot.png') +
         one_refused('shot.png', 'shot.png'), 'shot.png'),
        ('other letter case', ['shot.jpg', 'SHOT.PNG'], None,
         replaces_lines('shot.jpg', 'SHOT.PNG', 'shot.png') + saved_lines('SHOT.PNG', 'SHOT.png') +
         one_refused('SHOT.PNG', 'shot.png'), 'shot.png'),
        ('other letter case, png first', ['Shot.Png', 'shot.jpg'], None,
         saved_lines('Shot.Png', 'Shot.png') + replaces_lines('shot.jpg', 'Shot.Png', 'shot.png') +
         one_refused('Shot.Png', 'shot.png'), 'shot.png'),
        ('the png spelt absolute', ['shot.jpg', win_root + '\\shot.png'], None,
         replaces_lines('shot.jpg', win_root + '\\shot.png', 'shot.png') +
         saved_lines(win_root + '\\shot.png', win_root + '\\shot.png') +
         one_refused(win_root + '\\shot.png', 'shot.png'), 'shot.png'),
        ('the jpeg spelt absolute', [win_root + '\\shot.jpg', 'shot.png'], None,
         replaces_lines(win_root + '\\shot.jpg', 'shot.png', win_root + '\\shot.png') +
         saved_lines('shot.png', 'shot.png') + one_refused('shot.png', win_root + '\\shot.png'),
         'shot.png'),
        ('the png through ..', ['shot.jpg', 'sub\\..\\shot.png'], None,
         replaces_lines('shot.jpg', 'sub\\..\\shot.png', 'shot.png') +
         saved_lines('sub\\..\\shot.png', 'sub\\..\\shot.png') + one_refused('sub\\..\\shot.png', 'shot.png'),
         'shot.png'),
        ('the png through a symbolic link', ['shot.jpg', 'link.png'], 'soft',
         replaces_lines('shot.jpg', 'link.png', 'shot.png') + saved_lines('link.png', 'link.png') +
         one_refused('link.png', 'shot.png'), 'link.png'),
        ('the png through a hard link', ['shot.jpg', 'link.png'], 'hard',
         replaces_lines('shot.jpg', 'link.png', 'shot.png') + saved_lines('link.png', 'link.png') +
         one_refused('link.png', 'shot.png'), 'link.png'),
        ('two spellings of the png, one file', ['shot.png', '.\\SHOT.png'], None,
         saved_lines('shot.png', 'shot.png') + saved_lines('.\\SHOT.png', '.\\SHOT.png'), 'shot.png'),
    ]
    for name, args, link, lines, converted in cases:
        shutil.rmtree(root, ignore_errors=True)
        lay_down(root, {'shot.jpg': JPEG, 'shot.png': RGB_PNG, 'sub\\keep.txt': b'x'})
        if link == 'soft':
            os.symlink('shot.png', os.path.join(root, 'link.png'))
        elif link == 'hard':
            os.link(os.path.join(root, 'shot.png'), os.path.join(root, 'link.png'))
        out, status = run([WINE, exe] + args, root)
        check(out == lines_out(lines), f'inputs, {name}: the lines', f'got  {out!r}\nwant {lines_out(lines)!r}')
        refused = any(line.startswith("can't save:") for line in lines)
        check(low_byte(status) == (255 if refused else 0), f'inputs, {name}: exit status', repr(status))
        after = {k.lower(): v for k, v in tree(root).items()}
        check(after.get('shot.jpg') == JPEG, f'inputs, {name}: shot.jpg is untouched')
        if converted in after:
            check_conversion(f'inputs, {name}: {converted}', after[converted], RGB_PNG)
        else:
            check(False, f'inputs, {name}: {converted} is there', repr(sorted(after)))
        if link is not None:
            check(after.get('shot.png') == RGB_PNG, f'inputs, {name}: shot.png is untouched')


def readme_script_tests():
    """The cmd lines that the Windows read-me gives for testing the result."""
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'resources',
                           'readme-windows.txt'), encoding='utf-8-sig') as f:
        section = f.read().split('IN A SCRIPT', 1)[1].split('\n\n', 1)[0]
    return [line.strip() for line in section.splitlines() if line.startswith('    if ')]


def check_script_tests(exe, root):
    """Each of the read-me's tests says failed after a run with a failure and
    nothing after a run that saved every file; `if errorlevel 1`, which the
    read-me warns of, says nothing after either."""
    tests = readme_script_tests()
    check(len(tests) == 2, f'the Windows read-me gives two cmd tests ({tests})')
    exe_win = 'Z:' + os.path.abspath(exe).replace('/', '\\')
    for line in tests + ['if errorlevel 1 echo failed']:
        for args, failed in ((['a.png', 'missing.png'], True), (['a.png'], False)):
            with open(os.path.join(root, 'test.bat'), 'w', newline='\r\n') as f:
                f.write(f'@{exe_win} {" ".join(args)} >nul\n@{line}\n@echo end\n')
            out, _ = run([WINE, 'cmd.exe', '/c', 'test.bat'], root)
            os.remove(os.path.join(root, 'test.bat'))
            says = b'failed' in out
            want = failed and line in tests
            check(says == want and out.rstrip().endswith(b'end'),
                  f'cmd: "{line}" ' + ('says failed' if want else 'says nothing') + f' after {" ".join(args)}',
                  repr(out))


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    exe, linux_exe = (os.path.abspath(p) for p in sys.argv[1:])
    for path in (exe, linux_exe):
        if not os.path.isfile(path):
            sys.exit(f'wine_test: {path} is not built')
    if WINE is None or 'WINEPREFIX' not in os.environ:
        sys.exit('wine_test: wine is not installed or WINEPREFIX is not set')
    work = tempfile.mkdtemp(prefix='tw.', dir='/tmp')
    try:
        for case in CASES:
            run_case(case, exe, linux_exe, work)
        check_start_up(exe, linux_exe, work)
        check_other_inputs(exe, work)
    finally:
        shutil.rmtree(work)
    if failures:
        sys.exit(f'wine_test: {len(failures)} check(s) failed')
    print('wine_test: all checks passed')


if __name__ == '__main__':
    main()
