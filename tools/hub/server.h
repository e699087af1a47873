// The HTTP side: the TLS listener (bearer token per checkout) and the plain
// compatibility listener (configured client addresses only).
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "activation_code.h"
#include "config.h"
#include "device_line.h"
#include "journal.h"
#include "monitoring.h"

namespace httplib {
class Server;
}

namespace ziduve::hub {

class HubServer {
public:
    // With monitoring, each listener also serves GET /metrics and GET /.
    HubServer(const Settings &settings, DeviceLine &device, Journal &journal, const ActivationCode &code,
              Monitoring *monitoring = nullptr);
    ~HubServer();
    HubServer(const HubServer &) = delete;
    HubServer &operator=(const HubServer &) = delete;

    // Binds every listener; the URLs they serve ("https://127.0.0.1:8443").
    // ConfigError when a listener cannot be set up.
    std::vector<std::string> bind();
    // Serves on threads of their own until stop().
    void start();
    // Stops accepting; returns once every listener has finished its requests.
    void stop();

private:
    struct Listener;
    std::vector<std::unique_ptr<Listener>> listeners_;
};

}  // namespace ziduve::hub
