#!/usr/bin/python3
"""The Windows tarvel.exe on a console, under Wine: its standard output is a
pseudo-terminal (tests/pty_run.py), which Wine turns into a Windows console
whose characters it writes to the terminal in UTF-8. So what the terminal
receives shows what the console was given: every line as its characters (the
Chinese texts and an accented path), whatever code page the console is set to
(chcp in cmd), and the wait for a key exactly when the console is the tool's
own and a file failed. Wine's own escape sequences (cursor on and off) are
removed before comparing. Then the README's cmd recipe runs as written with
the program on the desktop.

Then a long drop as Explorer starts one: 300 files by their full paths, in a
folder whose name has a space, among them a text file named .jpg, a
progressive JPEG, a cut PNG and shot.jpg beside shot.png, the tool alone in a
console window of 120 x 30 characters (a terminal multiplexer's window, whose
screen is read as text, not the program's output stream), and a key typed
while it runs. When the window waits, each failed file's lines (its reasons,
then its refusal) stand directly above the wait, though their reports have
long scrolled out of the window, and the wait holds until a key typed after
it. Last, the README's way to read a log, typed into cmd in a window of its
own, on a log with a name of the system's code page and one outside it. With
--drop only these two run (the other locales' prefixes run them so).

Expects WINEPREFIX to name a booted prefix whose wineserver is running
(scripts/test-windows.sh sets that up).

    /usr/bin/python3 tests/wine_console_test.py build-win/tarvel.exe [--drop]
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from wine_test import BMP, JPEG, PROGRESSIVE_JPEG, RGB_PNG, TEXT, TRUNCATED_PNG, check, failures  # noqa: E402
PTY_RUN = os.path.join(HERE, 'pty_run.py')
WINE = shutil.which('wine')
SAMPLE = os.path.join(HERE, '..', 'examples', 'glow.png')
BANNER = '------tarvel ------- by lodrik(https://tarvel.example)------------\n'
PROCESSING = '处理：'
USAGE = ('工具名称：tarvel工具\n'
         '使用说明：tarvel.exe a.png b.png c.png\n'
         '(或可直接拖动多个文件到图标上)\n'
         '---by lodrik(https://tarvel.example)\n')


def summary(failed, files, lines):
    return f'------{failed} of {files} files failed------------\n' + ''.join(line + '\n' for line in lines)


def saved(name):
    return BANNER + '处理：' + name + '\n' + '已保存：' + name + '\n'


def cant_open(name):
    return BANNER + '处理：' + name + '\n' + "can't open:" + name + '\n'


def on_terminal(cmd, cwd):
    """Runs cmd on a pseudo-terminal (a key is typed when asked for one) and
    returns what the terminal showed, less escape sequences and CRs, and the
    exit status."""
    env = dict(os.environ)
    env.pop('LC_CTYPE', None)
    # The terminal takes UTF-8: the prefix's own locale when it is a UTF-8 one.
    current = env.get('LC_ALL') or env.get('LANG') or ''
    if not current.upper().replace('-', '').endswith('UTF8'):
        env['LC_ALL'] = 'C.UTF-8'
    done = subprocess.run(['/usr/bin/python3', PTY_RUN, '--key'] + cmd, cwd=cwd, env=env,
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=90)
    shown = re.sub(rb'\x1b\[[0-9;?]*[A-Za-z]', b'', done.stdout).replace(b'\r\n', b'\n')
    return shown, done.returncode


def check_desktop_recipe(exe, work):
    """The README's first two cmd lines, each run as written from a batch
    file in a folder of pictures, with tarvel.exe on the user's desktop (in
    this throwaway prefix the desktop is made a folder of its own): the JPEGs
    of a folder, and every picture of one."""
    with open(os.path.join(HERE, '..', 'README.md'), encoding='utf-8') as f:
        readme = f.read()
    block = readme.split('```bat\n', 1)[1].split('```', 1)[0]
    profile = subprocess.run([WINE, 'cmd.exe', '/c', 'echo %USERPROFILE%'], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, timeout=60).stdout.decode().strip()
    desktop = subprocess.run(['winepath', '-u', profile + '\\Desktop'], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, timeout=60).stdout.decode().strip()
    if os.path.islink(desktop):
        os.unlink(desktop)
    os.makedirs(desktop, exist_ok=True)
    shutil.copy(exe, os.path.join(desktop, 'tarvel.exe'))
    recipes = [(['sparks.jpg', 'flame.jpg'], ['flame.png', 'sparks.png']),
               (['sparks.jpg', 'flame.png', 'smoke.bmp'], ['flame.png', 'smoke.png', 'sparks.png'])]
    for (inputs, outputs), line in zip(recipes, block.splitlines()):
        folder = os.path.join(work, 'recipe', str(len(inputs)))
        os.makedirs(folder)
        for name in inputs:
            with open(os.path.join(folder, name), 'wb') as f:
                f.write(BMP if name.endswith('.bmp') else open(SAMPLE, 'rb').read())
        with open(os.path.join(folder, 'run.bat'), 'w', newline='\r\n') as f:
            f.write('@' + line + '\n@echo status=%ERRORLEVEL%\n')
        out = subprocess.run([WINE, 'cmd.exe', '/c', 'run.bat'], cwd=folder, stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, timeout=60).stdout
        made = sorted(n for n in os.listdir(folder) if n.endswith('.png'))
        check(made == outputs and out.rstrip().endswith(b'status=0'),
              f'README recipe with the program on the desktop: {line}', f'made {made}, said {out!r}')
    os.remove(os.path.join(desktop, 'tarvel.exe'))


def window(socket, *args):
    """A command to the terminal multiplexer's server of this test."""
    return subprocess.run(['tmux', '-L', socket, '-f', '/dev/null'] + list(args), stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=30)


def shown_lines(socket):
    """The text the window shows now, line by line, trailing blanks gone."""
    lines = window(socket, 'capture-pane', '-p', '-t', 'drop').stdout.decode(errors='replace').split('\n')
    lines = [line.rstrip() for line in lines]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def check_long_drop(exe, work, count=300):
    """A drop of `count` files in a window of its own, among them a text file
    named .jpg, a progressive JPEG, a cut PNG and shot.jpg beside shot.png,
    with a key typed while the files are converted: the window ends with the
    count line and each failed file's lines (its reasons, then its refusal)
    just above the wait, the typed key does not end the wait, a key typed
    after it does, the status is -1 and the rest are saved."""
    folder = os.path.join(work, 'drop', 'My Pictures')
    os.makedirs(folder)
    names = [f'IMG_{i:04}.jpg' for i in range(1, count - 5)] + ['IMG_5000.png', 'shot.jpg', 'shot.png']
    data = {name: JPEG for name in names}
    data['IMG_5000.png'] = RGB_PNG
    data['shot.png'] = RGB_PNG
    # Early in the drop, so that their own reports scroll out of the window.
    names[2:2] = ['IMG_0002a.jpg', 'IMG_0002b.jpg', 'IMG_0002c.png']
    data.update({'IMG_0002a.jpg': TEXT, 'IMG_0002b.jpg': PROGRESSIVE_JPEG, 'IMG_0002c.png': TRUNCATED_PNG})
    names.insert(5, names.pop(names.index('shot.jpg')))
    names.insert(6, names.pop(names.index('shot.png')))
    assert len(names) == count
    for name in names:
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(data[name])
    win = {name: 'Z:' + os.path.join(folder, name).replace('/', '\\') for name in names}
    paths = [win[name] for name in names]
    status_file = os.path.join(work, 'drop', 'status')
    script = os.path.join(work, 'drop', 'drop.sh')
    # Explorer names every file by its full path and starts the program in
    # another folder; the shell only keeps the exit status.
    with open(script, 'w') as f:
        f.write('cd / && ' + ' '.join(shlex.quote(a) for a in [WINE, exe] + paths) +
                f'\necho $? >{shlex.quote(status_file)}\n')
    socket = f'tarvel-drop-{os.getpid()}'
    env_locale = os.environ.get('LC_ALL') or os.environ.get('LANG') or ''
    failed = [
        "can't open:" + win['IMG_0002a.jpg'],
        'Error decoding jpeg', "can't open:" + win['IMG_0002b.jpg'],
        'Unknown file error.', 'png_get_data error:Unknown file error.', "can't open:" + win['IMG_0002c.png'],
        'would replace input:' + win['shot.png'], "can't save:" + win['shot.png'],
    ]
    try:
        started = window(socket, 'new-session', '-d', '-s', 'drop', '-x', '120', '-y', '30', 'sh ' + script)
        if not check(started.returncode == 0, f'{env_locale}: a 120 x 30 window opens', started.stderr.decode()):
            return
        # A key typed once the files are being converted.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not any(PROCESSING in line for line in shown_lines(socket)):
            time.sleep(0.25)
        window(socket, 'send-keys', '-t', 'drop', 'Space')
        # Waiting: the program still runs and the window has not changed for
        # a second since the count line was shown (for ten seconds without
        # it, so that a tool that never shows it fails soon).
        lines, last, steady = [], None, 0
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline and not os.path.exists(status_file):
            lines = shown_lines(socket)
            steady = steady + 1 if lines and lines == last else 0
            counted = any('files failed' in line for line in lines)
            if steady >= (4 if counted else 40):
                break
            last = lines
            time.sleep(0.25)
        waiting = not os.path.exists(status_file) and steady >= 4
        check(waiting, f'{env_locale}: a drop of {count} files with failures waits for a key',
              '\n'.join(lines[-5:]))
        want = [f'------4 of {count} files failed------------'] + failed
        check(lines[-len(want) - 1:-1] == want,
              f'{env_locale}: each failed file\'s lines, reasons first, stand directly above the wait',
              '\n'.join(lines[-len(want) - 2:]))
        check(not any(line == PROCESSING + win['IMG_0002b.jpg'] for line in lines),
              f'{env_locale}: the failed files\' own reports are out of the window (so only the summary shows them)')
        if os.environ.get('LANG', '').startswith('en_'):
            check('Press any key' in lines[-1], f'{env_locale}: the last line is the wait', lines[-1])
        # Wine's console may take a typed key seconds late: the wait holds
        # well past that.
        held = time.monotonic() + 20
        while time.monotonic() < held and not os.path.exists(status_file):
            time.sleep(0.25)
        check(not os.path.exists(status_file),
              f'{env_locale}: the key typed during the drop does not end the wait (20 s after it began)')
        window(socket, 'send-keys', '-t', 'drop', 'Enter')
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not os.path.exists(status_file):
            time.sleep(0.25)
        status = open(status_file).read().strip() if os.path.exists(status_file) else 'none'
        check(status == '255', f'{env_locale}: a key after the wait ends it, exit status -1', status)
        # The PNGs: the converted JPEGs' outputs, the two PNGs converted in
        # place and the cut one, left as it was.
        made = sorted(n for n in os.listdir(folder) if n.endswith('.png'))
        check(len(made) == count - 3, f'{env_locale}: the other {count - 4} files are saved',
              str(len(made)))
        with open(os.path.join(folder, 'shot.png'), 'rb') as f:
            check(f.read() != RGB_PNG, f'{env_locale}: shot.png is converted, not replaced by shot.jpg\'s')
    finally:
        window(socket, 'kill-server')


# The system's ANSI code page of each locale the suite runs, a file name it
# holds, and one it does not (which a log holds in UTF-8).
ANSI = {'en_US': (1252, 'café.png', '火花.png'), 'ja_JP': (932, 'ソース.png', '불꽃.png'),
        'zh_CN': (936, '火花.png', '불꽃.png'), 'ru_RU': (1251, 'Дым.png', '불꽃.png'),
        'ko_KR': (949, '불꽃.png', 'ไฟ.png')}


def readme_log_lines():
    """The cmd lines the README gives for reading a log."""
    with open(os.path.join(HERE, '..', 'README.md'), encoding='utf-8') as f:
        readme = f.read()
    block = readme.split('<!-- wine-check: log -->\n```bat\n', 1)[1].split('```', 1)[0]
    return block.splitlines()


def check_log_advice(exe, work):
    """The README's way to read a log, typed as written into cmd in a window
    of its own, on a log made by a redirected run here: a name the system's
    code page holds, one it does not, and a missing file. After the line that
    sets the ANSI code page, `type` shows the first name; after `chcp 936`,
    the Chinese texts; after `chcp 65001`, the name held in UTF-8."""
    env_locale = os.environ.get('LC_ALL') or os.environ.get('LANG') or ''
    entry = ANSI.get(env_locale.split('.')[0])
    if not check(entry is not None, f'{env_locale}: a locale of the log check'):
        return
    page, held, other = entry
    folder = os.path.join(work, 'log')
    os.makedirs(folder)
    for name in (held, other):
        shutil.copy(SAMPLE, os.path.join(folder, name))
    # The names come from the tool's own expansion, not from the batch file,
    # which cmd reads in the console's code page.
    with open(os.path.join(folder, 'make.bat'), 'w', newline='\r\n') as f:
        f.write('@Z:' + exe.replace('/', '\\') + ' *.png missing.png >log.txt\n')
    subprocess.run([WINE, 'cmd.exe', '/c', 'make.bat'], cwd=folder, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, timeout=120)
    with open(os.path.join(folder, 'log.txt'), 'rb') as f:
        log = f.read()
    check(held.encode(f'cp{page}') in log and other.encode() in log and PROCESSING.encode('gbk') in log,
          f'{env_locale}: the log holds the texts in GBK, {held} in code page {page}, {other} in UTF-8',
          repr(log))
    lines = readme_log_lines()
    check(len(lines) == 6 and lines[1::2] == ['type log.txt'] * 3,
          'the README gives three code pages, each followed by type log.txt', repr(lines))
    socket = f'tarvel-log-{os.getpid()}'
    try:
        window(socket, 'new-session', '-d', '-s', 'drop', '-x', '150', '-y', '50', '-c', folder,
               WINE + ' cmd.exe')
        history = []

        def screen():
            got = window(socket, 'capture-pane', '-p', '-J', '-S', '-5000', '-t', 'drop')
            return [line.rstrip() for line in got.stdout.decode(errors='replace').split('\n')]

        def prompts():
            return [i for i, line in enumerate(screen()) if re.match(r'^[A-Z]:\\.*>', line)]

        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not prompts():
            time.sleep(0.25)
        for line in lines:
            before = len(prompts())
            window(socket, 'send-keys', '-t', 'drop', '-l', line)
            window(socket, 'send-keys', '-t', 'drop', 'Enter')
            # Typed as it is (Wine's console takes keys seconds late at times):
            # done once the next prompt stands.
            deadline = time.monotonic() + 90
            while time.monotonic() < deadline and len(prompts()) <= before:
                time.sleep(0.25)
        history = screen()
        marks = prompts()
        # What each `type log.txt` showed: the lines between its prompt and the next.
        shown = []
        for k, at in enumerate(marks):
            if history[at].endswith('>type log.txt') and k + 1 < len(marks):
                shown.append(history[at + 1:marks[k + 1]])
        if not check(len(shown) == 3, f'{env_locale}: the three readings ran', '\n'.join(history[-40:])):
            return
        ansi, gbk, utf8 = shown
        check(any(l.endswith(held) for l in ansi),
              f'{env_locale}: in the system\'s code page ({page}) type shows {held}', '\n'.join(ansi))
        if page == 936:
            check(PROCESSING + held in ansi, f'{env_locale}: there it shows the Chinese texts too',
                  '\n'.join(ansi))
        check(PROCESSING + 'missing.png' in gbk and "can't open:missing.png" in gbk,
              f'{env_locale}: in code page 936 type shows the Chinese texts', '\n'.join(gbk))
        check(any(l.endswith(other) for l in utf8),
              f'{env_locale}: in code page 65001 type shows {other}, which the log holds in UTF-8',
              '\n'.join(utf8))
    finally:
        window(socket, 'kill-server')


def main():
    drop_only = '--drop' in sys.argv
    if drop_only:
        sys.argv.remove('--drop')
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    exe = os.path.abspath(sys.argv[1])
    if not os.path.isfile(exe):
        sys.exit(f'wine_console_test: {exe} is not built')
    if WINE is None or 'WINEPREFIX' not in os.environ:
        sys.exit('wine_console_test: wine is not installed or WINEPREFIX is not set')
    win_exe = 'Z:' + exe.replace('/', '\\')
    with open(SAMPLE, 'rb') as f:
        sample = f.read()
    one_fails = ['café.png', 'missing.png']
    one_fails_out = saved('café.png') + cant_open('missing.png') + summary(1, 2, ["can't open:missing.png"])
    # name, command (None: the tool alone, its console its own), arguments,
    # the lines shown, whether the wait for a key follows, exit status.
    cases = [
        ('own console, a file failed', None, one_fails, one_fails_out, True, 255),
        ('own console, every file saved', None, ['café.png', 'glow.png'],
         saved('café.png') + saved('glow.png'), False, 0),
        ('own console, no file: usage', None, [], USAGE, True, 0),
    ]
    for page in ('437', '932', '65001'):
        cases.append((f'in cmd, code page {page}, a file failed', page, one_fails, one_fails_out,
                      False, 255))
    # Started from the terminal, the lines redirected into a file: they are the
    # GBK bytes with CR LF, and nothing waits (a wait would write its prompt
    # into the file and hang until the terminal's time runs out). Wine gives a
    # process whose output is redirected no console of its own at all, so
    # this shows the outcome; the rule's own leg for it is the unit test's.
    redirected_out = (BANNER + '处理：glow.png\n已保存：glow.png\n' + cant_open('missing.png') +
                      summary(1, 2, ["can't open:missing.png"]))
    cases.append(('from a terminal, output redirected, a file failed', 'file', ['glow.png', 'missing.png'],
                  '', False, 255))
    if shutil.which('tmux') is None:
        sys.exit('wine_console_test: tmux is not installed (scripts/deps.sh test installs it)')
    work = tempfile.mkdtemp(prefix='twc.', dir='/tmp')
    if drop_only:
        cases = []
    try:
        for name, page, args, lines, waits, status in cases:
            folder = os.path.join(work, str(len(os.listdir(work))))
            os.makedirs(folder)
            for file in ('café.png', 'glow.png'):
                with open(os.path.join(folder, file), 'wb') as f:
                    f.write(sample)
            if page is None:
                cmd = [WINE, exe] + args
            elif page == 'file':
                cmd = ['/bin/sh', '-c', 'exec "$0" "$@" >out.txt', WINE, exe] + args
            else:
                cmd = [WINE, 'cmd.exe', '/c', f'chcp {page} >nul & {win_exe} ' + ' '.join(args)]
            shown, got_status = on_terminal(cmd, folder)
            want = lines.encode()
            rest = shown[len(want):] if shown.startswith(want) else None
            check(rest is not None, f'{name}: every line shown as its characters',
                  f'shown: {shown!r}\nwant:  {want!r}')
            if rest is not None:
                check((b'key' in rest) == waits and (waits or rest.strip() == b''),
                      f'{name}: ' + ('waits for a key' if waits else 'ends without waiting'),
                      f'after the lines: {rest!r}')
            check(got_status == status, f'{name}: exit status {status}', f'got {got_status}')
            if page == 'file':
                with open(os.path.join(folder, 'out.txt'), 'rb') as f:
                    written = f.read()
                want = redirected_out.replace('\n', '\r\n').encode('gbk')
                check(written == want, f'{name}: the file holds the GBK bytes, CR LF',
                      f'file: {written!r}\nwant: {want!r}')
        if not drop_only:
            check_desktop_recipe(exe, work)
        check_long_drop(exe, work)
        check_log_advice(exe, work)
    finally:
        shutil.rmtree(work)
    if failures:
        sys.exit(f'wine_console_test: {len(failures)} check(s) failed')
    print('wine_console_test: all checks passed')


if __name__ == '__main__':
    main()
