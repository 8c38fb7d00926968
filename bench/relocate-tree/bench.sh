# Moving a tree of 20,000 small files from the root file system to a tmpfs.
target=1.3
src=$WORK/tree
dst=/dev/shm/relocate-bench-tree
setup() { :; }
prepare="$FLOORS/relocate_fixture clean $dst $src && $FLOORS/relocate_fixture tree $src 20 1000"
floor="$FLOORS/floor-relocate_tree $src $dst"
ours="$FLOORS/relocate-bench $src $dst"
