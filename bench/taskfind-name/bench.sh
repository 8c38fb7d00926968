# taskfind NAME over 2,000 extra sleeping processes with 1 KB argument lists,
# against reading /proc/PID/stat of every process and matching its name.
source "$(dirname "${BASH_SOURCE[0]}")/../taskview-ax/fixture.sh"
target=1.2
floor="$FLOORS/floor-taskfind_match ^floor-taskview"
ours="$BIN/taskfind ^floor-taskview"
