/*
 * Prints the program's name and version 2.3, then exits with status 0.
 */
#include <cstdio>

int main(int, char**)
{
    std::printf("%s version %d.%d\n", "Tarvo", 2, 3);
    return 0;
}
