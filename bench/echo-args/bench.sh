# echo of 100,000 arguments to /dev/null, against the same gathered writes.
# Both are started by the same launcher, which reads the arguments from a file.
target=1.3
setup() { "$FLOORS/floor-echo_args" make "$WORK/args" 100000; }
floor="$FLOORS/floor-echo_args launch $FLOORS/floor-echo_args $WORK/args"
ours="$FLOORS/floor-echo_args launch $BIN/echo $WORK/args"
