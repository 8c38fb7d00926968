# taskfind -f over 2,000 extra sleeping processes with 1 KB argument lists,
# against reading /proc/PID/stat of every process and the cmdline of every
# one that is not a kernel thread, and matching the arguments: finding by
# arguments needs each process's kernel-thread flag, parent and start time
# beside its arguments (the taskfind-f floor reads the arguments alone).
source "$(dirname "${BASH_SOURCE[0]}")/../taskview-ax/fixture.sh"
target=1.2
floor="$FLOORS/floor-taskfind_match -sf child.1999-a"
ours="$BIN/taskfind -f child.1999-a"
