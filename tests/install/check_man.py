#!/usr/bin/env python3
"""Fails when a program's --help and its man page name different options.

    check_man.py [--short] PROGRAM MANPAGE

Long options (--name) are compared over the whole of both texts. With
--short, the single-dash options of the option column (help lines that
begin with blanks and a dash; the line after each .TP in the man page)
are compared as well.
"""
import re
import subprocess
import sys

LONG = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")
SHORT = re.compile(r"(?<![\w-])-[a-z?][a-z]*")


def unroff(text):
    text = re.sub(r"\\f[BIRP]", "", text)
    text = text.replace("\\-", "-").replace("\\(em", "-").replace("\\&", "")
    return text


def option_column(line):
    # The option column ends at the first run of two blanks.
    return re.split(r"\s{2,}", line.strip(), maxsplit=1)[0]


def help_options(text, short):
    found = set(LONG.findall(text))
    if short:
        for line in text.splitlines():
            if re.match(r"^\s+-", line):
                found |= set(SHORT.findall(option_column(line)))
    return found


def man_options(source, short):
    lines = source.splitlines()
    found = set(LONG.findall(unroff(source)))
    if short:
        for i, line in enumerate(lines[:-1]):
            if line.startswith(".TP"):
                entry = unroff(re.sub(r"^\.[A-Z]+\s*", "", lines[i + 1])).replace('"', "")
                found |= set(SHORT.findall(entry))
    return found


def main(argv):
    short = "--short" in argv
    args = [a for a in argv[1:] if a != "--short"]
    if len(args) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    program, manpage = args
    shown = subprocess.run([program, "--help"], capture_output=True, text=True, timeout=60)
    helptext = shown.stdout + shown.stderr
    with open(manpage, encoding="utf-8") as f:
        source = f.read()
    in_help = help_options(helptext, short)
    in_man = man_options(source, short)
    ok = True
    for o in sorted(in_help - in_man):
        print(f"{manpage}: option {o} of '{program} --help' is not described", file=sys.stderr)
        ok = False
    for o in sorted(in_man - in_help):
        print(f"{manpage}: option {o} is not in '{program} --help'", file=sys.stderr)
        ok = False
    # The page must also be valid roff: groff's warnings fail the check.
    lint = subprocess.run(["groff", "-man", "-ww", "-z", manpage], capture_output=True, text=True, timeout=60)
    if lint.returncode != 0 or lint.stderr.strip():
        print(f"{manpage}: groff: {lint.stderr.strip()}", file=sys.stderr)
        ok = False
    if ok:
        print(f"{manpage}: {len(in_help)} options, in step with --help")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
