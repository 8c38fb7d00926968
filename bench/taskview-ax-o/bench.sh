# taskview -ax with user, %cpu and rss columns over the same fixture.
source "$(dirname "${BASH_SOURCE[0]}")/../taskview-ax/fixture.sh"
ours="$BIN/taskview -ax -o pid,user,%cpu,rss,command"
