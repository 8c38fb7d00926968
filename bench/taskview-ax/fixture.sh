# The fixture of the taskview benchmarks: 2,000 extra sleeping processes with
# argument lists of 1 KB, ended when the benchmark run ends.
target=1.3
memory_limit_kib=32768
floor="$FLOORS/floor-taskview_ax"
setup() {
    "$FLOORS/floor-taskview_spawn" 2000 "$WORK/holder.pid"
    trap 'kill "$(cat "$WORK/holder.pid")" 2>/dev/null' EXIT
}
