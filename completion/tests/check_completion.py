#!/usr/bin/env python3
"""Drives the bash completion functions the way bash calls them.

Usage: check_completion.py COMPLETION_DIR PROGRAMS_LIST PROGRAM_DIR

Every program (and second name) must have a completion that offers each of
its options after a dash, and a few operand completions are checked by
example. PROGRAM_DIR goes first on PATH, since taskview's keywords come
from the program.
"""
import os
import subprocess
import sys

# Sourced file, then the words; prints what the completion offers.
DRIVER = r'''
source "$1" || exit 2
name=$2 COMP_CWORD=$3
shift 3
COMP_WORDS=("$@")
COMP_LINE="${COMP_WORDS[*]}"
COMP_POINT=${#COMP_LINE}
registered=$(complete -p "$name") || exit 3
function=${registered##*-F }
function=${function%% *}
"$function" "$name" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
printf '%s\n' "${COMPREPLY[@]}"
'''

# Options a second name does not have, or a name has only under another.
PERSONALITY_LACKS = {"unlink": None, "gatekeep-noip": None, "tasksig": "Sdq", "taskfind": "I"}

# (file, words with the one being completed last, offered, not offered)
CASES = [
    ("taskview", ["taskview", "-o", "pi"], ["pid"], ["ppid"]),
    ("taskview", ["taskview", "-o", "pid,us"], ["pid,user", "pid,usertime"], ["user"]),
    ("taskview", ["taskview", "-O", "%c"], ["%cpu"], []),
    ("taskview", ["taskview", "-U", "roo"], ["root"], []),
    ("termset", ["termset", "ech"], ["echo", "echoe", "echoke"], ["-echo"]),
    ("termset", ["termset", "-ech"], ["-echo", "-echonl"], []),
    ("termset", ["termset", "ra"], ["raw"], []),
    ("termset", ["termset", "-ra"], ["-raw"], []),
    ("termset", ["termset", "ospeed", "96"], ["9600"], []),
    ("termset", ["termset", "erase", ""], [], ["echo"]),
    ("termset", ["termset", "-"], ["-a", "-e", "-g", "-f"], []),
    ("tasksig", ["tasksig", "-KI"], ["-KILL"], []),
    ("tasksig", ["tasksig", "-US"], ["-USR1", "-USR2"], []),
    ("tasksig", ["tasksig", "-IN"], ["-INFO", "-INT"], []),
    ("tasksig", ["tasksig", "-l", "-KI"], [], ["-KILL"]),
    ("tasksig", ["taskfind", "-"], ["-q", "-d"], ["-KILL", "-I"]),
    ("tasksig", ["tasksig", "-"], ["-I", "-HUP"], ["-q"]),
    ("tasksig", ["taskfind", "-u", "roo"], ["root"], []),
    ("tasksig", ["taskfind", "-j", ""], ["any", "none"], []),
    ("confine", ["confine", "-u", "roo"], ["root"], []),
    ("confine", ["confine", "-g", "roo"], ["root"], []),
    ("confine", ["confine", "-G", "root,dae"], ["root,daemon"], []),
    ("confine", ["confine", "-u", "root", "/", "tru"], ["true"], []),
    ("delfile", ["unlink", "-"], [], ["-f"]),
    ("echo", ["echo", "a", "-"], [], ["-n"]),
]


def complete(completion_dir, path_dir, file, name, words):
    script = os.path.join(completion_dir, file)
    env = dict(os.environ, PATH=path_dir + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    result = subprocess.run(["bash", "--norc", "--noprofile", "-c", DRIVER, "driver", script, name,
                             str(len(words) - 1)] + words,
                            capture_output=True, text=True, env=env, timeout=30)
    if result.returncode != 0:
        raise RuntimeError(f"{file} {words}: bash status {result.returncode}: {result.stderr}")
    return set(result.stdout.split("\n")) - {""}


def read_programs(path):
    with open(path) as f:
        for line in f:
            line = line.split("#", 1)[0].strip()
            if line:
                name, _, optstring, not_options, aliases = line.split()
                yield (name, "" if optstring == "-" else optstring.replace(":", ""),
                       "" if not_options == "-" else not_options, [] if aliases == "-" else aliases.split(","))


def main():
    completion_dir, programs_list, program_dir = sys.argv[1:4]
    problems = []
    for name, letters, not_options, aliases in read_programs(programs_list):
        if not os.path.exists(os.path.join(completion_dir, name)):
            problems.append(f"{name}: no completion")
            continue
        for command in [name] + aliases:
            lacks = PERSONALITY_LACKS.get(command, "")
            if lacks is None:
                expected = set()
            else:
                expected = {"-" + c for c in letters if c not in not_options and c not in lacks}
            offered = complete(completion_dir, program_dir, name, command, [command, "-"])
            if expected - offered:
                problems.append(f"{command} -: missing {sorted(expected - offered)}")
            wrong = {"-" + c for c in not_options + (lacks or "")} & offered
            if wrong:
                problems.append(f"{command} -: offers {sorted(wrong)}")

    for file, words, offered_expected, absent in CASES:
        offered = complete(completion_dir, program_dir, file, words[0], words)
        for word in offered_expected:
            if word not in offered:
                problems.append(f"{' '.join(words)}: {word!r} not offered (got {sorted(offered)[:12]})")
        for word in absent:
            if word in offered:
                problems.append(f"{' '.join(words)}: {word!r} offered")

    for problem in problems:
        print(problem)
    print(f"{len(CASES)} cases checked, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
