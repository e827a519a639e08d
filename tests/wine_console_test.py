#!/usr/bin/python3
"""The Windows tarvel.exe on a console, under Wine: its standard output is a
pseudo-terminal (tests/pty_run.py), which Wine turns into a Windows console
whose characters it writes to the terminal in UTF-8. So what the terminal
receives shows what the console was given: every line as its characters (the
Chinese texts and an accented path), whatever code page the console is set to
(chcp in cmd), and the wait for a key exactly when the console is the tool's
own and a file failed. Wine's own escape sequences (cursor on and off) are
removed before comparing. Last, the README's cmd recipe runs as written with
the program on the desktop.

Expects WINEPREFIX to name a booted prefix whose wineserver is running
(scripts/test-windows.sh sets that up).

    /usr/bin/python3 tests/wine_console_test.py build-win/tarvel.exe
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from wine_test import check, failures  # noqa: E402  (the suite's one way to report a check)
PTY_RUN = os.path.join(HERE, 'pty_run.py')
WINE = shutil.which('wine')
SAMPLE = os.path.join(HERE, '..', 'examples', 'glow.png')
BANNER = '------tarvel ------- by lodrik(https://tarvel.example)------------\n'
USAGE = ('工具名称：tarvel工具\n'
         '使用说明：tarvel.exe a.png b.png c.png\n'
         '(或可直接拖动多个文件到图标上)\n'
         '---by lodrik(https://tarvel.example)\n')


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
    """The README's first cmd line, run as written from a batch file in a
    folder of pictures, with tarvel.exe on the user's desktop (in this
    throwaway prefix the desktop is made a folder of its own)."""
    with open(os.path.join(HERE, '..', 'README.md'), encoding='utf-8') as f:
        readme = f.read()
    block = readme.split('```bat\n', 1)[1].split('```', 1)[0]
    line = block.splitlines()[0]
    profile = subprocess.run([WINE, 'cmd.exe', '/c', 'echo %USERPROFILE%'], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, timeout=60).stdout.decode().strip()
    desktop = subprocess.run(['winepath', '-u', profile + '\\Desktop'], stdin=subprocess.DEVNULL,
                             stdout=subprocess.PIPE, timeout=60).stdout.decode().strip()
    if os.path.islink(desktop):
        os.unlink(desktop)
    os.makedirs(desktop, exist_ok=True)
    shutil.copy(exe, os.path.join(desktop, 'tarvel.exe'))
    folder = os.path.join(work, 'recipe')
    os.makedirs(folder)
    for name in ('sparks.jpg', 'flame.jpg'):
        shutil.copy(SAMPLE, os.path.join(folder, name))
    with open(os.path.join(folder, 'run.bat'), 'w', newline='\r\n') as f:
        f.write('@' + line + '\n@echo status=%ERRORLEVEL%\n')
    out = subprocess.run([WINE, 'cmd.exe', '/c', 'run.bat'], cwd=folder, stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, timeout=60).stdout
    os.remove(os.path.join(desktop, 'tarvel.exe'))
    made = sorted(n for n in os.listdir(folder) if n.endswith('.png'))
    check(made == ['flame.png', 'sparks.png'] and out.rstrip().endswith(b'status=0'),
          f'README recipe with the program on the desktop: {line}', f'made {made}, said {out!r}')


def main():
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
    one_fails_out = saved('café.png') + cant_open('missing.png')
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
    redirected_out = (BANNER + '处理：glow.png\n已保存：glow.png\n' + cant_open('missing.png'))
    cases.append(('from a terminal, output redirected, a file failed', 'file', ['glow.png', 'missing.png'],
                  '', False, 255))
    work = tempfile.mkdtemp(prefix='twc.', dir='/tmp')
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
        check_desktop_recipe(exe, work)
    finally:
        shutil.rmtree(work)
    if failures:
        sys.exit(f'wine_console_test: {len(failures)} check(s) failed')
    print('wine_console_test: all checks passed')


if __name__ == '__main__':
    main()
