/*
 * Reads one line from standard input and judges it by its first character.
 */
#include "host/ask.h"

#include <cstdio>

namespace host {

bool read_yes()
{
    std::fflush(stderr);
    int first = std::getchar();
    int c = first;
    while (c != '\n' && c != EOF)
        c = std::getchar();
    return first == 'y' || first == 'Y';
}

} // namespace host
