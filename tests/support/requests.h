// Request texts as a host writes them down, for tests and benchmarks that
// speak to the device without the library.
#pragma once

#include <string>

namespace ziduve::test {

// A sale: "NNNNNN|EnviarDadosVenda|code|", then the length (four bytes, least
// significant first) and the document deflated at zlib level 2, as the
// library sends it.
std::string sale_request(int session, const std::string &code, const std::string &document);

}  // namespace ziduve::test
