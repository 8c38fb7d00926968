# dirlist -lR of 200,000 files in 20 x 50 directories, against a walk
# through directory descriptors with fstatat of every entry, readlinkat of
# every link and a long line per entry, each directory sorted.
export LC_ALL=C.UTF-8 TZ=UTC
target=1.3
memory_limit_kib=16384
setup() { "$FLOORS/floor-delfile_rf" build "$WORK/tree"; }
floor="$FLOORS/floor-dirlist_walk tree-long $WORK/tree"
ours="$BIN/dirlist -lR $WORK/tree"
