# termset -a on a pseudo-terminal (every flag, control characters as a list),
# against opening it, reading attributes, discipline and window size, and
# writing one block of the same size; each run is 200 starts in a row by the
# same launcher. The terminal is held open by a helper that ends by itself
# after two minutes.
target=1.3
setup() { "$FLOORS/floor-termset_show" hold 120 "$WORK/tty"; }
floor="$FLOORS/floor-termset_show repeat 200 $FLOORS/floor-termset_show show $WORK/tty"
ours="$FLOORS/floor-termset_show repeat 200 $BIN/termset -a -f $WORK/tty"
