// Small helpers shared by the tests.
#pragma once
#include <cstdint>
#include <random>
#include <string>

namespace zeb::test {

// Deterministic random source; the seed is printed by failing tests that use it.
struct rng {
  std::mt19937 gen;
  explicit rng(uint32_t seed = 1) : gen(seed) {}
  int range(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); }
  uint32_t bits(int n) { return n >= 32 ? gen() : gen() & ((1u << n) - 1); }
};

std::string data_path(const std::string& name);

}  // namespace zeb::test
