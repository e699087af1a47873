// What a check of this machine found: the unit of `ziduve diagnostico`'s
// lines, and of the likely causes that the tool and ziduve-hub give after
// the device did not answer.
#pragma once

#include <string>

namespace ziduve::cli {

enum class Level { Ok, Aviso, Erro };

struct Finding {
    std::string check;  // "configuração", "porta", ...
    Level level = Level::Ok;
    std::string text;  // what was found
    std::string todo;  // what to do (empty for OK)
};

}  // namespace ziduve::cli
