// The MT19937 generator's state as numpy's legacy RandomState keeps it, moved
// ahead without making any output.
#pragma once

#include <cstddef>
#include <cstdint>

namespace random_draws {

constexpr std::size_t mt_words = 624;

// Moves (key, pos) past `outputs` 32-bit outputs: the twists those outputs would
// run, and nothing else. The twist is lazy, as in numpy: an output taken at
// pos == 624 twists first, so a state whose last output ends a block stays at 624
// until the next one is asked for. Returns the new position (0 ... 624).
std::size_t mt_skip(std::uint32_t* key, std::size_t pos, std::uint64_t outputs) noexcept;

}  // namespace random_draws
