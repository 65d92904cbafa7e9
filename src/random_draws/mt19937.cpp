/*
 * Moves an MT19937 state forward by rebuilding its block of 624 words in place, once for each
 * block the skipped outputs enter, and returns only the position reached.
 */
#include "random_draws/mt19937.h"

namespace random_draws {
namespace {

constexpr std::size_t shift = 397;
constexpr std::uint32_t matrix_a = 0x9908b0dfU;
constexpr std::uint32_t upper_mask = 0x80000000U;
constexpr std::uint32_t lower_mask = 0x7fffffffU;

inline std::uint32_t twisted(std::uint32_t word, std::uint32_t next, std::uint32_t far) noexcept {
    std::uint32_t y = (word & upper_mask) | (next & lower_mask);
    return far ^ (y >> 1) ^ ((0U - (y & 1U)) & matrix_a);
}

// The next block of 624 words, in place (the words already replaced feed the later ones).
void twist(std::uint32_t* key) noexcept {
    std::size_t i = 0;
    for (; i < mt_words - shift; ++i) key[i] = twisted(key[i], key[i + 1], key[i + shift]);
    // From i = 227 the far word wraps round: 227 + 397 - 624 = 0, a word this pass has already
    // replaced.
    for (; i < mt_words - 1; ++i)
        key[i] = twisted(key[i], key[i + 1], key[i + shift - mt_words]);
    key[mt_words - 1] = twisted(key[mt_words - 1], key[0], key[shift - 1]);
}

}  // namespace

std::size_t mt_skip(std::uint32_t* key, std::size_t pos, std::uint64_t outputs) noexcept {
    std::uint64_t left = mt_words - pos;
    if (outputs <= left) return pos + static_cast<std::size_t>(outputs);
    outputs -= left;
    for (;;) {
        twist(key);
        // A remainder of exactly 624 stops here: from pos 624, 624 outputs cost one twist and
        // return 624.
        if (outputs <= mt_words) return static_cast<std::size_t>(outputs);
        outputs -= mt_words;
    }
}

}  // namespace random_draws
