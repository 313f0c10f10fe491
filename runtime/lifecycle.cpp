/*
 * Holds the process-wide quit flag, the core mutex and the echo flag, and turns standard input's
 * echo on or off through termios on descriptor 0.
 */
#include "runtime/lifecycle.h"

#include <termios.h>

std::atomic<bool> quit_requested{false};
std::mutex core_publish_mutex;
volatile std::sig_atomic_t terminal_echo_off = 0;

void set_terminal_echo(bool on)
{
    termios attributes{};
    if (::tcgetattr(0, &attributes) != 0)
        return;
    if (on)
        attributes.c_lflag |= ECHO;
    else
        attributes.c_lflag &= ~tcflag_t(ECHO);
    terminal_echo_off = on ? 0 : 1;
    ::tcsetattr(0, TCSANOW, &attributes);
}

void restore_terminal_echo()
{
    termios attributes{};
    if (::tcgetattr(0, &attributes) == 0) {
        attributes.c_lflag |= ECHO;
        ::tcsetattr(0, TCSANOW, &attributes);
    }
    // The flag is cleared even when descriptor 0 is not a terminal.
    terminal_echo_off = 0;
}
