// Configuration record and "vezivevi.ini" reader.
#include "utils/utils.h"

namespace ziduve {

LibConfig config;

}  // namespace ziduve
