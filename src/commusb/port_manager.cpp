// The port manager: the name of the port to use and the one open port.
#include <cstring>

#include "commusb/commusb.h"
#include "utils/utils.h"

namespace ziduve {

CommConfig comm_config;

namespace {

// Keeps at most 19 characters so that port_name is always terminated. The
// name may be port_name itself (find_comm opens the held name), hence the
// overlap-safe copy.
void hold_port_name(const char *name) {
    std::size_t len = 0;
    while (len < COMM_PORT_NAME_SIZE - 1 && name[len] != '\0') ++len;
    std::memmove(comm_config.port_name, name, len);
    comm_config.port_name[len] = '\0';
}

// Only the first four characters count, and case matters: "AUTO1" also selects the search, "auto"
// does not.
bool configured_port_is_automatic() { return std::strncmp(config.port, "AUTO", 4) == 0; }

}  // namespace

const char *describe(PortResult result) {
    switch (result) {
    case PortResult::ok: return "porta de comunicação pronta.";
    // not_opened has no text of its own; the reason is whatever the latest open left in
    // open_result.
    case PortResult::not_opened: return describe(comm_config.open_result);
    case PortResult::name_refused: return "parãmetro inválido";
    }
    return "erro desconhecido.";
}

// Opens nothing: it closes the current port and holds the name for a later find_comm, which uses
// it unless the configuration asks for a search. A null name leaves both port and held name as
// they were.
PortResult set_comm(const char *name) {
    if (name == nullptr) {
        log_event(TAG_SAT_LIB, LEVEL_ERRO, "%s %s", "SetPortaSAT", describe(PortResult::name_refused));
        return PortResult::name_refused;
    }
    close_serial(comm_config.handle);
    comm_config.handle = nullptr;
    hold_port_name(name);
    return PortResult::ok;
}

// The old port is closed before the new one is opened, so a failed open leaves a null handle; the
// held name changes only on success.
PortResult init_comm(const char *name) {
    close_serial(comm_config.handle);
    comm_config.handle = open_serial(name, &comm_config.open_result);
    if (comm_config.handle == nullptr) return PortResult::not_opened;
    hold_port_name(name);
    log_event(TAG_LIB, LEVEL_INFO, "porta de comunicação (%s) aberta.", comm_config.port_name);
    return PortResult::ok;
}

PortResult find_comm() {
    if (configured_port_is_automatic()) {
        char found[FIND_NAME_SIZE] = "";
        if (find_serial(found) == FindResult::found) return init_comm(found);
        close_serial(comm_config.handle);
        comm_config.handle = nullptr;
        // init_comm did not run on this path, so without this line describe would report the
        // result of an earlier open.
        comm_config.open_result = OpenResult::failed;
        return PortResult::not_opened;
    }
    return init_comm(comm_config.port_name);
}

CloseResult close_comm() {
    const CloseResult result = close_serial(comm_config.handle);
    log_event(TAG_LIB, LEVEL_INFO, "porta de comunicação (%s) fechada.", comm_config.port_name);
    // port_name is kept, so find_comm with a fixed port can open the same one again.
    comm_config.handle = nullptr;
    return result;
}

void purge_comm() { purge_serial(comm_config.handle); }

uint32_t discard_comm_input() { return discard_input(comm_config.handle); }

bool comm_hung_up() { return serial_hung_up(comm_config.handle); }

const char *list_comm() { return list_serial(); }

}  // namespace ziduve
