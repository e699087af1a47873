// What the module does when a process loads it and when it leaves.
#include <cstring>

#include "commusb/commusb.h"
#include "libsat/libsat.h"
#include "utils/utils.h"

namespace ziduve {

void DLLloadConfig() {
    std::memset(&comm_config, 0, sizeof comm_config);
    set_default_conf();
    config.ini_found = parse_ini_file(INI_FILE_NAME, 0) == 0 ? 1 : 0;
    log_event(TAG_LIB, LEVEL_INFO, "%s", VERSION_BANNER);

    if (std::strncmp(config.port, "API", 3) == 0) return;  // the host calls SetPortaSAT
    if (std::strncmp(config.port, "AUTO", 4) != 0) set_comm(config.port);
    if (config.keep_open == 0) {
        purge_comm();
        return;
    }
    if (find_comm() == 0) {
        purge_comm();
        return;
    }
    log_event(TAG_LIB, LEVEL_ERRO, "erro ao abrir a porta serial.");
}

void DLLFree() { close_comm(); }

}  // namespace ziduve
