# coretune -u on a simulated Intel CPU over 500 microcode files of every
# vendor (valid, corrupt, for other CPUs, truncated; about 50 MB), against
# mapping and summing every file once.
target=1.3
memory_limit_kib=8192
setup() { "$FLOORS/coretune_fixture" data "$WORK/data"; }
prepare="$FLOORS/coretune_fixture cpu $WORK/cpu"
floor="$FLOORS/floor-coretune_update $WORK/data"
ours="$BIN/coretune -u -d $WORK/data $WORK/cpu"
