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

Last, a long drop as Explorer starts one: 300 files by their full paths, in a
folder whose name has a space, the second a text file named .jpg, the tool
alone in a console window of 120 x 30 characters (a terminal multiplexer's
window, whose screen is read as text, not the program's output stream). When
the window waits, the failure stands directly above the wait, though its
report has long scrolled out of the window. With --drop only this case runs
(the other locales' prefixes run it so).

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
from wine_test import BMP, JPEG, TEXT, check, failures  # noqa: E402  (the suite's fixtures and checks)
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


def check_long_drop(exe, work, count=300, bad=2):
    """A drop of `count` files, file number `bad` not a picture, in a window
    of its own: the window ends with the count line and the failure just
    above the wait, one key ends it, the status is -1, the rest are saved."""
    folder = os.path.join(work, 'drop', 'My Pictures')
    os.makedirs(folder)
    names = [f'IMG_{i:04}.jpg' for i in range(1, count + 1)]
    for i, name in enumerate(names):
        with open(os.path.join(folder, name), 'wb') as f:
            f.write(TEXT if i == bad - 1 else JPEG)
    paths = ['Z:' + os.path.join(folder, name).replace('/', '\\') for name in names]
    status_file = os.path.join(work, 'drop', 'status')
    script = os.path.join(work, 'drop', 'drop.sh')
    # Explorer names every file by its full path and starts the program in
    # another folder; the shell only keeps the exit status.
    with open(script, 'w') as f:
        f.write('cd / && ' + ' '.join(shlex.quote(a) for a in [WINE, exe] + paths) +
                f'\necho $? >{shlex.quote(status_file)}\n')
    socket = f'tarvel-drop-{os.getpid()}'
    env_locale = os.environ.get('LC_ALL') or os.environ.get('LANG') or ''
    try:
        started = window(socket, 'new-session', '-d', '-s', 'drop', '-x', '120', '-y', '30', 'sh ' + script)
        if not check(started.returncode == 0, f'{env_locale}: a 120 x 30 window opens', started.stderr.decode()):
            return
        failed_line = "can't open:" + paths[bad - 1]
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
        check(waiting, f'{env_locale}: a drop of {count} files with one bad file waits for a key',
              '\n'.join(lines[-5:]))
        check(lines[-3:-1] == [f'------1 of {count} files failed------------', failed_line],
              f'{env_locale}: the failure stands directly above the wait', '\n'.join(lines[-5:]))
        check(not any(line == PROCESSING + paths[bad - 1] for line in lines),
              f'{env_locale}: the failed file\'s own report is out of the window (so only the summary shows it)')
        if os.environ.get('LANG', '').startswith('en_'):
            check('Press any key' in lines[-1], f'{env_locale}: the last line is the wait', lines[-1])
        window(socket, 'send-keys', '-t', 'drop', 'Enter')
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not os.path.exists(status_file):
            time.sleep(0.25)
        status = open(status_file).read().strip() if os.path.exists(status_file) else 'none'
        check(status == '255', f'{env_locale}: one key ends it, exit status -1', status)
        made = [n for n in os.listdir(folder) if n.endswith('.png')]
        check(len(made) == count - 1, f'{env_locale}: the other {count - 1} files are saved', str(len(made)))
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
    finally:
        shutil.rmtree(work)
    if failures:
        sys.exit(f'wine_console_test: {len(failures)} check(s) failed')
    print('wine_console_test: all checks passed')


if __name__ == '__main__':
    main()
