# taskview -ax over 2,000 extra sleeping processes with 1 KB argument lists,
# against reading /proc/PID/stat and /proc/PID/cmdline of every process.
source "$(dirname "${BASH_SOURCE[0]}")/fixture.sh"
ours="$BIN/taskview -ax"
