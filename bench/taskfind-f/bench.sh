# taskfind -f over 2,000 extra sleeping processes with 1 KB argument lists,
# against reading /proc/PID/cmdline of every process and matching it.
source "$(dirname "${BASH_SOURCE[0]}")/../taskview-ax/fixture.sh"
target=1.2
floor="$FLOORS/floor-taskfind_match -f child.1999-a"
ours="$BIN/taskfind -f child.1999-a"
