# dirlist -lR of 200,000 files in 20 x 50 directories, against the
# dirlist-lR floor that also reads every entry's access-list attribute (and
# every directory's default list), as the long format's "+" marker needs.
export LC_ALL=C.UTF-8 TZ=UTC
target=1.3
memory_limit_kib=16384
setup() { "$FLOORS/floor-delfile_rf" build "$WORK/tree"; }
floor="$FLOORS/floor-dirlist_walk tree-long-acl $WORK/tree"
ours="$BIN/dirlist -lR $WORK/tree"
