/*
 * Lets one thread wait for a stop request: the first function blocks the signals, and the second
 * takes a pending one from that set.
 */
#include "stop_signals.h"

#include <pthread.h>

namespace ziduve::tools {

sigset_t block_stop_signals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    signal(SIGPIPE, SIG_IGN);
    return signals;
}

int wait_for_stop_signal(const sigset_t &signals) {
    int signal_number = 0;
    sigwait(&signals, &signal_number);
    return signal_number;
}

}  // namespace ziduve::tools
