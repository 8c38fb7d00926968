# permset -R 755 of the permset-r tree, against a floor that also takes each
# entry's status (as a mode change must, to leave unchanged files alone).
source "$(dirname "${BASH_SOURCE[0]}")/../permset-r/bench.sh"
floor="$FLOORS/floor-permset_r status $WORK/tree 755"
