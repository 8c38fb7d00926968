# taskview -axd -o pid,command (the descendancy tree) over 2,000 extra
# sleeping processes, against reading /proc/PID/stat and /proc/PID/cmdline.
target=1.3
memory_limit_kib=32768
setup() {
    "$FLOORS/floor-taskview_spawn" 2000 "$WORK/holder.pid"
    trap 'kill "$(cat "$WORK/holder.pid")" 2>/dev/null' EXIT
}
floor="$FLOORS/floor-taskview_ax"
ours="$BIN/taskview -axd -o pid,command"
