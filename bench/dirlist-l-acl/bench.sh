# dirlist -l of 100,000 files in one directory, against the dirlist-l floor
# that also reads every entry's access-list attribute, which the long
# format's "+" marker cannot do without on a file system with access lists.
export LC_ALL=C.UTF-8 TZ=UTC
target=1.3
memory_limit_kib=65536
setup() { "$FLOORS/floor-dirlist_walk" build "$WORK/flat" 100000; }
floor="$FLOORS/floor-dirlist_walk flat-long-acl $WORK/flat"
ours="$BIN/dirlist -l $WORK/flat"
