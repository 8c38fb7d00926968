# One million identifiers into a file, against one getrandom of 16 MB and
# writing the 37 MB of text.
target=1.5
setup() { :; }
floor="$FLOORS/floor-idmint_million 1000000 $WORK/floor.txt"
ours="$BIN/idmint -n 1000000 -o $WORK/ours.txt"
memory_limit_kib=32768
