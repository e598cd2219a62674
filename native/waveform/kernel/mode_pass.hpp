// One ringdown mode added into polarisation rows in a single pass over the
// samples, with no temporary arrays. Two forms of a mode:
//
// ModeTerms, a pair of sinusoids with complex factors:
//     h(t) = D+(t) * p[0] * p[1] ... + D-(t) * q[0] * q[1] ...
// D+ and D- being two unit-amplitude, zero-phase kernel sinusoids (sinusoid.hpp)
// and the products taken left to right, as the whole-array expression
// (D+ * S+) * a + ((D- * S-) * conj(a)) * (-1)**l and its variants take them.
//
// PartTerms, one sinusoid whose real and imaginary parts carry factors of
// their own:
//     h(t) = X * Re D(t) + (Y * Im D(t)) * 1j,   D = A exp(om_cplx (t - t0) + 1j phi),
// as the whole-array expression X * D.real + Y * D.imag * 1j takes it.
//
// SinusoidTerms, one kernel sinusoid as it stands:
//     h(t) = D(t) = A exp(om_cplx (t - t0) + 1j phi).
#pragma once
#include <functional>
#include <variant>
#include <vector>

#include "kernel/sinusoid.hpp"

namespace tavlin::kernel {

struct ModeTerms {
  Sinusoid plus;
  Sinusoid minus;
  Cplx p[3];
  int n_p;
  Cplx q[3];
  int n_q;
};

struct PartTerms {
  Sinusoid d;
  double A;
  double phi;
  Cplx X;
  Cplx Y;
};

struct SinusoidTerms {
  Sinusoid d;
  double A;
  double phi;
};

// The modes of one call, summed a stretch of samples at a time: every mode's
// part of a stretch is added while the stretch is in cache, and the stretch
// is finished (scaled, combined) before the next is begun. Each sample
// receives the modes in the order they were added, each exactly as a pass of
// that mode alone over all samples gives it, so the sums are the same to the
// bit as one pass per mode would leave them.
// Nothing is computed when a mode is added: flush() or finish() evaluates
// every mode added since, on the time array the sum was made with (which
// must stay alive until then; one that Python code has resized meanwhile
// fails the evaluation with ValueError, see times_intact). Each evaluation
// returns false with an exception set on failure. Mode re_row[i] += Re h(t[i]) and,
// when im_row is not null, im_row[i] += Im h(t[i]); rows hold len(t)
// contiguous doubles.
class ModeSum {
 public:
  // Rows that already hold what the modes add to.
  explicit ModeSum(const pyl::Buffer1D& t) : t_(t) { pending_.reserve(8); }
  // `n_rows` consecutive rows from `rows`, not yet set: the first flush
  // zeroes them, a stretch at a time ahead of the modes.
  ModeSum(const pyl::Buffer1D& t, double* rows, int n_rows)
      : t_(t), rows_(rows), n_rows_(n_rows), base_(rows), base_rows_(n_rows) {
    pending_.reserve(8);
  }
  ModeSum(const ModeSum&) = delete;
  ModeSum& operator=(const ModeSum&) = delete;

  void add(const ModeTerms& mode, double* re_row, double* im_row) { pending_.push_back({mode, re_row, im_row}); }
  void add(const PartTerms& mode, double* re_row, double* im_row) { pending_.push_back({mode, re_row, im_row}); }
  void add(const SinusoidTerms& mode, double* re_row, double* im_row) {
    pending_.push_back({mode, re_row, im_row});
  }

  // The rows hold every mode added so far.
  [[nodiscard]] bool flush() { return run(nullptr, nullptr); }
  // flush(), then done(begin, end) on each stretch [begin, end) of samples as
  // soon as it holds its whole sum, in order, covering every sample once.
  using Done = std::function<void(Py_ssize_t begin, Py_ssize_t end)>;
  [[nodiscard]] bool finish(const Done& done) { return run(&done, nullptr); }
  // flush(), then every sample of the rows marked in `scaled` (of the rows the
  // sum was made with) multiplied by `factor`, row[i] *= factor, once it
  // holds its whole sum.
  [[nodiscard]] bool finish_scaled(double factor, const bool* scaled);

  // A scale of rows after the sum.
  struct Scale {
    double factor;
    const double* rows;
    Py_ssize_t n;
    int n_rows;
    const bool* marked;
    // Whether `row` is the start of a row to scale.
    bool scales(const double* row) const {
      for (int r = 0; r < n_rows; ++r)
        if (row == rows + r * n) return marked[r];
      return false;
    }
  };

  // A mode added and not yet evaluated.
  struct Pending {
    std::variant<ModeTerms, PartTerms, SinusoidTerms> terms;
    double* re_row;
    double* im_row;
  };

 private:
  bool run(const Done* done, const Scale* scale);

  const pyl::Buffer1D& t_;
  double* rows_ = nullptr;  // rows still to be zeroed
  int n_rows_ = 0;
  double* base_ = nullptr;  // the rows the sum was made with
  int base_rows_ = 0;
  std::vector<Pending> pending_;
};

// row[i] *= factor for i < n: one rounded product per value, whatever the
// width of the vectors the processor offers.
void scale_row(double* row, Py_ssize_t n, double factor);

}  // namespace tavlin::kernel
