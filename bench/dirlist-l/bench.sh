# dirlist -l of 100,000 files in one directory, against getdents64 with
# statx of every entry, a byte-order sort and a long line per entry.
export LC_ALL=C.UTF-8 TZ=UTC
target=1.3
memory_limit_kib=65536
setup() { "$FLOORS/floor-dirlist_walk" build "$WORK/flat" 100000; }
floor="$FLOORS/floor-dirlist_walk flat-long $WORK/flat"
ours="$BIN/dirlist -l $WORK/flat"
