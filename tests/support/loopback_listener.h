// A TCP listener on 127.0.0.1, on a port the system picks, for tests that
// play a peer of the program under test (a hub that drops requests, a relay
// that cuts a connection). Each connection goes to the handler on the
// listener's thread, one at a time, and is closed when the handler returns.
// The wait for a connection is a bounded poll, so that destruction stops
// the thread promptly.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace ziduve::test {

class LoopbackListener {
public:
    using Handler = std::function<void(int connection)>;
    // Throws std::system_error when it cannot listen. Declare the listener
    // after whatever the handler uses, so that it stops before that goes.
    explicit LoopbackListener(Handler handler);
    ~LoopbackListener();

    int port() const { return port_; }
    // Set once destruction has begun: a handler's own loops end on it.
    bool stopping() const { return stop_; }

private:
    void serve();

    Handler handler_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace ziduve::test
