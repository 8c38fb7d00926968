# dirlist -R of 200,000 files in 20 x 50 directories, against a walk through
# directory descriptors sorting each directory and writing its names.
export LC_ALL=C.UTF-8
target=1.3
memory_limit_kib=16384
setup() { "$FLOORS/floor-delfile_rf" build "$WORK/tree"; }
floor="$FLOORS/floor-dirlist_walk tree-sort $WORK/tree"
ours="$BIN/dirlist -R $WORK/tree"
