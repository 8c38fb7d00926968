#!/usr/bin/env python3
"""Checks the manual pages against mandoc's lint and against the programs.

Usage: check_pages.py MAN_DIR SOURCE_DIR

Every page must lint clean at warning level, describe every option letter
of its program's option string in an item of its option list (letters that
are not options of their own need only be named somewhere), and exist for
every program folder of the tree. Where a program's source calls getopt,
the option string of programs.list must appear in it as a literal, so that
a changed program cannot leave its page behind unnoticed.
"""
import os
import re
import shutil
import subprocess
import sys


def read_programs(man_dir):
    programs = []
    with open(os.path.join(man_dir, "programs.list")) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if not line:
                continue
            name, section, optstring, not_options, aliases = line.split()
            programs.append({
                "name": name,
                "section": section,
                "optstring": "" if optstring == "-" else optstring,
                "not_options": "" if not_options == "-" else not_options,
                "aliases": [] if aliases == "-" else aliases.split(","),
            })
    return programs


def flags(page, items_only):
    """The arguments of every Fl macro, in item lines only or anywhere."""
    found = set()
    for line in page.splitlines():
        if not line.startswith("."):
            continue
        if items_only and not line.startswith(".It"):
            continue
        tokens = line[1:].split()
        for i, token in enumerate(tokens[:-1]):
            if token == "Fl":
                found.add(tokens[i + 1].replace("\\&", ""))
    return found


def source_literals(folder):
    calls_getopt = False
    literals = set()
    for entry in sorted(os.listdir(folder)):
        if not entry.endswith((".cc", ".h")):
            continue
        with open(os.path.join(folder, entry), errors="replace") as f:
            text = f.read()
        calls_getopt |= "getopt(" in text
        # A leading '+', '-' or ':' only changes how getopt reports.
        literals.update(re.sub(r"^[-+:]+", "", literal) for literal in re.findall(r'"((?:[^"\\]|\\.)*)"', text))
    return calls_getopt, literals


def main():
    man_dir, source_dir = sys.argv[1], sys.argv[2]
    problems = []
    mandoc = shutil.which("mandoc")
    if mandoc is None:
        print("mandoc is not installed (scripts/deps installs it)")
        return 1

    programs = read_programs(man_dir)
    listed = {p["name"] for p in programs}
    pages = {f"{p['name']}.{p['section']}" for p in programs}
    for entry in sorted(os.listdir(man_dir)):
        if re.fullmatch(r"[a-z-]+\.[0-9]", entry) and entry not in pages:
            problems.append(f"{entry}: not in programs.list")
    for section in ("bin", "usr.sbin"):
        folder = os.path.join(source_dir, section)
        for name in sorted(os.listdir(folder)) if os.path.isdir(folder) else []:
            if os.path.isdir(os.path.join(folder, name)) and name not in listed:
                problems.append(f"{section}/{name}: no manual page in programs.list")

    for p in programs:
        page_name = f"{p['name']}.{p['section']}"
        path = os.path.join(man_dir, page_name)
        if not os.path.exists(path):
            problems.append(f"{page_name}: missing")
            continue
        lint = subprocess.run([mandoc, "-T", "lint", "-W", "warning", path], capture_output=True, text=True)
        if lint.returncode != 0 or lint.stdout or lint.stderr:
            problems.append(f"{page_name}: mandoc lint:\n{lint.stdout}{lint.stderr}")

        with open(path) as f:
            page = f.read()
        described = flags(page, items_only=True)
        named = flags(page, items_only=False)
        for letter in p["optstring"].replace(":", ""):
            if letter in p["not_options"]:
                if not any(flag.startswith(letter) for flag in named):
                    problems.append(f"{page_name}: never names -{letter}")
            elif letter not in described:
                problems.append(f"{page_name}: no item describes -{letter}")

        folders = [os.path.join(d, p["name"]) for d in ("bin", "usr.sbin", "host/tools")]
        folders = [f for f in folders if os.path.isdir(os.path.join(source_dir, f))]
        if folders and p["optstring"]:
            calls_getopt, literals = source_literals(os.path.join(source_dir, folders[0]))
            if calls_getopt and p["optstring"] not in literals:
                problems.append(f"{page_name}: option string \"{p['optstring']}\" of programs.list is not "
                                f"in {folders[0]}: update the list and the page")

    for problem in problems:
        print(problem)
    print(f"{len(programs)} pages checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
