#pragma once

#include <cmath>
#include <cstddef>
#include <random>
#include <vector>

namespace quarnel::bench {

// A random vector of `dim` floats with unit length, as the embedder returns.
inline std::vector<float> random_unit_vector(std::mt19937& rng, std::size_t dim = 384) {
  std::normal_distribution<float> normal;
  std::vector<float> v(dim);
  float norm = 0.0f;
  for (float& x : v) {
    x = normal(rng);
    norm += x * x;
  }
  norm = std::sqrt(norm);
  for (float& x : v) x /= norm;
  return v;
}

}  // namespace quarnel::bench
