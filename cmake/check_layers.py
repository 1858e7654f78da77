#!/usr/bin/env python3
"""Fails the build when code in src/ includes a header of a layer above its own.

Code includes every header as "subsystem/file.h" from src/, so linking alone
does not notice an include that points up; this reads the #include lines.

Usage: check_layers.py SRC_DIR [STAMP_FILE]   check, touch STAMP_FILE when clean
       check_layers.py --self-test            check the checker on a small tree
"""
import pathlib
import re
import sys
import tempfile

# Each subsystem folder of src/ and the folders it may include besides its
# own, lowest layer first. The CMake libraries link the same way down.
# ports sits under ui: the dialog's port drop-down shows the port list.
MAY_INCLUDE = {
    "platform": set(),
    "channel": {"platform"},
    "package": {"platform"},
    "protocol": {"platform", "channel", "package"},
    "ports": {"platform", "channel", "package", "protocol"},
    "ui": {"platform", "channel", "package", "protocol", "ports"},
    "app": {"platform", "channel", "package", "protocol", "ports", "ui"},
    "cli": {"platform", "channel", "package", "protocol", "ports", "ui", "app"},
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')


def upward_includes(src):
    """Yields one message per include that points up, and per folder of src/
    that is in no layer."""
    src = pathlib.Path(src)
    for folder in sorted(p for p in src.iterdir() if p.is_dir()):
        layer = folder.name
        if layer not in MAY_INCLUDE:
            yield f"{folder}: error: src/{layer} is in no layer; add it to MAY_INCLUDE in {__file__}"
            continue
        for path in sorted(p for p in folder.rglob("*") if p.is_file()):
            try:
                lines = path.read_text(encoding="utf-8", errors="replace").splitlines()
            except OSError as e:
                yield f"{path}: error: cannot read: {e.strerror}"
                continue
            for number, line in enumerate(lines, 1):
                m = INCLUDE.match(line)
                if not m or "/" not in m.group(1):
                    continue
                header = m.group(1)
                target = header.split("/", 1)[0]
                if target == layer or target not in MAY_INCLUDE or target in MAY_INCLUDE[layer]:
                    continue
                yield (f"{path}:{number}: error: includes \"{header}\": {layer} may not include {target}, "
                       f"a layer above it")


def self_test():
    """The checker flags an upward include and an unknown folder, and lets
    downward, own-layer, and local includes pass."""
    with tempfile.TemporaryDirectory() as tmp:
        src = pathlib.Path(tmp)
        files = {
            "channel/a.cpp": '#include "channel/a.h"\n#include "platform/sync.h"\n#include "local.h"\n',
            "channel/b.h": '// #include "ui/x.h" in a comment is no include\n  #  include "protocol/job.h"\n',
            "protocol/c.cpp": '#include "app/settings.h"\n#include <app/system.h>\n',
            "protocol/d.cpp": '#include "app/version_info.h"\n',
            "ui/win32/e.cpp": '#include "ports/port_list.h"\n#include "app/about.h"\n',
            "tools/f.cpp": '#include "app/x.h"\n',
        }
        for name, text in files.items():
            (src / name).parent.mkdir(parents=True, exist_ok=True)
            (src / name).write_text(text)
        got = sorted(m.replace(str(src) + "/", "") for m in upward_includes(src))
    want = [
        'channel/b.h:2: error: includes "protocol/job.h": channel may not include protocol, a layer above it',
        'protocol/c.cpp:1: error: includes "app/settings.h": protocol may not include app, a layer above it',
        'protocol/d.cpp:1: error: includes "app/version_info.h": protocol may not include app, a layer above it',
        'tools: error: src/tools is in no layer; add it to MAY_INCLUDE in ' + __file__,
        'ui/win32/e.cpp:2: error: includes "app/about.h": ui may not include app, a layer above it',
    ]
    if got != want:
        print("check_layers self-test failed:\n  got:  " + "\n        ".join(got) +
              "\n  want: " + "\n        ".join(want), file=sys.stderr)
        return 1
    return 0


def main(argv):
    if argv[1:] == ["--self-test"]:
        return self_test()
    if len(argv) not in (2, 3):
        print(__doc__, file=sys.stderr)
        return 64
    problems = list(upward_includes(argv[1]))
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"{len(problems)} include(s) point up; lower layers must not know the ones above them",
              file=sys.stderr)
        return 1
    if len(argv) == 3:
        pathlib.Path(argv[2]).touch()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
