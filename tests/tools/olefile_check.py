#!/usr/bin/python3
"""What python3-olefile, an independent reader, sees in compound documents.

  olefile_check.py list FILE
      one line per storage and stream: path (storages joined by "/", characters below 0x20 as
      \\xNN), kind (storage or stream), size
  olefile_check.py compare SOURCE SAVED [WORKBOOK_BYTES_FILE]
      reads SAVED strictly (any incorrect structure is an error), checks that every storage's
      entries form a binary search tree in the format's name order and a valid red-black tree,
      and that SAVED holds the same storages and streams as SOURCE with the same bytes, class
      ids, state bits and times, the Workbook stream excepted; with WORKBOOK_BYTES_FILE, the
      saved Workbook stream must hold exactly those bytes. Prints "same" or the differences
      (exit status 1).
"""
import hashlib
import sys

import olefile


def shown(path):
    return ''.join('\\x%02X' % ord(c) if ord(c) < 0x20 else c for c in path)


def entries(ole):
    """path -> (kind, size, sha1, clsid, state bits, created, modified)"""
    found = {}
    root = ole.root
    found[''] = ('storage', 0, '', root.clsid, root.dwUserFlags, root.createTime, root.modifyTime)
    for parts in ole.listdir(streams=True, storages=True):
        path = '/'.join(parts)
        entry = ole.direntries[ole._find(parts)]
        if entry.entry_type == olefile.STGTY_STREAM:
            data = ole.openstream(parts).read()
            found[path] = ('stream', len(data), hashlib.sha1(data).hexdigest(), entry.clsid,
                           entry.dwUserFlags, entry.createTime, entry.modifyTime)
        else:
            found[path] = ('storage', 0, '', entry.clsid, entry.dwUserFlags, entry.createTime,
                           entry.modifyTime)
    return found


def name_key(name):
    return (len(name), name.upper())


def tree_problems(ole):
    problems = []

    def check(sid, storage):
        """Returns (black height, names in order) of the subtree at sid."""
        if sid == olefile.NOSTREAM:
            return 1, []
        entry = ole.direntries[sid]
        left_height, left_names = check(entry.sid_left, storage)
        right_height, right_names = check(entry.sid_right, storage)
        if left_height != right_height:
            problems.append('%s: black heights differ below %r' % (storage, entry.name))
        if entry.color == 0:
            for child in (entry.sid_left, entry.sid_right):
                if child != olefile.NOSTREAM and ole.direntries[child].color == 0:
                    problems.append('%s: red %r has a red child' % (storage, entry.name))
        black = 1 if entry.color == 1 else 0
        return left_height + black, left_names + [entry.name] + right_names

    def walk(entry, path):
        if entry.sid_child != olefile.NOSTREAM:
            top = ole.direntries[entry.sid_child]
            if top.color != 1:
                problems.append('%s: the top of the tree is red' % shown(path))
            _, names = check(entry.sid_child, shown(path))
            keys = [name_key(n) for n in names]
            if keys != sorted(keys) or len(set(keys)) != len(keys):
                problems.append('%s: entries out of name order' % shown(path))
        for kid in entry.kids:
            if kid.entry_type == olefile.STGTY_STORAGE:
                walk(kid, path + '/' + kid.name if path else kid.name)

    walk(ole.root, '')
    return problems


def main():
    if len(sys.argv) == 3 and sys.argv[1] == 'list':
        ole = olefile.OleFileIO(sys.argv[2])
        for path, value in sorted(entries(ole).items()):
            if path:
                print('%s\t%s\t%d' % (shown(path), value[0], value[1]))
        return 0
    if len(sys.argv) in (4, 5) and sys.argv[1] == 'compare':
        source = entries(olefile.OleFileIO(sys.argv[2]))
        saved_ole = olefile.OleFileIO(sys.argv[3], raise_defects=olefile.DEFECT_INCORRECT)
        saved = entries(saved_ole)
        problems = tree_problems(saved_ole)
        for path in sorted(set(source) | set(saved)):
            if path.upper() == 'WORKBOOK':
                continue
            if path not in saved:
                problems.append('missing: %s' % shown(path))
            elif path not in source:
                problems.append('added: %s' % shown(path))
            elif source[path] != saved[path]:
                problems.append('differs: %s %r %r' % (shown(path), source[path], saved[path]))
        if len(sys.argv) == 5:
            with open(sys.argv[4], 'rb') as f:
                expected = f.read()
            actual = saved_ole.openstream('Workbook').read()
            if actual != expected:
                problems.append('Workbook: %d bytes, %d expected' % (len(actual), len(expected)))
        print('\n'.join(problems) if problems else 'same')
        return 1 if problems else 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main())
