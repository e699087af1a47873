/*
 * Checks that session numbers lie in 0..999999 and that none repeats within 101 consecutive draws.
 * The tests share the library's global ring of 100 numbers and its write index, so each sets both
 * before drawing, and they read them back to see where a number was stored.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <vector>

#include "utils/utils.h"
#include "ziduve.h"

using namespace ziduve;

namespace {

// The state the library has right after it is loaded.
void clear_ring() {
    std::fill(std::begin(listanumeroSessao), std::end(listanumeroSessao), 0);
    ultimonumero = 0;
}

TEST(SessionNumber, AnyHundredAndOneConsecutiveNumbersDiffer) {
    clear_ring();
    std::vector<int> numbers;
    for (int i = 0; i < 350; ++i) {
        const int n = GeraNumeroSessao();
        ASSERT_GE(n, 0);
        ASSERT_LT(n, 1000000);
        EXPECT_EQ(listanumeroSessao[i % 100], n) << "call " << i;
        numbers.push_back(n);
    }
    // While the cleared ring is filling, a slot not yet written still holds 0, so 0 counts as
    // taken until call 99 has stored its number.
    for (std::size_t i = 0; i < 100; ++i) EXPECT_NE(numbers[i], 0) << "call " << i;
    // The 350 numbers give 250 windows, starting at calls 0 to 249.
    for (std::size_t start = 0; start + 101 <= numbers.size(); ++start) {
        const std::set<int> window(numbers.begin() + start, numbers.begin() + start + 101);
        ASSERT_EQ(window.size(), 101u) << "window from call " << start;
    }
    // 350 calls go round the ring three times and leave the index at 350 - 300 = 50.
    EXPECT_EQ(ultimonumero, 50);
}

TEST(SessionNumber, LastMicrosecondOfASecondIsTheOnlyCandidate) {
    clear_ring();
    EXPECT_EQ(next_session_number(999999), 999999);
    EXPECT_EQ(ultimonumero, 1);
}

TEST(SessionNumber, TakenTopOfTheRangeFallsBackToTheWholeRange) {
    // Every number from 999900 up is in the ring: a draw above 999950
    // could never succeed.
    for (int i = 0; i < 100; ++i) listanumeroSessao[i] = 999900 + i;
    ultimonumero = 0;
    const std::set<int> taken(std::begin(listanumeroSessao), std::end(listanumeroSessao));
    for (int32_t micros : {999950, 999999, 999900}) {
        SCOPED_TRACE(micros);
        // Read before the draw, because the call moves the index on.
        const int slot = ultimonumero;
        const int previous = listanumeroSessao[slot];
        const int32_t n = next_session_number(micros);
        EXPECT_GE(n, 0);
        EXPECT_LT(n, 1000000);
        EXPECT_EQ(taken.count(n), 0u);
        EXPECT_EQ(listanumeroSessao[slot], n);
        // Put the taken number back so the top stays exhausted.
        listanumeroSessao[slot] = previous;
    }
}

}  // namespace
