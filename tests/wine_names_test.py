#!/usr/bin/python3
"""File names outside the system code page, under Wine: run once per locale
(scripts/test-windows.sh boots one prefix for each of cp1252, cp932 and cp936
and runs this in it). Names in CJK, accented Latin, Cyrillic and one outside
every ANSI code page (an emoji) convert with outputs byte-identical to the
Linux build's; `café.jpg` beside `cafe.jpg` converts `café.jpg` and never
the look-alike; wildcards over such names expand on the wide names, in
case-insensitive order; a path just under the limit saves although the
temporary name beside it runs past MAX_PATH; the limit counts UTF-16 units.
With `--interrupt`, also a Ctrl+C in the middle of a save (Wine turns a SIGINT
into the console's Ctrl+C event): the temporary file is gone afterwards.

    /usr/bin/python3 tests/wine_names_test.py build-win/tarvel.exe build/tarvel 932 [--interrupt]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import wine_test as wt  # noqa: E402  (fixtures, runners and checks shared with the main suite)

CODECS = {'1252': 'cp1252', '932': 'cp932', '936': 'gbk'}

FIRE = '\U0001f525'  # in no ANSI code page, and two UTF-16 units
NAMES = {'\u706b\u82b1.jpg': wt.JPEG,             # 火花: CJK
         'Stra\u00dfe.png': wt.RGB_PNG,            # Straße: not in cp936
         '\u0418\u0441\u043a\u0440\u0430.bmp': wt.BMP,   # Искра: not in cp1252
         FIRE + 'glow.png': wt.RGBA_PNG,
         'caf\u00e9.jpg': wt.JPEG}

# A folder of 85 CJK characters (255 bytes of UTF-8, as much as a Linux name
# may hold) under a short one: the path's length in UTF-16 units is what
# Windows counts, and it is far below its length in bytes.
CJK_DIR = 'p\\' + '\u5149' * 85 + '\\' + '\u5f71' * 85  # 2 + 85 + 1 + 85 = 173 units


def cjk_path(units, name_tail):
    """A path of exactly `units` UTF-16 units ending in name_tail."""
    pad = units - len(CJK_DIR) - 1 - len(name_tail)
    return CJK_DIR + '\\' + '\u96fb' * pad + name_tail


# A 259-unit path whose output name "a.png" is shorter than the temporary
# name (~tvXXXXXXXX.tmp) beside it: once under a long ASCII folder (the same
# on Linux), once under CJK folders (259 units on Windows, 771 bytes and so
# "path too long" on Linux).
ASCII_DIR = 'd' * 120 + '\\' + 'e' * 100 + '\\' + 'f' * 31  # 253
ASCII_259 = ASCII_DIR + '\\a.jpg'
CJK_259 = cjk_path(259, '\\a.jpg')
CJK_260 = cjk_path(260, '\\a.jpg')
assert (len(ASCII_259), len(CJK_259), len(CJK_260)) == (259, 259, 260)


def units(text):
    return len(text.encode('utf-16-le')) // 2


assert units(cjk_path(258, FIRE + '.jpg')) == 259 and units(cjk_path(259, FIRE + '.jpg')) == 260

# Each case as in the main suite's table; `linux` False where the Linux build
# counts bytes and so cannot be the reference: the output is then compared with
# the Linux build's output of the same input under a short name.
CASES = [
    dict(name='names outside the code page', files=dict(NAMES),
         args=list(NAMES), outputs={n.rsplit('.', 1)[0] + '.png': d for n, d in NAMES.items()},
         status=0),
    dict(name='caf\u00e9.jpg beside cafe.jpg', files={'caf\u00e9.jpg': wt.JPEG, 'cafe.jpg': wt.BMP},
         args=['caf\u00e9.jpg'], outputs={'caf\u00e9.png': wt.JPEG}, status=0),
    dict(name='wildcards over such names',
         files={'cafe.jpg': wt.JPEG, 'caf\u00e9.jpg': wt.JPEG, '\u0418\u0441\u043a\u0440\u0430.jpg': wt.JPEG,
                '\u706b\u82b1.jpg': wt.JPEG, FIRE + '.jpg': wt.JPEG, 'sub\\\u00c9t\u00e9.png': wt.RGB_PNG,
                'sub\\\u00e9cole.png': wt.RGB_PNG, 'x.bmp': wt.BMP},
         # ordinal order without case: e < \u00e9 < \u0418 < \u706b < the surrogate pair
         args=['*.jpg', 'sub\\?*.png', '\u043d\u0435\u0442*.bmp'],
         linux_args=['cafe.jpg', 'caf\u00e9.jpg', '\u0418\u0441\u043a\u0440\u0430.jpg', '\u706b\u82b1.jpg',
                     FIRE + '.jpg', 'sub/\u00e9cole.png', 'sub/\u00c9t\u00e9.png', '\u043d\u0435\u0442*.bmp'],
         outputs={'cafe.png': wt.JPEG, 'caf\u00e9.png': wt.JPEG, '\u0418\u0441\u043a\u0440\u0430.png': wt.JPEG,
                  '\u706b\u82b1.png': wt.JPEG, FIRE + '.png': wt.JPEG, 'sub\\\u00e9cole.png': wt.RGB_PNG,
                  'sub\\\u00c9t\u00e9.png': wt.RGB_PNG},
         status=-1),
    dict(name='259 units, temporary name longer than the output name',
         files={ASCII_259: wt.JPEG}, args=[ASCII_259], outputs={ASCII_259[:-4] + '.png': wt.JPEG},
         status=0),
    dict(name='259 units of CJK saves on Windows', linux=False,
         files={CJK_259: wt.JPEG}, args=[CJK_259], outputs={CJK_259[:-4] + '.png': wt.JPEG}, status=0),
    dict(name='260 units of CJK is too long', linux=False,
         files={CJK_260: wt.JPEG}, args=[CJK_260], outputs={}, status=-1),
    dict(name='an emoji counts two units', linux=False,
         files={cjk_path(258, FIRE + '.jpg'): wt.JPEG, cjk_path(259, FIRE + '.jpg'): wt.JPEG},
         args=[cjk_path(258, FIRE + '.jpg'), cjk_path(259, FIRE + '.jpg')],
         outputs={cjk_path(258, FIRE + '.jpg')[:-4] + '.png': wt.JPEG}, status=-1),
]


def spellings(text, codec):
    """The ways a path may be written to a pipe: UTF-8, or the system code page
    when it holds every character."""
    out = {text.encode()}
    try:
        out.add(text.encode(codec))
    except UnicodeEncodeError:
        pass
    return out


def expected_stdouts(lin_out, case, codec):
    """The Linux output with paths spelt as on Windows (its separator), CRLF
    line ends, and the paths either all in UTF-8 or each in the code page
    where it can be."""
    pairs = set()
    for name in list(case['args']) + list(case['outputs']) + list(case['files']):
        pairs.add((wt.unix(name), name))
    for a in case.get('linux_args', []):
        pairs.add((a, a.replace('/', '\\')))
    variants = []
    for use_codepage in (False, True):
        text = lin_out
        for lin, win in sorted(pairs, key=lambda p: -len(p[0])):
            spelt = win.encode()
            if use_codepage:
                try:
                    spelt = win.encode(codec)
                except UnicodeEncodeError:
                    pass
            text = text.replace(lin.encode(), b'\0' + spelt.replace(b'\\', b'\1') + b'\0')
        variants.append(text.replace(b'\0', b'').replace(b'\1', b'\\').replace(b'\n', b'\r\n'))
    return variants


def windows_lines(case):
    """The lines the Windows run must print when the Linux build cannot be the
    reference: for each argument its report, as text, then for several
    arguments with a failure the failures again."""
    lines, refused = [], []
    for a in case['args']:
        lines.append('\u5904\u7406\uff1a' + a)
        if a[:-4] + '.png' in case['outputs']:
            lines.append('\u5df2\u4fdd\u5b58\uff1a' + a[:-4] + '.png')
        else:
            refused.append('path too long:' + a)
            lines.append(refused[-1])
    if len(case['args']) > 1 and refused:
        lines += [f'------{len(refused)} of {len(case["args"])} files failed------------'] + refused
    return lines


def decode_lines(out, codec):
    """Windows output as text lines: GBK labels, paths in UTF-8 or the code
    page; the banner lines dropped."""
    lines = []
    for raw in out.split(b'\r\n'):
        if not raw or raw == wt.BANNER.encode():
            continue
        for label in (wt.SAVED, '\u5904\u7406\uff1a'.encode('gbk'), b'path too long:'):
            if raw.startswith(label):
                rest = raw[len(label):]
                try:
                    path = rest.decode()
                except UnicodeDecodeError:
                    path = rest.decode(codec, errors='replace')
                lines.append(label.decode('gbk') + path)
                break
        else:
            lines.append(raw.decode('utf-8', errors='replace'))
    return lines


def run_case(case, exe, linux_exe, work, codec):
    name = case['name']
    lin_root = os.path.join(work, 'lin', str(id(case)))
    win_root = os.path.join(work, 'win', str(id(case)))
    wt.lay_down(win_root, case['files'])
    win_before = wt.tree(win_root)
    win_out, win_status = wt.run([wt.WINE, exe] + case['args'], win_root)
    win_after = wt.tree(win_root)
    written = {os.path.normpath(wt.unix(k)): v for k, v in case['outputs'].items()}
    changed = sorted({k for k, v in win_after.items() if win_before.get(k) != v} |
                     (win_before.keys() - win_after.keys()))
    wt.check(changed == sorted(written), f'{name}: windows writes {[wt.short(k) for k in sorted(written)]}',
             f'wrote {[wt.short(k) for k in changed]}')
    wt.check(wt.low_byte(win_status) == wt.low_byte(case['status']),
             f'{name}: exit status {case["status"]}', f'windows {win_status}')

    if case.get('linux', True):
        wt.lay_down(lin_root, case['files'])
        lin_out, _ = wt.run([linux_exe] + case.get('linux_args', [wt.unix(a) for a in case['args']]),
                            lin_root)
        lin_after = wt.tree(lin_root)
        wt.check(win_out in expected_stdouts(lin_out, case, codec), f'{name}: standard output as on Linux',
                 f'windows: {win_out!r}\nlinux:   {lin_out!r}')
        references = {out: lin_after.get(out) for out in written}
    else:
        want = windows_lines(case)
        got = decode_lines(win_out, codec)
        wt.check(got == want, f'{name}: the lines for each argument',
                 f'windows: {got!r}\nwanted:  {want!r}')
        # The same input under a short name on Linux gives the reference bytes.
        references = {}
        for out, source in written.items():
            root = os.path.join(lin_root, os.path.basename(out)[-8:])
            wt.lay_down(root, {'in.jpg': source})
            wt.run([linux_exe, 'in.jpg'], root)
            references[out] = wt.tree(root).get('in.png')
    for out, source in written.items():
        if out in win_after:
            wt.check(references[out] is not None and win_after[out] == references[out],
                     f'{name}: {wt.short(out)} has the same bytes as the Linux build\'s')
            wt.check_conversion(f'{name}: {wt.short(out)}', win_after[out], source)


def check_interrupt(exe, work):
    """A Ctrl+C while the temporary file is being written removes it, and the
    old output stays as it was. The input is big enough (random pixels deflate
    slowly) for the save to be caught under way."""
    from PIL import Image
    root = os.path.join(work, 'interrupt')
    size = 2000
    big = Image.frombytes('RGB', (size, size), os.urandom(size * size * 3))
    wt.lay_down(root, {'big.bmp': wt.encoded(big, 'BMP'), 'big.png': b'old output'})
    child = subprocess.Popen([wt.WINE, exe, 'big.bmp'], cwd=root, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    seen = None
    deadline = time.monotonic() + 60
    while seen is None and child.poll() is None and time.monotonic() < deadline:
        seen = next((n for n in os.listdir(root) if n.startswith('~tv') and n.endswith('.tmp')), None)
        time.sleep(0.02)
    if seen is not None:
        child.send_signal(signal.SIGINT)
    try:
        child.wait(timeout=60)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()
    if wt.check(seen is not None, f'Ctrl+C: the save was caught under way ({seen})'):
        left = sorted(os.listdir(root))
        wt.check(left == ['big.bmp', 'big.png'], 'Ctrl+C mid-save: the temporary file is removed',
                 repr(left))
        with open(os.path.join(root, 'big.png'), 'rb') as f:
            wt.check(f.read() == b'old output', 'Ctrl+C mid-save: the old output is untouched')


def main():
    interrupt = '--interrupt' in sys.argv
    if interrupt:
        sys.argv.remove('--interrupt')
    if len(sys.argv) != 4 or sys.argv[3] not in CODECS:
        sys.exit(__doc__)
    exe, linux_exe = (os.path.abspath(p) for p in sys.argv[1:3])
    codepage = sys.argv[3]
    if wt.WINE is None or 'WINEPREFIX' not in os.environ:
        sys.exit('wine_names_test: wine is not installed or WINEPREFIX is not set')
    # The prefix really runs with the code page this table is for.
    query = subprocess.run([wt.WINE, 'reg', 'query', r'HKLM\System\CurrentControlSet\Control\Nls\CodePage',
                            '/v', 'ACP'], stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
    acp = query.stdout.split()[-1].decode(errors='replace') if query.stdout.split() else '?'
    if not wt.check(acp == codepage, f'the Wine prefix runs with ANSI code page {codepage} (has {acp})'):
        sys.exit('wine_names_test: wrong code page (is the locale generated? scripts/deps.sh test)')
    work = tempfile.mkdtemp(prefix='twn.', dir='/tmp')
    try:
        for case in CASES:
            run_case(case, exe, linux_exe, work, CODECS[codepage])
        if interrupt:
            check_interrupt(exe, work)
    finally:
        shutil.rmtree(work)
    if wt.failures:
        sys.exit(f'wine_names_test (cp{codepage}): {len(wt.failures)} check(s) failed')
    print(f'wine_names_test (cp{codepage}): all checks passed')


if __name__ == '__main__':
    main()
