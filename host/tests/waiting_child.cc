// A test child that waits until a signal ends it; its arguments are only
// its argument list.
#include <unistd.h>

int main()
{
    for (;;)
        pause();
}
