# Moving a 1 GiB file from the root file system to a tmpfs.
target=1.15
src=$WORK/big
dst=/dev/shm/relocate-bench-big
setup() { :; }
prepare="$FLOORS/relocate_fixture clean $dst && $FLOORS/relocate_fixture file $src 1024"
floor="$FLOORS/floor-relocate_file $src $dst"
ours="$BIN/relocate $src $dst"
