// A shuffle whose order depends only on the generator's seed.
#pragma once

#include <random>
#include <utility>
#include <vector>

namespace bench {

// `items` in a new order drawn from `generator`: by hand, not with
// std::shuffle, whose order differs between library versions.
template <typename T>
void Shuffle(std::vector<T>& items, std::mt19937& generator) {
  for (size_t i = items.size(); i > 1; --i) {
    size_t j = generator() % i;
    std::swap(items[i - 1], items[j]);
  }
}

}  // namespace bench
