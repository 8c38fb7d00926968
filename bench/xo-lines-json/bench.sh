# The lines of bench/xo-lines in JSON style, against the same printf loop.
target=2
setup() { :; }
floor="$FLOORS/floor-xo_printf >/dev/null"
ours="$FLOORS/floor-xo_emit_lines --libxo json >/dev/null"
memory_limit_kib=8192
