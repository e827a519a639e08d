#!/usr/bin/python3
"""Checks the built Windows executable from Linux: it imports system DLLs
only, and its resources: the icon
group IDI_SKIN with exactly a 256-colour and a 32-bit 16 x 16 image, and the
version record (both version numbers and every string, the Chinese
description read back from the UTF-16 that the executable stores).

    /usr/bin/python3 scripts/check-win-resources.py build-win/tarvel.exe

The web address is the one the tool's banner uses (tool/about.h).
"""
import os
import re
import struct
import sys

import pefile

RT_ICON = pefile.RESOURCE_TYPE['RT_ICON']
RT_GROUP_ICON = pefile.RESOURCE_TYPE['RT_GROUP_ICON']
RT_VERSION = pefile.RESOURCE_TYPE['RT_VERSION']

failures = []


def check(ok, what):
    print(('ok   ' if ok else 'FAIL ') + what)
    if not ok:
        failures.append(what)


def entries_of(pe, type_id):
    for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == type_id:
            return entry.directory.entries
    return []


def resource_bytes(pe, entry):
    """The data of the first language of a named or numbered resource."""
    data = entry.directory.entries[0].data.struct
    return pe.get_data(data.OffsetToData, data.Size)


def check_icons(pe):
    groups = entries_of(pe, RT_GROUP_ICON)
    names = [str(g.name) if g.name is not None else g.id for g in groups]
    check(names == ['IDI_SKIN'], f'one icon group, named IDI_SKIN (found {names})')
    if names != ['IDI_SKIN']:
        return
    group = resource_bytes(pe, groups[0])
    _, kind, count = struct.unpack_from('<HHH', group, 0)
    check(kind == 1 and count == 2, f'the group is an icon group of 2 images (type {kind}, {count})')
    icons = {e.id: e for e in entries_of(pe, RT_ICON)}
    depths = []
    for i in range(count):
        w, h, colours, _, planes, bits, size, icon_id = struct.unpack_from(
            '<BBBBHHIH', group, 6 + 14 * i)
        entry = icons.get(icon_id)
        check(entry is not None, f'image {icon_id} of the group is in the executable')
        if entry is None:
            continue
        image = resource_bytes(pe, entry)
        hdr_size, bw, bh, _, bbits = struct.unpack_from('<IiiHH', image, 0)
        check((w, h) == (16, 16) and (bw, bh) == (16, 32) and hdr_size == 40,
              f'image {icon_id} is 16 x 16 (entry {w}x{h}, bitmap {bw}x{bh})')
        check(bits == bbits and len(image) == size,
              f'image {icon_id}: entry and bitmap agree ({bits} and {bbits} bits, {size} bytes)')
        depths.append(bbits)
    check(sorted(depths) == [8, 32], f'one 256-colour and one 32-bit image (found {depths} bits)')


def check_version(pe, web):
    fixed = pe.VS_FIXEDFILEINFO[0]
    numbers = {
        'file version': (fixed.FileVersionMS, fixed.FileVersionLS),
        'product version': (fixed.ProductVersionMS, fixed.ProductVersionLS),
    }
    for what, (ms, ls) in numbers.items():
        v = (ms >> 16, ms & 0xffff, ls >> 16, ls & 0xffff)
        check(v == (1, 0, 0, 1), f'{what} {".".join(map(str, v))}')

    strings = {}
    for info in pe.FileInfo[0]:
        if info.Key == b'StringFileInfo':
            for table in info.StringTable:
                strings.update({k.decode(): v.decode('utf-8') for k, v in table.entries.items()})
    want = {
        'FileDescription': 'tarvel\u5de5\u5177',
        'FileVersion': '1.0.0.1',
        'ProductVersion': '1.0.0.1',
        'ProductName': 'tarvel',
        'InternalName': 'tarvel',
        'OriginalFilename': 'tarvel.exe',
        'CompanyName': web,
        'LegalCopyright': web,
        'Comments': web,
    }
    for key, value in want.items():
        got = strings.get(key)
        check(got == value, f'{key} = {got!r}')

    # What the executable stores for the description: UTF-16LE code units.
    raw = resource_bytes(pe, entries_of(pe, RT_VERSION)[0])
    stored = 'tarvel\u5de5\u5177\0'.encode('utf-16-le')
    check(stored in raw, 'description stored as UTF-16LE ' + stored.hex(' '))
    # The same text in GBK is what a code page 936 reader shows for it.
    print('     description in code page 936: ' + want['FileDescription'].encode('gbk').hex(' '))


def author_url():
    about = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tool', 'about.h')
    with open(about) as f:
        found = re.search(r'#define TARVEL_AUTHOR_URL "([^"]*)"', f.read())
    if found is None:
        sys.exit('check-win-resources: no TARVEL_AUTHOR_URL in tool/about.h')
    return found.group(1)


# DLLs that every Windows system has; the executable may import these only
# (threads included: it uses the system's own, no threading runtime).
SYSTEM_DLLS = {'kernel32.dll', 'msvcrt.dll', 'user32.dll', 'advapi32.dll', 'shell32.dll',
               'ntdll.dll'}


def check_imports(pe):
    names = sorted(entry.dll.decode('ascii').lower() for entry in getattr(pe, 'DIRECTORY_ENTRY_IMPORT', []))
    check(names and all(n in SYSTEM_DLLS for n in names), f'imports system DLLs only ({names})')


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    pe = pefile.PE(sys.argv[1], fast_load=True)
    pe.parse_data_directories(directories=[pefile.DIRECTORY_ENTRY['IMAGE_DIRECTORY_ENTRY_RESOURCE'],
                                           pefile.DIRECTORY_ENTRY['IMAGE_DIRECTORY_ENTRY_IMPORT']])
    check_imports(pe)
    check_icons(pe)
    check_version(pe, author_url())
    if failures:
        sys.exit(f'check-win-resources: {len(failures)} check(s) failed')
    print('check-win-resources: all resources as expected')


if __name__ == '__main__':
    main()
