# permset -R 755 of 200,000 files in 20 x 50 directories (files 0644 before
# every run), against fchmodat of every entry through directory descriptors.
target=1.2
memory_limit_kib=16384
setup() { "$FLOORS/floor-delfile_rf" build "$WORK/tree"; }
prepare="$FLOORS/floor-permset_r files $WORK/tree 644"
floor="$FLOORS/floor-permset_r $WORK/tree 755"
ours="$BIN/permset -R 755 $WORK/tree"
