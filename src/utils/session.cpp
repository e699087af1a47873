// Session number generator exported to the host.
#include <sys/time.h>

#include <cstdlib>

#include "utils/utils.h"
#include "ziduve.h"

namespace ziduve {

int32_t listanumeroSessao[SESSION_RING_SIZE];
int32_t ultimonumero;

namespace {

constexpr int32_t SESSION_LIMIT = 1000000;

bool in_ring(int32_t candidate) {
    for (const int32_t n : listanumeroSessao) {
        if (n == candidate) return true;
    }
    return false;
}

// True when every number from micros up to the limit is in the ring, so a
// draw above micros could never end.
bool range_exhausted(int32_t micros) {
    if (SESSION_LIMIT - micros > static_cast<int32_t>(SESSION_RING_SIZE)) return false;
    for (int32_t n = micros; n < SESSION_LIMIT; ++n) {
        if (!in_ring(n)) return false;
    }
    return true;
}

int32_t microseconds_now() {
    timeval now{};
    if (gettimeofday(&now, nullptr) != 0) return 0;
    long micros = static_cast<long>(now.tv_usec) % SESSION_LIMIT;
    if (micros < 0) micros += SESSION_LIMIT;
    return static_cast<int32_t>(micros);
}

}  // namespace

int32_t next_session_number(int32_t micros) {
    if (micros < 0 || micros >= SESSION_LIMIT) micros = 0;
    // Below the limit at most 100 numbers are taken, and rand() reaches at
    // least 32768 of them, so the whole range always has a free one.
    const int32_t base = range_exhausted(micros) ? 0 : micros;
    int32_t candidate;
    do {
        candidate = base + std::rand() % (SESSION_LIMIT - base);
    } while (in_ring(candidate));

    if (ultimonumero < 0 || ultimonumero >= static_cast<int32_t>(SESSION_RING_SIZE)) ultimonumero = 0;
    listanumeroSessao[ultimonumero] = candidate;
    ultimonumero = (ultimonumero + 1) % static_cast<int32_t>(SESSION_RING_SIZE);
    return candidate;
}

}  // namespace ziduve

extern "C" ZIDUVE_API int ZIDUVE_CALL GeraNumeroSessao(void) {
    return ziduve::next_session_number(ziduve::microseconds_now());
}
