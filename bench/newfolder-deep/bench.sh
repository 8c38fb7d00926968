# newfolder -p of 1,000 nested components, against one mkdir per prefix.
# The tree is taken down again before every run.
target=1.3
deep=$WORK/tree
for ((i = 0; i < 1000; i++)); do deep+=/c; done
setup() { :; }
prepare="$FLOORS/floor-newfolder_deep remove $WORK/tree $deep"
floor="$FLOORS/floor-newfolder_deep $deep"
ours="$BIN/newfolder -p $deep"
