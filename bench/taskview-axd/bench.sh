# taskview -axd -o pid,command (the descendancy tree) over the same fixture.
source "$(dirname "${BASH_SOURCE[0]}")/../taskview-ax/fixture.sh"
ours="$BIN/taskview -axd -o pid,command"
