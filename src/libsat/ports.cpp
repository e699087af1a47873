// Port selection and the version text.
#include <cstring>

#include "commusb/commusb.h"
#include "libsat/libsat.h"
#include "result_texts.h"
#include "utils/utils.h"
#include "ziduve.h"

using namespace ziduve;

extern "C" {

ZIDUVE_API const char *ZIDUVE_CALL GetMapaPortasSAT(void) {
    // An empty list is recognised by its first character and answered with a fixed text.
    const char *ports = list_comm();
    return ports[0] ? ports : TEXT_NO_PORT_FOUND;
}

ZIDUVE_API const char *ZIDUVE_CALL GetPortaSAT(void) {
    // Where loading only read the configuration, this call may be the first to prepare the port,
    // so it comes before the name is read.
    prepare_port_once();
    return comm_config.port_name[0] ? comm_config.port_name : TEXT_NO_PORT_HELD;
}

ZIDUVE_API int ZIDUVE_CALL SetPortaSAT(const char *porta) {
    prepare_port_once();
    if (std::strncmp(config.port, "API", 3) != 0) {
        log_event(TAG_LIB, LEVEL_ERRO, "%s configuração da API inválida (PORT diferente de API).", "SetPortaSAT");
        return -1;
    }
    // The port is set before find_comm tries it; 0 needs both to succeed. Only a find_comm failure
    // is logged here.
    if (set_comm(porta) != PortResult::ok) return -1;
    if (find_comm() == PortResult::ok) return 0;
    log_event(TAG_LIB, LEVEL_ERRO, "%s erro ao abrir a porta serial", "SetPortaSAT");
    return -1;
}

ZIDUVE_API const char *ZIDUVE_CALL VersaoLib(void) { return VERSION_BANNER; }

}  // extern "C"
