#!/usr/bin/env python3
"""Checks the Debian package that `make deb` built.

Usage: check_deb.py BUILD_DIR SOURCE_DIR

- lintian finds no error;
- no file of the package belongs to a package installed on this host, and
  the names coreutils owns (echo, sleep, unlink) are not in /usr/bin;
- relocate starts the dupfile and delfile the package installs;
- installed with dpkg into a throw-away root, every program runs once as
  expected, and purging the package leaves nothing behind.
"""
import glob
import os
import pty
import re
import subprocess
import sys
import tempfile

PRIVATE_BIN = "usr/lib/basetools/bin"


def sh(args, **kwargs):
    return subprocess.run(args, capture_output=True, text=True, timeout=120, **kwargs)


def package_paths(deb):
    listing = sh(["dpkg-deb", "-c", deb])
    paths = {}
    for line in listing.stdout.splitlines():
        fields = line.split(None, 5)
        name = fields[5].split(" -> ")[0]
        paths["/" + name.lstrip("./")] = fields[0][0]  # d, -, l
    return paths


def program_runs(root, scratch, terminal):
    """(name, path inside the root, arguments, expected status, check of the output)"""
    bin_dir, sbin_dir, private = f"{root}/usr/bin", f"{root}/usr/sbin", f"{root}/{PRIVATE_BIN}"
    for name in ("victim", "victim2", "mover"):
        with open(os.path.join(scratch, name), "w") as f:
            f.write("x\n")
    return [
        ("taskview", f"{bin_dir}/taskview", ["-L"], 0, lambda out: "pid" in out.split()),
        ("dirlist", f"{bin_dir}/dirlist", ["-d", scratch], 0, lambda out: out == scratch + "\n"),
        ("termset", f"{bin_dir}/termset", ["-g"], 0, lambda out: out.startswith("gfmt1:")),
        ("tasksig", f"{bin_dir}/tasksig", ["-0", "-x", "no-such-process-name"], 1, lambda out: out == ""),
        ("taskfind", f"{bin_dir}/taskfind", ["-x", "no-such-process-name"], 1, lambda out: out == ""),
        ("delfile", f"{bin_dir}/delfile", ["-v", f"{scratch}/victim"], 0,
         lambda out: out == f"{scratch}/victim\n" and not os.path.exists(f"{scratch}/victim")),
        ("unlink", f"{private}/unlink", [f"{scratch}/victim2"], 0, lambda out: not os.path.exists(f"{scratch}/victim2")),
        ("relocate", f"{bin_dir}/relocate", [f"{scratch}/mover", f"{scratch}/moved"], 0,
         lambda out: os.path.exists(f"{scratch}/moved")),
        ("permset", f"{bin_dir}/permset", ["0600", f"{scratch}/moved"], 0,
         lambda out: os.stat(f"{scratch}/moved").st_mode & 0o7777 == 0o600),
        ("dupfile", f"{bin_dir}/dupfile", ["-p", f"{scratch}/moved", f"{scratch}/copy"], 0,
         lambda out: os.stat(f"{scratch}/copy").st_mode & 0o7777 == 0o600),
        ("newfolder", f"{bin_dir}/newfolder", ["-p", "a/b"], 0, lambda out: os.path.isdir(f"{scratch}/a/b")),
        ("dropfolder", f"{bin_dir}/dropfolder", ["-p", "a/b"], 0, lambda out: not os.path.exists(f"{scratch}/a")),
        ("herepath", f"{bin_dir}/herepath", [], 0, lambda out: out == os.path.realpath(scratch) + "\n"),
        ("echo", f"{private}/echo", ["hello", "world"], 0, lambda out: out == "hello world\n"),
        ("sleep", f"{private}/sleep", ["0.01"], 0, lambda out: out == ""),
        ("idmint", f"{bin_dir}/idmint", ["-n", "2"], 0,
         lambda out: re.fullmatch(r"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n){2}", out)),
        ("coretune", f"{sbin_dir}/coretune", ["-h"], 64, lambda out: out == ""),
        ("gatekeep", f"{sbin_dir}/gatekeep", [], 1, lambda out: out == ""),
        ("btloader", f"{sbin_dir}/btloader", ["-h"], 127, lambda out: out == ""),
        ("confine", f"{sbin_dir}/confine", [], 1, lambda out: out == ""),
    ]


def main():
    build_dir, source_dir = sys.argv[1:3]
    problems = []
    debs = sorted(glob.glob(os.path.join(build_dir, "*.deb")), key=os.path.getmtime)
    if not debs:
        print("no package: run make deb")
        return 1
    deb = debs[-1]
    paths = package_paths(deb)

    lintian = sh(["lintian", "--fail-on", "error", deb])
    print(lintian.stdout, end="")
    if lintian.returncode != 0:
        problems.append(f"lintian: status {lintian.returncode}: {lintian.stderr}")

    files = sorted(p for p, kind in paths.items() if kind != "d")
    owned = sh(["dpkg-query", "-S"] + files)
    for line in owned.stdout.splitlines():
        problems.append(f"already installed by another package: {line}")
    for path in files:
        if os.path.lexists(path):
            problems.append(f"{path}: already exists on this host")
    for name in ("echo", "sleep", "unlink"):
        for path in (f"/usr/bin/{name}", f"/usr/share/man/man1/{name}.1.gz"):
            if path in paths:
                problems.append(f"{path}: a name of coreutils in the package")

    with tempfile.TemporaryDirectory() as root, tempfile.TemporaryDirectory() as scratch:
        sh(["dpkg-deb", "-x", deb, root])
        with open(f"{root}/usr/bin/relocate", "rb") as f:
            relocate = f.read()
        for child in ("/usr/bin/dupfile", "/usr/bin/delfile"):
            if child.encode() + b"\0" not in relocate:
                problems.append(f"relocate does not start {child}")
            if child not in paths:
                problems.append(f"{child}: not in the package")
        sh(["rm", "-rf", f"{root}/usr"])

        admin = f"{root}/var/lib/dpkg"
        for d in ("info", "updates", "triggers"):
            os.makedirs(f"{admin}/{d}")
        for f in ("status", "available"):
            open(f"{admin}/{f}", "w").close()
        install = sh(["dpkg", f"--root={root}", "--log=/dev/null", "--force-depends", "-i", deb])
        if install.returncode != 0:
            problems.append(f"dpkg -i: {install.stdout}{install.stderr}")
        else:
            master, slave = pty.openpty()
            for name, path, args, status, check in program_runs(root, scratch, slave):
                if not os.path.exists(path):
                    program = "delfile" if name == "unlink" else "tasksig" if name == "taskfind" else name
                    if any(os.path.isdir(os.path.join(source_dir, d, program)) for d in ("bin", "usr.sbin", "host/tools")):
                        problems.append(f"{name}: not installed at {path}")
                    else:
                        print(f"{name}: not in this tree yet, not run")
                    continue
                run = subprocess.run([path] + args, stdin=slave if name == "termset" else subprocess.DEVNULL,
                                     capture_output=True, text=True, timeout=30, cwd=scratch,
                                     env={"PATH": "/usr/bin:/bin", "TERM": "dumb"})
                if run.returncode != status or not check(run.stdout):
                    problems.append(f"{name} {args}: status {run.returncode}, out {run.stdout!r}, err {run.stderr!r}")
            os.close(master)
            os.close(slave)

        purge = sh(["dpkg", f"--root={root}", "--log=/dev/null", "-P", "basetools"])
        if purge.returncode != 0:
            problems.append(f"dpkg -P: {purge.stdout}{purge.stderr}")
        left = [os.path.join(d, e)[len(root):] for d, dirs, entries in os.walk(root) for e in dirs + entries]
        left = [p for p in left if not p.startswith("/var")]
        if left:
            problems.append(f"left behind after purging: {left[:10]}")

    for problem in problems:
        print(problem)
    print(f"{len(paths)} entries in {os.path.basename(deb)}, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
