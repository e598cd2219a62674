// What the vector passes that step from exact anchors share: the grid they
// assume, the blocks they take the samples in, and the exact offset of a
// sample's own phase from the one the recurrence stands for.
//
// Samples are taken in blocks of `block_steps` octets from the start sample
// on. The first octet of a block (its anchors) is evaluated exactly; the
// sample k octets further on is reached from its anchor over s_k = 8 k dt,
// dt the mean spacing of the whole array, with powers formed once per call,
// so that no error builds up from block to block. A pass checks each sample
// against what the recurrence stands for; the first octet off by more than
// `max_offset` marks the grid as not uniform (GPS times, whose spacing varies
// in the last bits), and the call is evaluated exactly from there on.
#pragma once
#include <cfloat>
#include <cmath>

#include "kernel/vector_math.hpp"

namespace tavlin::kernel {

constexpr int block_steps = 128;
// A first-order correction exp(d) = 1 + d holds to the last place while |d| <= 2^-27.
constexpr double max_offset = 0x1p-27;
// Anchors and samples no fainter than this keep their relative accuracy
// (no subnormal exponential).
constexpr double min_exponent = -700.0;

struct Grid {
  int steps;  // octets in a block, at most block_steps
  double dt;
  alignas(32) double step[block_steps];  // s_k = 8 k dt
};

// Whether a pass from sample `start` of n samples, the first at t_first and
// the last at t_last, may step along them: enough samples for two octets and
// a positive, finite mean spacing.
inline bool grid_setup(double t_first, double t_last, Py_ssize_t n, Py_ssize_t start, Grid& g) {
  if (n - start < 2 * 8) return false;
  const double dt = (t_last - t_first) / static_cast<double>(n - 1);
  if (!(dt > 0.0 && dt <= DBL_MAX)) return false;
  g.dt = dt;
  const Py_ssize_t octets = (n - start + 7) / 8;
  g.steps = octets < block_steps ? static_cast<int>(octets) : block_steps;
  for (int k = 0; k < block_steps; ++k) g.step[k] = (8.0 * k) * dt;
  return true;
}
inline bool grid_setup(const pyl::Buffer1D& t, Py_ssize_t start, Grid& g) {
  const Py_ssize_t n = t.size();
  return n >= 2 && grid_setup(t.at(0), t.at(n - 1), n, start, g);
}

// The blocks from `start` to n: block(i, uniform) steps along the block from
// sample i, false when its anchors cannot be used, and may turn `uniform`
// false; exact(i, end) evaluates samples i to end exactly.
template <class Block, class Exact>
TAVLIN_V8 void for_blocks(const Grid& g, Py_ssize_t start, Py_ssize_t n, Block block, Exact exact) {
  const Py_ssize_t length = 8 * g.steps;
  bool uniform = true;
  for (Py_ssize_t i = start; i < n; i += length) {
    const Py_ssize_t end = n - i < length ? n : i + length;
    if (!uniform) {
      exact(i, n);
      return;
    }
    if (!block(i, uniform)) exact(i, end);
  }
}

// The lambdas a vector pass hands to the helpers below.
#define TAVLIN_V8_LAMBDA __attribute__((target("avx2,fma"), always_inline))

// The octets after the anchors of the block from sample i, up to n:
// step(k, j, count) adds octet k (from sample j, `count` samples valid) by
// the recurrence, or returns false with nothing added where a sample lies off
// what the recurrence stands for, which marks the grid off uniform; from
// there on exact(j, end) adds the octets.
template <class Step, class Exact>
TAVLIN_V8 void along_block(const Grid& g, Py_ssize_t i, Py_ssize_t n, bool& uniform, Step step, Exact exact) {
  for (int k = 1; k < g.steps; ++k) {
    const Py_ssize_t j = i + 8 * k;
    if (j >= n) break;
    const int count = n - j < 8 ? static_cast<int>(n - j) : 8;
    if (uniform && step(k, j, count)) continue;
    uniform = false;
    exact(j, j + count);
  }
}

// The largest of the lanes (none of them NaN).
TAVLIN_V8 double lanes_max(V8 v) {
  alignas(32) double l[8];
  store(l, v);
  double m = l[0];
  for (int j = 1; j < 8; ++j) m = l[j] > m ? l[j] : m;
  return m;
}

// c - (a + b), the sum taken with its rounding error; `fast` when |a| >= |b|.
template <bool fast>
TAVLIN_V8 V8 offset(V8 c, V8 a, V8 b) {
  const V8 sum = add(a, b);
  if (fast) return sub(sub(c, sum), sub(b, sub(sum, a)));
  const V8 bb = sub(sum, a);
  const V8 err = add(sub(a, sub(sum, bb)), sub(b, bb));
  return sub(sub(c, sum), err);
}

// All-ones lanes where a > b or either is NaN; whether any lane is set.
TAVLIN_V8 V8 beyond(V8 a, V8 b) {
  return {_mm256_cmp_pd(a.lo, b.lo, _CMP_NLE_UQ), _mm256_cmp_pd(a.hi, b.hi, _CMP_NLE_UQ)};
}
TAVLIN_V8 bool any_lane(V8 v) { return _mm256_movemask_pd(_mm256_or_pd(v.lo, v.hi)) != 0; }

// How far the samples of the block from sample i (of n) lie from anchor + s_k
// at most, t_a the anchors' times; NaN where a time is NaN. load(j, count)
// gives the `count` samples from j on.
template <class Load>
TAVLIN_V8 double grid_offset(const Grid& g, Py_ssize_t i, Py_ssize_t n, V8 t_a, Load load) {
  const V8 abs_mask = bits(0x7fffffffffffffff);
  V8 far = splat(0.0), nan_lanes = splat(0.0);
  for (int k = 1; k < g.steps; ++k) {
    const Py_ssize_t j = i + 8 * k;
    if (j >= n) break;
    const int count = n - j < 8 ? static_cast<int>(n - j) : 8;
    V8 off = bit_and(sub(sub(load(j, count), t_a), splat(g.step[k])), abs_mask);
    V8 unordered = {_mm256_cmp_pd(off.lo, off.lo, _CMP_UNORD_Q), _mm256_cmp_pd(off.hi, off.hi, _CMP_UNORD_Q)};
    if (count < 8) {
      // Lanes past the end of the array count for nothing.
      alignas(32) long long valid[8];
      for (int l = 0; l < 8; ++l) valid[l] = l < count ? -1 : 0;
      const V8 lanes = {_mm256_load_pd(reinterpret_cast<const double*>(valid)),
                        _mm256_load_pd(reinterpret_cast<const double*>(valid + 4))};
      off = bit_and(off, lanes);
      unordered = bit_and(unordered, lanes);
    }
    nan_lanes = bit_or(nan_lanes, unordered);
    far = max(far, off);
  }
  return any_lane(nan_lanes) ? std::nan("") : lanes_max(far);
}

}  // namespace tavlin::kernel
