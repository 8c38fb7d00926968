# dirlist -C of 100,000 names at a width of 200, against getdents64 with a
# byte-order sort writing the names.
export LC_ALL=C.UTF-8 COLUMNS=200
target=1.5
memory_limit_kib=65536
setup() { "$FLOORS/floor-dirlist_walk" build "$WORK/flat" 100000; }
floor="$FLOORS/floor-dirlist_walk flat-sort $WORK/flat"
ours="$BIN/dirlist -C $WORK/flat"
