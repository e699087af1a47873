// The texts that the exports return in place of a device's reply, and the
// version text. Hosts tell a failure from a reply by these texts alone, so
// they are written here once, for the library and its tests.
#pragma once

#include "ziduve_version.h"

namespace ziduve {

inline constexpr const char *TEXT_OPEN_FAILED = "Erro ao tentar abrir a porta";
inline constexpr const char *TEXT_TIMEOUT = "Timeout durante a comunicação com o SAT.";
inline constexpr const char *TEXT_REQUEST_TOO_LONG = "Erro: a requisição excede o tamanho máximo aceito pelo SAT.";
inline constexpr const char *TEXT_OUT_OF_MEMORY = "Erro: memória insuficiente na biblioteca.";
inline constexpr const char *TEXT_COMPRESSION_FAILED = "Erro na compressão dos dados";

// GetMapaPortasSAT without a device, GetPortaSAT without a held port.
inline constexpr const char *TEXT_NO_PORT_FOUND = "Nenhuma porta encontrada.\n";
inline constexpr const char *TEXT_NO_PORT_HELD = "Nenhuma porta configurada.\n";

inline constexpr const char *VERSION_BANNER = ZIDUVE_VERSION_BANNER;

}  // namespace ziduve
