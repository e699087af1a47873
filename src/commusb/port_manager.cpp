// The port manager: the name of the port to use and the one open port.
#include <cstring>

#include "commusb/commusb.h"
#include "settings_table.h"
#include "utils/utils.h"

namespace ziduve {

CommConfig comm_config;

namespace {

static_assert(COMM_PORT_NAME_SIZE == settings::PORT_NAME_MAX + 1, "the record holds the longest name opened");

// A name longer than the record holds is never cut: a cut name is another
// path, which may be another device. Logged as refused.
bool fits_the_record(const char *name) {
    const std::size_t length = std::strlen(name);
    if (length <= settings::PORT_NAME_MAX) return true;
    log_event(TAG_LIB, LEVEL_ERRO, "nome de porta longo demais: %lu caracteres, o máximo é %lu",
              static_cast<unsigned long>(length), static_cast<unsigned long>(settings::PORT_NAME_MAX));
    return false;
}

// The name fits (fits_the_record). It may be port_name itself (find_comm
// opens the held name), hence the overlap-safe copy.
void hold_port_name(const char *name) {
    const std::size_t len = std::strlen(name);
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

PortResult set_comm(const char *name) {
    if (name == nullptr) {
        log_event(TAG_SAT_LIB, LEVEL_ERRO, "%s %s", "SetPortaSAT", describe(PortResult::name_refused));
        return PortResult::name_refused;
    }
    close_serial(comm_config.handle);
    comm_config.handle = nullptr;
    if (!fits_the_record(name)) {
        // Nothing held: the commands fail to open until a name that fits is given.
        comm_config.port_name[0] = '\0';
        comm_config.open_result = OpenResult::failed;
        return PortResult::name_refused;
    }
    hold_port_name(name);
    return PortResult::ok;
}

PortResult init_comm(const char *name) {
    close_serial(comm_config.handle);
    comm_config.handle = nullptr;
    // A configured name that was refused leaves none held: nothing to open.
    if (name[0] == '\0' || !fits_the_record(name)) {
        comm_config.open_result = OpenResult::failed;
        return PortResult::not_opened;
    }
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
