# delfile -rf of 200,000 files in 20 x 50 directories, against unlinkat of
# every entry through directory descriptors. The tree is rebuilt before
# every run.
target=1.15
memory_limit_kib=16384
setup() { :; }
prepare="$FLOORS/floor-delfile_rf $WORK/tree 2>/dev/null; $FLOORS/floor-delfile_rf build $WORK/tree"
floor="$FLOORS/floor-delfile_rf $WORK/tree"
ours="$BIN/delfile -rf $WORK/tree"
