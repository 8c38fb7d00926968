#!/usr/bin/env python3
"""Installs the documentation component into a scratch root and checks that
every page, completion and second name landed where it belongs.

Usage: check_install.py BUILD_DIR PROGRAMS_LIST
"""
import os
import subprocess
import sys
import tempfile


def main():
    build_dir, programs_list = sys.argv[1:3]
    problems = []
    with tempfile.TemporaryDirectory() as stage:
        env = dict(os.environ, DESTDIR=stage)
        result = subprocess.run(["cmake", "--install", build_dir, "--component", "docs", "--prefix", "/opt/bt"],
                                env=env, capture_output=True, text=True, timeout=60)
        if result.returncode != 0:
            print(result.stdout + result.stderr)
            return 1
        root = os.path.join(stage, "opt/bt/share")
        with open(programs_list) as f:
            for line in f:
                line = line.split("#", 1)[0].strip()
                if not line:
                    continue
                name, section, _, _, aliases = line.split()
                page = os.path.join(root, f"man/man{section}", f"{name}.{section}")
                completion = os.path.join(root, "bash-completion/completions", name)
                for path in (page, completion):
                    if not os.path.isfile(path) or os.path.islink(path):
                        problems.append(f"{path}: not installed as a file")
                for alias in [] if aliases == "-" else aliases.split(","):
                    for link, target in ((os.path.join(os.path.dirname(page), f"{alias}.{section}"), f"{name}.{section}"),
                                         (os.path.join(os.path.dirname(completion), alias), name)):
                        if not os.path.islink(link) or os.readlink(link) != target:
                            problems.append(f"{link}: not a link to {target}")
        installed = sum(len(files) for _, _, files in os.walk(root))
    for problem in problems:
        print(problem)
    print(f"{installed} entries installed, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
