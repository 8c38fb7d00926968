# A million lines of "{:pid/%5d} {:name/%-10s} {:size/%8ju}\n" (each line one
# instance of a list) in text style, against the same printf loop.
target=1.3
setup() { :; }
floor="$FLOORS/floor-xo_printf >/dev/null"
ours="$FLOORS/floor-xo_emit_lines >/dev/null"
memory_limit_kib=8192
