# permset -R 755 of the same tree, against a floor that also takes each
# entry's status (as a mode change must, to leave unchanged files alone).
target=1.2
memory_limit_kib=16384
setup() { "$FLOORS/floor-delfile_rf" build "$WORK/tree"; }
prepare="$FLOORS/floor-permset_r files $WORK/tree 644"
floor="$FLOORS/floor-permset_r status $WORK/tree 755"
ours="$BIN/permset -R 755 $WORK/tree"
