# dirlist -f of 100,000 files in one directory (directory order, no status),
# against getdents64 writing the names.
target=1.3
memory_limit_kib=65536
setup() { "$FLOORS/floor-dirlist_walk" build "$WORK/flat" 100000; }
floor="$FLOORS/floor-dirlist_walk flat $WORK/flat"
ours="$BIN/dirlist -f $WORK/flat"
