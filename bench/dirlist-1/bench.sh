# dirlist -1 of 100,000 files in one directory, sorted in C.UTF-8, against
# getdents64 with a byte-order sort writing the names.
export LC_ALL=C.UTF-8
target=1.3
memory_limit_kib=65536
setup() { "$FLOORS/floor-dirlist_walk" build "$WORK/flat" 100000; }
floor="$FLOORS/floor-dirlist_walk flat-sort $WORK/flat"
ours="$BIN/dirlist -1 $WORK/flat"
