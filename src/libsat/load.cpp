// What the module does when a process loads it and when it leaves.
#include <cstring>

#include "commusb/commusb.h"
#include "libsat/libsat.h"
#include "result_texts.h"
#include "utils/utils.h"

namespace ziduve {

namespace {
// Raised by load_configuration and lowered by the first prepare_port_once after it.
bool port_pending = false;
}

void load_configuration() {
    std::memset(&comm_config, 0, sizeof comm_config);
    // The defaults go in before the file is read, so that its settings replace them and not the
    // reverse.
    set_default_conf();
    config.ini_found = parse_ini_file(INI_FILE_NAME, 0) == 0 ? 1 : 0;
    log_event(TAG_LIB, LEVEL_INFO, "%s", VERSION_BANNER);
    port_pending = true;
}

void prepare_port_once() {
    if (!port_pending) return;
    // Lowered before the work, so a failed opening is not retried by later calls.
    port_pending = false;

    if (std::strncmp(config.port, "API", 3) == 0) return;  // the host calls SetPortaSAT
    if (std::strncmp(config.port, "AUTO", 4) != 0) set_comm(config.port);
    // With keep_open at 0 the routine ends without calling find_comm.
    if (config.keep_open == 0) {
        purge_comm();
        return;
    }
    if (find_comm() == PortResult::ok) {
        purge_comm();
        return;
    }
    log_event(TAG_LIB, LEVEL_ERRO, "erro ao abrir a porta serial.");
}

void DLLloadConfig() {
    load_configuration();
    prepare_port_once();
}

void DLLFree() { close_comm(); }

}  // namespace ziduve
