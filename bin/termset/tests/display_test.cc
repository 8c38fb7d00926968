// Header texts a pseudo-terminal cannot show: it accepts no discipline but
// the terminal one and the null one, and after the null one its attributes
// cannot be read.
#include <cstdio>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

#include "host/termspeed.h"
#include "termset.h"

using namespace termset;

namespace {

// The first line print_settings writes for a discipline.
std::string header_for(int discipline)
{
    termios t;
    host::cfmakesane(&t);
    winsize w{};
    std::fflush(stdout);
    FILE* capture = std::tmpfile();
    int saved = dup(1);
    dup2(fileno(capture), 1);
    print_settings(t, w, discipline, FORMAT_UNSET);
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::rewind(capture);
    char line[200] = "";
    if (std::fgets(line, sizeof line, capture) == nullptr)
        line[0] = '\0';
    std::fclose(capture);
    return line;
}

TEST(TermsetDisplayHeader, LineDisciplines)
{
    EXPECT_EQ(header_for(0), "speed 9600 baud;\n");
    EXPECT_EQ(header_for(1), "slip disc; speed 9600 baud;\n");
    EXPECT_EQ(header_for(3), "ppp disc; speed 9600 baud;\n");
    EXPECT_EQ(header_for(7), "#7 disc; speed 9600 baud;\n");
    EXPECT_EQ(header_for(27), "#27 disc; speed 9600 baud;\n");
}

} // namespace
