#include "requests.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

#include "wire.h"

namespace ziduve::test {

std::string sale_request(int session, const std::string &code, const std::string &document) {
    char head[32];
    std::snprintf(head, sizeof head, "%06d|EnviarDadosVenda|", session);
    uLongf size = compressBound(document.size());
    std::string packed(size, '\0');
    // Room for the bound never runs short; only memory can, and then no
    // figure or check means anything.
    if (compress2(reinterpret_cast<Bytef *>(packed.data()), &size, reinterpret_cast<const Bytef *>(document.data()),
                  document.size(), 2) != Z_OK)
        std::abort();
    packed.resize(size);
    return head + code + "|" + le32(static_cast<uint32_t>(packed.size())) + packed;
}

}  // namespace ziduve::test
