// Fits of the effective-one-body post-merger model.
//
// Where the numbers come from:
//  - remnant mass and spin: Jimenez-Forteza et al. 2017, PRD 95, 064024
//    (arXiv:1611.00332), as coded in TEOBResumS (TEOBResumSFits.c);
//  - peak frequencies and amplitudes, template coefficients c3A, c3phi, c4phi
//    and QNM fits: the multipolar spin-aligned post-peak fits of Nagar et al.
//    2020 (arXiv:2001.09082), spinning branch, read from TEOBResumSFits.c
//    (QNMHybridFitCab_HM, QNM_coefs);
//  - peak time shifts: Nagar et al. 2019 (arXiv:1904.09550), eq. 3.50, read
//    from eob_nqc_deltat_lm;
//  - the template itself: Damour & Nagar 2014 (arXiv:1406.0401), Del Pozzo &
//    Nagar 2017 (PRD 95, 124034).
// Every coefficient below was read from the TEOBResumS C source, not from the
// papers' tables; the two may differ in the last digits.
//
// Layout: each fit has one table of coefficients, written as data right above
// the code that evaluates it, and the code spells out the formula with the
// names the papers use (nu, X12, Shat = S, Sbar, a12, aK, omega_peak = w).
// Polynomials are stored lowest power first: {c0, c1, c2} is c0 + c1 x + c2 x^2.

#include "fits.hpp"

#include <array>
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace tavlin::eob {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <std::size_t N>
using Poly = std::array<double, N>;

template <std::size_t N>
constexpr double poly(double x, const Poly<N>& c) {
  double r = 0.0;
  for (std::size_t i = N; i-- > 0;) r = r * x + c[i];
  return r;
}

template <std::size_t N, std::size_t K>
struct Rational {
  Poly<N> num;
  Poly<K> den;
  constexpr double operator()(double x) const { return poly(x, num) / poly(x, den); }
};

// A switch key for (l, m) that no two pairs of 32-bit integers of the same
// signedness share. Formed modulo 2^64: l * 2^32 + m overflows a signed 64-bit
// integer at l = INT_MIN with m < 0 and for an unsigned l >= 2^31.
constexpr std::uint64_t lm(std::int64_t l, std::int64_t m) {
  return static_cast<std::uint64_t>(l) * 4294967296ULL + static_cast<std::uint64_t>(m);
}

// The fits change form at equal masses; they test it with this tolerance, so
// a nu that rounding put a hair off 1/4 still takes the equal-mass branch.
bool equal_mass(double nu) { return std::fabs(nu - 0.25) < 1e-9; }

// sqrt(1 - 4 nu) = X1 - X2. Rounding can give nu a hair above 1/4 for equal
// masses; that is still equal masses, not an invalid binary.
double mass_difference(double nu) { return std::sqrt(std::max(0.0, 1.0 - 4.0 * nu)); }

// ---------------------------------------------------------------------------
// Remnant spin, Jimenez-Forteza et al. 2017.
//   a_f = X1^2 chi1 + X2^2 chi2 + L0(nu) + Leq(nu, S) + Lun(nu, S, Dchi)
//   L0  = (l3 a3 nu^3 + l2 a2 nu^2 + l1 nu)/(1 + l5 a5 nu)
//   Leq = (k1 b1t S + k2 b2t S^2 + k3 b3t S^3)/(1 + k5 b5t S)
//   bit = bi (fi1 nu + fi2 nu^2 + fi3 nu^3),  b5t = b5 (f50 + f51 nu + f53 nu^3)
//   Lun = A1 Dchi + A2 Dchi^2 + A3 S Dchi,
//   A1 = d10 delta nu^2 (1 + d11 nu), A2 = d20 nu^3, A3 = d30 delta nu^3 (1 + d31 nu)
// with S = (X1^2 chi1 + X2^2 chi2)/(X1^2 + X2^2), Dchi = chi1 - chi2,
// delta = sqrt(1 - 4 nu). The f_i3 close the fit so that it meets the
// equal-mass values the paper imposes.
struct RemnantSpinCoeffs {
  double l1, l2, l3, l5, a2, a3, a5;
  double k1, k2, k3, k5, b1, b2, b3, b5;
  double f11, f12, f13, f21, f22, f23, f31, f32, f33, f50, f51, f53;
  double d10, d11, d20, d30, d31;
};

constexpr RemnantSpinCoeffs make_remnant_spin_coeffs() {
  RemnantSpinCoeffs c{};
  c.l1 = 3.4641016151377545870;  // 2 sqrt(3): the test-particle ISCO angular momentum
  c.l2 = 5.24;
  c.l3 = 1.3;
  c.l5 = 2.88;
  c.a2 = 3.833;
  c.a3 = -9.49;
  c.a5 = 2.513;
  c.k1 = -0.194;
  c.k2 = 0.0851;
  c.k3 = 0.00954;
  c.k5 = -0.579;
  c.b1 = 1.00096;
  c.b2 = 0.788;
  c.b3 = 0.654;
  c.b5 = 0.840;
  c.f21 = 8.774;
  c.f31 = 22.83;
  c.f50 = 1.8805;
  c.f11 = 0.345225 * c.f21 + 0.0321306 * c.f31 - 3.66556 * c.f50 + 7.5397;
  c.f12 = 0.512;
  c.f22 = -32.1;
  c.f32 = -154;
  c.f51 = -4.77;
  c.f13 = 64 - 16 * c.f11 - 4 * c.f12;
  c.f23 = 64 - 16 * c.f21 - 4 * c.f22;
  c.f33 = 64 - 16 * c.f31 - 4 * c.f32;
  c.f53 = 64 - 64 * c.f50 - 16 * c.f51;
  c.d10 = 0.322;
  c.d11 = 9.33;
  c.d20 = -0.0598;
  c.d30 = 2.32;
  c.d31 = -3.26;
  return c;
}
constexpr RemnantSpinCoeffs kRemnantSpin = make_remnant_spin_coeffs();

// ---------------------------------------------------------------------------
// Remnant mass, Jimenez-Forteza et al. 2017: M_f = M (1 - E_rad),
//   E_rad = E0(nu) R(nu, S) + Eun(nu, S, Dchi)
//   E0  = e1 nu + a2 nu^2 + a3 nu^3 + a4 nu^4,  e1 = 1 - 2 sqrt(2)/3
//   R   = (1 + k1 b1t S + k2 b2t S^2 + k3 b3t S^3)/(1 + k5 b5t S)
//   bit = bi (fi0 + fi1 nu + fi2 nu^2)
//   Eun = A1 Dchi + A2 Dchi^2 + A3 S Dchi,
//   A1 = d10 delta nu^2 (1 + d11 nu), A2 = d20 nu^3, A3 = d30 delta nu (1 + d31 nu)
// S, Dchi, delta as for the spin. The f_i2 again pin the equal-mass values.
struct RemnantMassCoeffs {
  double e1, a2, a3, a4;
  double k1, k2, k3, k5, b1, b2, b3, b5;
  double f10, f11, f12, f20, f21, f22, f30, f31, f32, f50, f51, f52;
  double d10, d11, d20, d30, d31;
};

constexpr RemnantMassCoeffs make_remnant_mass_coeffs() {
  RemnantMassCoeffs c{};
  c.e1 = 0.057190958417936634132;  // 1 - 2 sqrt(2)/3: test-particle ISCO binding energy
  c.a2 = 0.5610;
  c.a3 = -0.847;
  c.a4 = 3.145;
  c.k1 = 0.346;
  c.k2 = 0.211;
  c.k3 = 0.128;
  c.k5 = -0.212;
  c.b1 = -0.209;
  c.b2 = -0.197;
  c.b3 = -0.159;
  c.b5 = 2.985;
  c.f20 = 4.27;
  c.f30 = 31.09;
  c.f50 = 1.56735;
  c.f10 = -0.574752 * c.f20 - 0.280958 * c.f30 + 64.6408 * c.f50 - 88.3165;
  c.f11 = 15.7;
  c.f21 = 0;
  c.f31 = -243.6;
  c.f51 = -0.58;
  c.f12 = 16 - 16 * c.f10 - 4 * c.f11;
  c.f22 = 16 - 16 * c.f20 - 4 * c.f21;
  c.f32 = 16 - 16 * c.f30 - 4 * c.f31;
  c.f52 = 16 - 16 * c.f50 - 4 * c.f51;
  c.d10 = -0.098;
  c.d11 = -3.23;
  c.d20 = 0.0112;
  c.d30 = -0.0198;
  c.d31 = -4.92;
  return c;
}
constexpr RemnantMassCoeffs kRemnantMass = make_remnant_mass_coeffs();

// Heavier-body-first mass fractions and the spin combinations both remnant
// fits share.
struct RemnantVariables {
  double delta, X1sq, X2sq, S, Dchi;
};

RemnantVariables remnant_variables(double nu, double chi1, double chi2) {
  RemnantVariables v{};
  v.delta = mass_difference(nu);
  const double X1 = 0.5 * (1.0 + v.delta);
  const double X2 = 1.0 - X1;
  v.X1sq = X1 * X1;
  v.X2sq = X2 * X2;
  v.S = (v.X1sq * chi1 + v.X2sq * chi2) / (v.X1sq + v.X2sq);
  v.Dchi = chi1 - chi2;
  return v;
}

// ---------------------------------------------------------------------------
// Test-particle (nu -> 0) peak frequency omegaTP and amplitude ATP of each
// multipole, the normalisation of every peak fit below.
struct TestParticleRow {
  int l, m;
  double omega, A;
};
constexpr TestParticleRow kTestParticle[] = {
    {2, 1, 0.2906425497, 0.5238781992}, {2, 2, 0.273356, 1.44959},
    {3, 1, 0.411755, 0.0623783},        {3, 2, 0.4516072248, 0.1990192432},
    {3, 3, 0.4541278937, 0.5660165890}, {4, 1, 0.552201, 0.00925061},
    {4, 2, 0.6175331548, 0.0314363901}, {4, 3, 0.6361300619, 0.0941569508},
    {4, 4, 0.6356586393, 0.2766182761}, {5, 5, 0.818117, 0.151492},
};

const TestParticleRow* test_particle(int l, int m) {
  for (const auto& row : kTestParticle)
    if (row.l == l && row.m == m) return &row;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Peak frequency omega_lm (units 1/M). Every fit is omegaTP times a nu factor
// times a spin factor; the spin variable is Shat except for (3,2), which the
// fit was made in aK.
namespace omega_fit {
// omega22 = omegaTP (nu poly) (1 + n1(X12) S + n2 S^2)/(1 + d1(X12) S)
struct M22 { Poly<3> nu; Rational<2, 2> n1; double n2; Rational<2, 2> d1; };
constexpr M22 k22{{1, 0.84074, 1.6976}, {{-0.42311, 0.066045}, {1, -0.23876}}, -0.066699,
                  {{-0.83053, 0.76819}, {1, -0.9201}}};
// omega21 = omegaTP (nu poly) (1 + b1(nu) S + b2(nu) S^2)
struct M21 { Poly<3> nu; Poly<2> b1, b2; };
constexpr M21 k21{{1, -0.563075, 3.28677}, {0.179639, -1.20684}, {-0.302122, 0.425645}};
// omega32 = omegaTP (nu ratio) (1 + b1(X12) aK + b2(X12) aK^2)/(1 + b3 aK)
struct M32 { Rational<3, 3> nu; Rational<3, 2> b1, b2; double b3; };
constexpr M32 k32{{{1, -9.13525, 21.488}, {1, -8.81384, 20.0595}},
                  {{-0.458126, 3.25319, 0.535555}, {1, -8.07905}},
                  {{0.0474616, 1.00066, -1.1333}, {1, 0.601572}},
                  -0.486049};
// omega33 = omegaTP (nu poly) (1 + b1(nu) S + b2 S^2)/(1 + b3(nu) S)
struct M33 { Poly<3> nu; Rational<2, 2> b1; double b2; Rational<2, 2> b3; };
constexpr M33 k33{{1, 1.08224, 2.59333}, {{-0.406161, 0.85777}, {1, -0.70066}}, -0.0647944,
                  {{-0.748126, 2.97025}, {1, -3.96242}}};
// omega42 = omegaTP (nu ratio) (1 + b1 S + b2 S^2)/(1 + b3 S + b4 S^2),
// b_i(nu) = (p + q nu)/(1 + r nu + s nu^2)
struct M42 { Rational<3, 3> nu; Rational<2, 3> b[4]; };
constexpr M42 k42{{{1, -7.44121, 14.233}, {1, -6.61754, 11.4329}},
                  {{{-2.37589, 10.1045}, {1, -6.94127, 12.1857}},
                   {{1.97249, -1.62866}, {1, -2.6756, -4.7536}},
                   {{-2.36107, 10.071}, {1, -6.7299, 12.0377}},
                   {{2.16383, -8.56139}, {1, -5.27136, 5.10653}}}};
// omega43 = omegaTP (nu ratio) (1 + b1 S + b2 S^2)/(1 + b3 S),
// b_i(nu) = (p + q nu + r nu^2)/(1 + s nu)
struct M43 { Rational<3, 3> nu; Rational<3, 2> b[3]; };
constexpr M43 k43{{{1, -9.02463, 21.9802}, {1, -8.75892, 20.5624}},
                  {{{-0.973324, 11.5224, -26.8421}, {1, -2.84285}},
                   {{-0.109921, 3.51943, -12.1688}, {1, -3.96385}},
                   {{-1.08036, 5.53433, 3.73988}, {1, 4.219}}}};
// omega44 = omegaTP (nu ratio) (1 + a1 S + a2 S^2 + a3 S^3)/(1 + a4 S),
// a_i(nu) = (p + q nu + r nu^2)/(1 + s nu + t nu^2)
struct M44 { Rational<3, 3> nu; Rational<3, 3> a[4]; };
constexpr M44 k44{{{1, -0.964614, -11.1828}, {1, -2.08471, -6.89287}},
                  {{{-0.445192, -0.92902, 10.86310}, {1, -4.44930, 3.01808}},
                   {{-0.0985658, 0, 1.62523}, {1, -7.70486, 15.06517}},
                   {{-0.0307812, 0, 0}, {1, 0, 0}},
                   {{-0.801552, 0.93790, 8.36038}, {1, -4.85774, 4.80446}}}};
// omega55 = omegaTP (nu ratio) (1 + n1(nu) S)/(1 + d1(nu) S)
struct M55 { Rational<3, 2> nu; Rational<2, 2> n1, d1; };
constexpr M55 k55{{{1, -2.8918, -3.2012}, {1, -3.773}},
                  {{-0.332703, 1.487294}, {1, -2.058537}},
                  {{-0.675738, 1.454248}, {1, -1.301284}}};
// omega31 = omegaTP (nu ratio): no spin dependence.
constexpr Rational<3, 3> k31{{1, 0, 7.5362}, {1, -2.7555, 38.572}};
}  // namespace omega_fit

// ---------------------------------------------------------------------------
// Peak amplitude A_lm/nu. The factors (1 - 2 nu), (1 - 3 nu) and X12 are the
// leading post-Newtonian mass dependence of the multipole, not fitted.
namespace amplitude_fit {
// A22 = ATP (nu poly) (1 - w S) (1 + n1(X12) S + n2 S^2)/(1 + d1(X12) S)
struct M22 { Poly<3> nu; Rational<2, 2> n1; double n2; Rational<2, 2> d1; };
constexpr M22 k22{{1, -0.041285, 1.5971}, {{-0.741, 0.4446696}, {1, -0.3254310}}, -0.0887,
                  {{-1.094, 0.4582812}, {1, -0.2124477}}};
// A21 = ATP X12 (nu ratio) + (s1(nu) Sb + s2(nu) Sb^2)/(1 + s3(nu) Sb)
struct M21 { Rational<3, 2> nu; Poly<3> s1, s2, s3; };
constexpr M21 k21{{{1, 3.3362232268, 3.4708521429}, {1, 4.7623643259}},
                  {-0.4281863, 0.891139, -5.191702},
                  {-0.335659, 3.480139, 10.237782},
                  {0.828923, -13.867475, 10.525510}};
// A32 = ATP (1 - 3 nu) (nu ratio) [1 + aK (|w|/2)^(1/3)] (1 + b1(nu) aK)/(1 + b2(nu) aK)
struct M32 { Rational<3, 2> nu; Rational<3, 3> b1, b2; };
constexpr M32 k32{{{1, -6.06831, 10.7505}, {1, -3.68883}},
                  {{-0.258378, 4.36263, -12.5897}, {1, -7.73233, 16.2082}},
                  {{0.679163, 3.04724, 46.5711}, {1, 2.10475, 56.9136}}};
// A33 = ATP X12 (nu ratio) + b1(nu) x/(1 + b2(nu) x),  x = a12
struct M33 { Rational<3, 2> nu; Rational<2, 3> b1, b2; };
constexpr M33 k33{{{1, -0.22523, 3.0569}, {1, -0.396851}},
                  {{0.100069, -0.401156}, {1, -0.141551, -15.4949}},
                  {{-0.455859, 1.84962}, {1, -2.03512, -4.92334}}};
// A42 = ATP (1 - 3 nu) (nu poly) (1 + b1 S + b2 S^2)/(1 + b3 S + b4 S^2) [1 + aK (w/2)^(1/3)],
// b_i(nu) = (p + q nu)/(1 + r nu).
// b3 is 0/0 at nu = 1/4: its numerator vanishes there exactly, and its
// denominator 1 - 3.99999999 nu only 2e-9 later. Away from a 1e-8 band
// around equal mass it is 0.120537; inside, it drops to 0 at nu = 1/4. We
// evaluate it as fitted rather than smoothing the band away.
struct M42 { Poly<3> nu; Rational<2, 2> b[4]; };
constexpr M42 k42{{1, -4.56243, 6.4522},
                  {{{-1.63682, 6.53943}, {1, -4.00073}},
                   {{0.854459, -0.638688}, {1, -3.94066}},
                   {{0.120537, -0.482148}, {1, -3.9999999923319502}},
                   {{-0.399718, 1.25617}, {1, -4.04848}}}};
// A43 = ATP X12 (1 - 2 nu) (nu ratio) + (k1(nu) aK + k2(nu) aK^2)/(1 + k3(nu) aK);
// at nu = 1/4 it is a separate fit in a12 alone.
struct M43 { Rational<3, 2> nu; Rational<2, 3> k1, k2, k3; Rational<3, 2> equal_mass; };
constexpr M43 k43{{{1, -5.74386, 12.6016}, {1, -3.27435}},
                  {{-0.02132252, 0.249099}, {1, -7.345984, 108.923746}},
                  {{0.02592749, -0.104206}, {1, 7.073534, -44.374738}},
                  {{-0.826977, 3.545134}, {1, 1.341375, -19.552083}},
                  {{0.00452129, -0.00471163, 0.0291409}, {1, -0.351031}}};
// A44 = ATP (1 - 3 nu) (nu ratio) (1 + a1 S + a2 S^2)/(1 + a3 S) (1 - w S/2),
// a_i(nu) = (p + q nu + r nu^2)/(1 + s nu + t nu^2)
struct M44 { Rational<3, 2> nu; Rational<3, 3> a[3]; };
constexpr M44 k44{{{1, -3.7082, 0.280906}, {1, -3.71276}},
                  {{{-0.316647, 1.2436, -1.60555}, {1, -4.05685, 1.59143}},
                   {{-0.062423, 0.837418, -2.93528}, {1, -11.5591, 34.1863}},
                   {{-0.852876, 0.950035, 7.95168}, {1, -1.26899, -9.72147}}}};
// A55 = ATP sqrt(1 - 4 nu) (1 - 2 nu) (nu poly) + n(nu) a12/(1 + d(nu) a12)
struct M55 { Poly<3> nu; Rational<1, 3> n, d; };
constexpr M55 k55{{0.9823996027545479, -0.6458814376485329, 9.9813227734275785},
                  {{0.04360530}, {1, 5.720690, 44.868515}},
                  {{-0.5769451}, {1, 12.777090, -42.548247}}};
// A31 = ATP X12 (nu poly): no spin dependence.
constexpr Poly<3> k31{1, -5.49, 10.915};
}  // namespace amplitude_fit

// ---------------------------------------------------------------------------
// Post-peak amplitude coefficient c3A.
namespace c3A_fit {
// c3A22 = nu poly + s1(X12) S + s2(X12) S^2 + s3(X12) S^3
struct M22 { Poly<2> nu, s1, s2, s3; };
constexpr M22 k22{{-0.5585, 0.81196}, {-0.398576, 0.1659421}, {0.099805, -0.2560047},
                  {0.72125, -0.9418946}};
// c3A33 = nu poly + s1(X12) a12
struct M33 { Poly<2> nu; Poly<3> s1; };
constexpr M33 k33{{-0.41455, 1.3225}, {-0.3502608, 1.587606, -1.555325}};
// c3A44 = nu poly + nu (s1 S + s2 S^2)
struct M44 { Poly<2> nu; double s1, s2; };
constexpr M44 k44{{-0.41591, 3.2099}, -9.614738, 122.461125};
// c3A55 = nu poly + s1(X12) a12 + s2(X12) a12^2
struct M55 { Poly<2> nu, s1, s2; };
constexpr M55 k55{{-0.5970347579708830, 9.1187519178640084}, {-2.055335, -0.585373},
                  {-12.631409, 19.271346}};
// Modes without spin dependence: rational functions of nu.
constexpr Rational<3, 3> k21{{0.23882, -2.2982, 5.7022}, {1, -7.7463, 27.266}};
constexpr Rational<3, 4> k31{{3.5042, -55.171, 217}, {1, -15.749, 0, 605.17}};
// c3A32 = nu ratio - exp[-g (nu - nu0)^2]: a dip centred on q = 2.
struct M32 { Rational<3, 2> nu; double g, nu0; };
constexpr M32 k32{{{0.1877, -3.0017, 19.501}, {1, -1.8199}}, 703.67, 2.0 / 9.0};
constexpr Poly<2> k41{11.47, 10.936};
constexpr Rational<3, 3> k42{{0.27143, -2.2629, 4.6249}, {1, -7.6762, 15.117}};
constexpr Rational<4, 4> k43{{-0.02833, 2.8738, -31.503, 93.513}, {1, -10.051, 0, 156.14}};
}  // namespace c3A_fit

// ---------------------------------------------------------------------------
// Post-peak phase coefficient c3phi.
namespace c3phi_fit {
// c3phi22 = nu poly + s1(X12) S + s2(X12) S^2 + s3(X12) S^3 + s4(X12) S^4
struct M22 { Poly<2> nu, s1, s2, s3, s4; };
constexpr M22 k22{{3.8436, 0.71565}, {5.12794, -1.323643}, {9.9136, -3.555007},
                  {-4.1075, 7.011267}, {-31.5562, 32.737824}};
// c3phi55 = nu poly + s1(X12) S + s2(X12) S^2
struct M55 { Poly<3> nu; Poly<2> s1, s2; };
constexpr M55 k55{{4.2262379605181648, -59.6928356312470854, 373.3125969012880319},
                  {-2.687133, 4.873750}, {-14.629684, 19.696954}};
constexpr Poly<2> k33{3.0611, -6.1597};
constexpr Rational<3, 2> k44{{3.6662, -30.072, 76.371}, {1, -3.5522}};
constexpr Rational<3, 3> k21{{2.6269, -37.677, 181.61}, {1, -16.082, 89.836}};
// c3phi31: the fit is frozen below nu_min (q ~ 9), where it would turn over.
struct M31 { Rational<3, 2> nu; double nu_min; };
constexpr M31 k31{{{-6.1719, 29.617, 254.24}, {1, -1.5435}}, 0.08271};
constexpr Rational<3, 3> k32{{0.90944, -1.8924, 3.6848}, {1, -8.9739, 21.024}};
// c3phi41: linear above nu_break = 10/121 (q = 10), constant (its value there) below.
struct M41 { Poly<2> above; double below, nu_break; };
constexpr M41 k41{{-6.0286, 46.632}, -2.1747, 10.0 / 121.0};
constexpr Rational<3, 3> k42{{2.2065, -17.629, 65.372}, {1, -4.7744, 3.1876}};
constexpr Rational<3, 3> k43{{2.284, -23.817, 70.952}, {1, -10.909, 30.723}};
}  // namespace c3phi_fit

// ---------------------------------------------------------------------------
// Post-peak phase coefficient c4phi.
namespace c4phi_fit {
// c4phi22, c4phi55 = nu poly + s1(X12) S + s2(X12) S^2
struct M22 { Poly<2> nu, s1, s2; };
constexpr M22 k22{{1.4736, 2.2337}, {8.26539, 0.779683}, {14.2053, -0.069638}};
constexpr M22 k55{{1.3639723340485870, 14.9111373110275380}, {7.198729, -3.870998},
                  {-25.992190, 36.882645}};
constexpr Poly<2> k33{1.789, -5.6684};
constexpr Poly<2> k44{0.21595, 23.216};
constexpr Rational<3, 3> k21{{4.355, -53.763, 188.06}, {1, -18.427, 147.16}};
constexpr Poly<2> k31{3.6485, 5.4536};
constexpr Rational<3, 3> k32{{2.3038, -50.79, 334.41}, {1, -18.326, 99.54}};
constexpr Poly<2> k41{1.6629, 11.497};
// c4phi42: two fits that meet at nu_break = 2.5/12.25 (q = 2.5).
struct M42 { Rational<3, 2> above; Rational<2, 2> below; double nu_break; };
constexpr M42 k42{{{132.56, -1155.5, 2516.8}, {1, -3.8231}}, {{-0.58736, 16.401}, {1, -4.5202}},
                  2.5 / 12.25};
constexpr Rational<2, 5> k43{{2.4966, -6.2043}, {1, 0, 0, 0, -252.47}};
}  // namespace c4phi_fit

// ---------------------------------------------------------------------------
// QNM fits in the remnant spin a_f, units 1/M_f:
//   Y(a_f) = Y0 (1 + b1 a_f + b2 a_f^2 + b3 a_f^3)/(1 + c1 a_f + c2 a_f^2 + c3 a_f^3)
// Y0 is the Schwarzschild value. The (2,2) rows are those used for black-hole
// binaries (an older (2,2) fit, within 0.3 %, serves neutron-star binaries).
struct QnmRow {
  int l, m;
  double Y0, b1, b2, b3, c1, c2, c3;
};

constexpr QnmRow kOmega1[] = {
    {2, 1, 0.373672, -0.79546, -0.1908, 0.11460, -0.96337, -0.1495, 0.19522},
    {2, 2, 0.373672, -1.5367, 0.5503, 0, -1.8700, 0.9848, -0.10943},
    {3, 1, 0.599443, -0.70941, -0.16975, 0.08559, -0.82174, -0.16792, 0.14524},
    {3, 2, 0.599443, -0.251, -0.891, 0.2706, -0.475, -0.911, 0.4609},
    {3, 3, 0.599443, -1.84922, 0.9294, -0.07613, -2.18719, 1.4903, -0.3014},
    {4, 1, 0.809178, -0.68647, -0.1852590, 0.0934997, -0.77272, -0.1986852, 0.1485093},
    {4, 2, 0.809178, -0.6644, -0.3357, 0.1425, -0.8366, -0.2921, 0.2254},
    {4, 3, 0.809178, -1.8397, 0.9616, -0.11339, -2.0979, 1.3701, -0.2675},
    {4, 4, 0.809178, -1.83156, 0.9016, -0.06579, -2.17745, 1.4753, -0.2961},
    {5, 5, 1.012295, -1.5659, 0.5783, 0, -1.9149, 1.0668, -0.14663},
};

constexpr QnmRow kAlpha1[] = {
    {2, 1, 0.0889623, -1.31253, -0.21033, 0.52502, -1.30041, -0.1566, 0.46204},
    {2, 2, 0.08896, -1.90036, 0.86200, 0.0384893, -1.87933, 0.88062, 0},
    {3, 1, 0.0927030, -1.2345, -0.30447, 0.5446, -1.2263, -0.24223, 0.47738},
    {3, 2, 0.0927030, -1.58277, 0.2783, 0.30503, -1.56797, 0.3290, 0.24155},
    {3, 3, 0.0927030, -1.8310, 0.7568, 0.0745, -1.8098, 0.7926, 0.0196},
    {4, 1, 0.0941640, 1.1018882, -0.88643, -0.78266, 1.1065495, -0.80961, -0.68905},
    {4, 2, 0.0941640, -1.44152, 0.0542, 0.39020, -1.43312, 0.1167, 0.32253},
    {4, 3, 0.0941640, -1.7177, 0.5320, 0.1860, -1.7065, 0.5876, 0.120939},
    {4, 4, 0.0941640, -1.8662, 0.8248, 0.0417, -1.8514, 0.8736, -0.0198},
    {5, 5, 0.0948705, -1.8845, 0.8585, 0.0263, -1.8740, 0.9147, -0.0384},
};

constexpr QnmRow kAlpha21[] = {
    {2, 1, 0.184952, -1.1329, -0.3520, 0.4924, -1.10334, -0.3037, 0.4262},
    {2, 2, 0.184953, -1.89397, 0.88126, 0.0130256, -1.83901, 0.84162, 0},
    {3, 1, 0.188595, -1.035, -0.3816, 0.4486, -1.023, -0.3170, 0.3898},
    {3, 2, 0.188595, -1.5212, 0.1563, 0.3652, -1.4968, 0.1968, 0.3021},
    {3, 3, 0.188595, -1.8011, 0.7046, 0.0968, -1.7653, 0.7176, 0.0504},
    {4, 1, 0.190170, 1.0590157, -0.8650630, -0.75222, 1.0654880, -0.7830051, -0.65814},
    {4, 2, 0.190170, -1.38840, 0, 0.39333, -1.37584, 0.0600017, 0.32632},
    {4, 3, 0.190170, -1.6860, 0.4724, 0.2139, -1.6684, 0.5198, 0.1508},
    {4, 4, 0.190170, -1.8546, 0.8041, 0.0507, -1.8315, 0.8391, -0.0051},
    {5, 5, 0.190947, -1.8780, 0.8467, 0.0315, -1.8619, 0.8936, -0.0293},
};

template <std::size_t N>
double qnm(const QnmRow (&table)[N], double af, int l, int m) {
  for (const auto& r : table) {
    if (r.l != l || r.m != m) continue;
    const Poly<4> num{1, r.b1, r.b2, r.b3};
    const Poly<4> den{1, r.c1, r.c2, r.c3};
    return r.Y0 * poly(af, num) / poly(af, den);
  }
  return kNaN;
}

// ---------------------------------------------------------------------------
// Peak time shifts Delta t_lm = t_peak(|h_lm|) - t_peak(|h_22|), units of M.
// Each is DtTP, its test-particle value, times factors in nu and spin.
namespace delta_t_fit {
struct TestParticleRow {
  int l, m;
  double Dt;
};
constexpr TestParticleRow kTestParticle[] = {
    {2, 1, 11.75925}, {3, 1, 12.9338}, {3, 2, 9.16665}, {3, 3, 3.42593}, {4, 1, 13.1116},
    {4, 2, 11.66665}, {4, 3, 9.53705}, {4, 4, 5.27778}, {5, 5, 6.561811},
};

// Dt21 = (1 + b1(X12) aK + b2(X12) aK^2) (DtTP X12^2 + Dt_equal 4 nu) (1 + c nu X12):
// Dt_equal is the equal-mass shift, where X12 = 0 and 4 nu = 1.
struct M21 { Rational<2, 2> b1, b2; double Dt_equal, c; };
constexpr M21 k21{{{0.0472289, -1976.13}, {1, 3719.88}}, {{0.115583, -2545.41}, {1, 5277.62}},
                  6.6264, -2.0728};
// Dt32 = DtTP (nu ratio) (1 + P1(x) S + P2(x) S^2)/(1 + P3(x) S), with two sets of
// P_i = (p0 + p1 x + p2 x^2 + p3 x^3)/(1 + p4 x + p5 x^2): x = nu below nu_break,
// x = X12 from there on.
struct M32Set { Rational<4, 3> P1, P2, P3; };
struct M32 { Rational<3, 3> nu; double nu_break; M32Set below, above; };
constexpr M32 k32{{{1, -11.3497, 32.9144}, {1, -8.36579, 20.1017}},
                  0.2,
                  {{{-0.34161, -0.037634, 12.456704, 2.670868}, {1, -12.255859, 37.843505}},
                   {{-0.46107, -25.058475, 449.470722, -1413.508735}, {1, -11.852596, 41.348059}},
                   {{0.34744, -5.650710, -9.567484, 173.182999}, {1, -10.938605, 35.670656}}},
                  {{{0.15477, 2.497188, -7.532596, 4.645986}, {1, -3.652524, 3.398687}},
                   {{-0.755639, 7.054185, -12.260185, 5.724802}, {1, -3.242611, 2.714232}},
                   {{0.21816, 2.614565, -9.507583, 7.321586}, {1, -3.937568, 4.584970}}}};
// Dt33 = DtTP (nu poly) (1 + s1(nu) S + s2(nu) S^2)/(1 + s3(nu) S)
struct M33 { Poly<3> nu; Rational<2, 2> s1, s2, s3; };
constexpr M33 k33{{1, 0.183349, 4.22361},
                  {{-0.49791, -1.9478}, {1, 13.9828}},
                  {{-0.18754, 1.25084}, {1, -3.41811}},
                  {{-1.07291, -1043.15}, {1, 1033.85}}};
// Dt42 = DtTP (nu ratio) (1 + n(nu) S)/(1 + d(nu) S); n and d gain a nu
// dependence from nu_break = 6/25 (q ~ 1.5) on. The nu denominator nearly
// vanishes at equal mass, so Dt42 is large and negative there.
struct M42 { Rational<3, 3> nu; double nu_break; Rational<2, 2> n_below, d_below, n_above, d_above; };
constexpr M42 k42{{{1, -9.8446172795, 23.3229430582}, {1, -5.7604819848, 7.1217930024}},
                  6.0 / 25.0,
                  {{-1.3002045, 0}, {1, 0}},
                  {{-0.9494348, 0}, {1, 0}},
                  {{-1.3002045, 24.604717}, {1, -0.808279}},
                  {{-0.9494348, 62.471781}, {1, 48.340961}}};
// Dt43 = DtTP (nu ratio) (1 + r1(nu) S + r2(nu) S^2)/(1 + r3(nu) S)
struct M43 { Rational<3, 3> nu, r1, r2, r3; };
constexpr M43 k43{{{1, -11.2377, 38.3177}, {1, -7.29734, 21.4267}},
                  {{-1.371832, 3.215984, 42.133767}, {1, -9.440398, 35.160776}},
                  {{0.362375, 1.133942, -10.356311}, {1, -6.701429, 10.726960}},
                  {{-1.0808402, -6.036207, 67.730599}, {1, -3.082275, 11.547917}}};
// Dt44 = DtTP (nu ratio) (1 + b1(X12) S)/(1 + b2(X12) S)
struct M44 { Rational<3, 3> nu; Poly<3> b1, b2; };
constexpr M44 k44{{{1, -8.35574, 17.5288}, {1, -6.50259, 10.1575}},
                  {0.00159701, -2.28656, 1.66532},
                  {-1.14134, -0.589331, 0.708784}};
// Modes without spin dependence: DtTP (nu ratio).
constexpr Rational<3, 3> k31{{1, 0, -25.615}, {1, 0.88803, 16.292}};
constexpr Rational<3, 3> k41{{1, -9.6225, 38.451}, {1, -7.7998, 32.405}};
constexpr Rational<5, 3> k55{{1, -91.2039, 2556.5123, -11325.217, 27767.2164}, {1, -66.0362, 1762.4169}};

double test_particle(std::int64_t l, std::int64_t m) {
  for (const auto& row : kTestParticle)
    if (row.l == l && row.m == m) return row.Dt;
  return 0.0;
}
}  // namespace delta_t_fit

// Delta t_lm in units of M. Modes without a fit, (2,2) among them, peak with
// the (2,2) mode.
double delta_t_over_M(double nu, double X12, double S, double aK, std::int64_t l, std::int64_t m) {
  namespace f = delta_t_fit;
  const double DtTP = f::test_particle(l, m);
  switch (lm(l, m)) {
    case lm(2, 1): {
      const auto& c = f::k21;
      return (1 + c.b1(X12) * aK + c.b2(X12) * aK * aK) * (DtTP * X12 * X12 + c.Dt_equal * 4 * nu) *
             (1 + c.c * nu * X12);
    }
    case lm(3, 2): {
      const auto& c = f::k32;
      const bool below = nu < c.nu_break;
      const auto& P = below ? c.below : c.above;
      const double x = below ? nu : X12;
      return DtTP * c.nu(nu) * (1 + P.P1(x) * S + P.P2(x) * S * S) / (1 + P.P3(x) * S);
    }
    case lm(3, 3): {
      const auto& c = f::k33;
      return DtTP * poly(nu, c.nu) * (1 + c.s1(nu) * S + c.s2(nu) * S * S) / (1 + c.s3(nu) * S);
    }
    case lm(4, 2): {
      const auto& c = f::k42;
      const bool below = nu < c.nu_break;
      const auto& n = below ? c.n_below : c.n_above;
      const auto& d = below ? c.d_below : c.d_above;
      return DtTP * c.nu(nu) * (1 + n(nu) * S) / (1 + d(nu) * S);
    }
    case lm(4, 3): {
      const auto& c = f::k43;
      return DtTP * c.nu(nu) * (1 + c.r1(nu) * S + c.r2(nu) * S * S) / (1 + c.r3(nu) * S);
    }
    case lm(4, 4): {
      const auto& c = f::k44;
      return DtTP * c.nu(nu) * (1 + poly(X12, c.b1) * S) / (1 + poly(X12, c.b2) * S);
    }
    case lm(3, 1): return DtTP * f::k31(nu);
    case lm(4, 1): return DtTP * f::k41(nu);
    case lm(5, 5): return DtTP * f::k55(nu);
    default: return 0.0;
  }
}

double solar_mass_seconds = kNaN;

}  // namespace

void set_solar_mass_seconds(double seconds) { solar_mass_seconds = seconds; }

// ---------------------------------------------------------------------------

double JimenezFortezaRemnantSpin(double nu, double chi1, double chi2) {
  const auto& c = kRemnantSpin;
  const auto v = remnant_variables(nu, chi1, chi2);
  const double nu2 = nu * nu, nu3 = nu2 * nu;
  const double S = v.S, Dchi = v.Dchi;

  const double L0 = (c.l3 * c.a3 * nu3 + c.l2 * c.a2 * nu2 + c.l1 * nu) / (1 + c.l5 * c.a5 * nu);

  const double b1t = c.b1 * (c.f11 * nu + c.f12 * nu2 + c.f13 * nu3);
  const double b2t = c.b2 * (c.f21 * nu + c.f22 * nu2 + c.f23 * nu3);
  const double b3t = c.b3 * (c.f31 * nu + c.f32 * nu2 + c.f33 * nu3);
  const double b5t = c.b5 * (c.f50 + c.f51 * nu + c.f53 * nu3);
  const double Leq = (c.k1 * b1t * S + c.k2 * b2t * S * S + c.k3 * b3t * S * S * S) / (1 + c.k5 * b5t * S);

  const double A1 = c.d10 * v.delta * nu2 * (1 + c.d11 * nu);
  const double A2 = c.d20 * nu3;
  const double A3 = c.d30 * v.delta * nu3 * (1 + c.d31 * nu);
  const double Lun = A1 * Dchi + A2 * Dchi * Dchi + A3 * S * Dchi;

  return v.X1sq * chi1 + v.X2sq * chi2 + L0 + Leq + Lun;
}

double JimenezFortezaRemnantMass(double m1, double m2, double chi1, double chi2) {
  const auto& c = kRemnantMass;
  const double M = m1 + m2;
  const double nu = sym_mass_ratio(m1, m2);
  const auto v = remnant_variables(nu, chi1, chi2);
  const double nu2 = nu * nu, nu3 = nu2 * nu, nu4 = nu3 * nu;
  const double S = v.S, Dchi = v.Dchi;

  const double E0 = c.e1 * nu + c.a2 * nu2 + c.a3 * nu3 + c.a4 * nu4;

  const double b1t = c.b1 * (c.f10 + c.f11 * nu + c.f12 * nu2);
  const double b2t = c.b2 * (c.f20 + c.f21 * nu + c.f22 * nu2);
  const double b3t = c.b3 * (c.f30 + c.f31 * nu + c.f32 * nu2);
  const double b5t = c.b5 * (c.f50 + c.f51 * nu + c.f52 * nu2);
  const double R = (1 + c.k1 * b1t * S + c.k2 * b2t * S * S + c.k3 * b3t * S * S * S) / (1 + c.k5 * b5t * S);

  const double A1 = c.d10 * v.delta * nu2 * (1 + c.d11 * nu);
  const double A2 = c.d20 * nu3;
  const double A3 = c.d30 * v.delta * nu * (1 + c.d31 * nu);
  const double Eun = A1 * Dchi + A2 * Dchi * Dchi + A3 * S * Dchi;

  return M * (1 - (E0 * R + Eun));
}

double omega_peak(double nu, double X12, double Shat, double aK, int l, int m) {
  namespace f = omega_fit;
  const TestParticleRow* tp = test_particle(l, m);
  if (!tp) return kNaN;
  const double wTP = tp->omega, S = Shat;
  switch (lm(l, m)) {
    case lm(2, 2): {
      const auto& c = f::k22;
      return wTP * poly(nu, c.nu) * (1 + c.n1(X12) * S + c.n2 * S * S) / (1 + c.d1(X12) * S);
    }
    case lm(2, 1): {
      const auto& c = f::k21;
      return wTP * poly(nu, c.nu) * (1 + poly(nu, c.b1) * S + poly(nu, c.b2) * S * S);
    }
    case lm(3, 2): {
      const auto& c = f::k32;
      return wTP * c.nu(nu) * (1 + c.b1(X12) * aK + c.b2(X12) * aK * aK) / (1 + c.b3 * aK);
    }
    case lm(3, 3): {
      const auto& c = f::k33;
      return wTP * poly(nu, c.nu) * (1 + c.b1(nu) * S + c.b2 * S * S) / (1 + c.b3(nu) * S);
    }
    case lm(4, 2): {
      const auto& c = f::k42;
      const auto& b = c.b;
      return wTP * c.nu(nu) * (1 + b[0](nu) * S + b[1](nu) * S * S) /
             (1 + b[2](nu) * S + b[3](nu) * S * S);
    }
    case lm(4, 3): {
      const auto& c = f::k43;
      const auto& b = c.b;
      return wTP * c.nu(nu) * (1 + b[0](nu) * S + b[1](nu) * S * S) / (1 + b[2](nu) * S);
    }
    case lm(4, 4): {
      const auto& c = f::k44;
      const auto& a = c.a;
      return wTP * c.nu(nu) * (1 + a[0](nu) * S + a[1](nu) * S * S + a[2](nu) * S * S * S) /
             (1 + a[3](nu) * S);
    }
    case lm(5, 5): {
      const auto& c = f::k55;
      return wTP * c.nu(nu) * (1 + c.n1(nu) * S) / (1 + c.d1(nu) * S);
    }
    // The (3,1) multipole vanishes for equal masses.
    case lm(3, 1): return equal_mass(nu) ? 0.0 : wTP * f::k31(nu);
    // The spinning fits leave (4,1) out.
    case lm(4, 1): return 0.0;
  }
  return kNaN;
}

double amplitude_peak(double nu, double X12, double Shat, double a12, double Sbar, double aK,
                      double omega_peak, int l, int m) {
  namespace f = amplitude_fit;
  const TestParticleRow* tp = test_particle(l, m);
  if (!tp) return kNaN;
  // Odd-m multipoles of two identical bodies vanish by symmetry. Only the
  // (4,3) fit misses that on its own; the others pass through zero there.
  if (m % 2 != 0 && equal_mass(nu) && std::fabs(a12) < 1e-9) return 0.0;
  const double ATP = tp->A, S = Shat, w = omega_peak;
  switch (lm(l, m)) {
    case lm(2, 2): {
      const auto& c = f::k22;
      return ATP * poly(nu, c.nu) * (1 - w * S) * (1 + c.n1(X12) * S + c.n2 * S * S) /
             (1 + c.d1(X12) * S);
    }
    case lm(2, 1): {
      const auto& c = f::k21;
      // At equal mass exchanging the bodies flips Sbar; |h21| must not see it.
      const double Sb = equal_mass(nu) ? -std::fabs(Sbar) : Sbar;
      const double AS = (poly(nu, c.s1) * Sb + poly(nu, c.s2) * Sb * Sb) / (1 + poly(nu, c.s3) * Sb);
      return ATP * X12 * c.nu(nu) + AS;
    }
    case lm(3, 2): {
      const auto& c = f::k32;
      return ATP * (1 - 3 * nu) * c.nu(nu) * (1 + aK * std::cbrt(std::fabs(w) / 2)) *
             (1 + c.b1(nu) * aK) / (1 + c.b2(nu) * aK);
    }
    case lm(3, 3): {
      const auto& c = f::k33;
      // At equal mass exchanging the bodies flips a12; |h33| must not see it.
      const double x = equal_mass(nu) ? std::fabs(a12) : a12;
      return ATP * X12 * c.nu(nu) + c.b1(nu) * x / (1 + c.b2(nu) * x);
    }
    case lm(4, 2): {
      const auto& c = f::k42;
      const auto& b = c.b;
      // (w/2)^(1/3) as fitted, real only for w >= 0 (NaN otherwise).
      return ATP * (1 - 3 * nu) * poly(nu, c.nu) * (1 + b[0](nu) * S + b[1](nu) * S * S) /
             (1 + b[2](nu) * S + b[3](nu) * S * S) * (1 + aK * std::pow(w / 2, 1.0 / 3.0));
    }
    case lm(4, 3): {
      const auto& c = f::k43;
      if (equal_mass(nu)) return c.equal_mass(a12);
      const double AS = (c.k1(nu) * aK + c.k2(nu) * aK * aK) / (1 + c.k3(nu) * aK);
      return ATP * X12 * (1 - 2 * nu) * c.nu(nu) + AS;
    }
    case lm(4, 4): {
      const auto& c = f::k44;
      const auto& a = c.a;
      return ATP * (1 - 3 * nu) * c.nu(nu) * (1 + a[0](nu) * S + a[1](nu) * S * S) /
             (1 + a[2](nu) * S) * (1 - w * S / 2);
    }
    case lm(5, 5): {
      const auto& c = f::k55;
      return ATP * mass_difference(nu) * (1 - 2 * nu) * poly(nu, c.nu) +
             c.n(nu) * a12 / (1 + c.d(nu) * a12);
    }
    case lm(3, 1): return equal_mass(nu) ? 0.0 : ATP * X12 * poly(nu, f::k31);
    case lm(4, 1): return 0.0;
  }
  return kNaN;
}

double dOmega(double omega1, double Mf_over_M, double omega_peak) {
  // omega1 is per unit M_f, omega_peak per unit M: bring both to 1/M_f.
  return omega1 - Mf_over_M * omega_peak;
}

double c3_A(double nu, double X12, double Shat, double a12, int l, int m) {
  namespace f = c3A_fit;
  const double S = Shat;
  switch (lm(l, m)) {
    case lm(2, 2): {
      const auto& c = f::k22;
      const Poly<4> in_S{poly(nu, c.nu), poly(X12, c.s1), poly(X12, c.s2), poly(X12, c.s3)};
      return poly(S, in_S);
    }
    case lm(3, 3): {
      const auto& c = f::k33;
      return poly(nu, c.nu) + poly(X12, c.s1) * a12;
    }
    case lm(4, 4): {
      const auto& c = f::k44;
      return poly(nu, c.nu) + nu * (c.s1 * S + c.s2 * S * S);
    }
    case lm(5, 5): {
      const auto& c = f::k55;
      return poly(nu, c.nu) + poly(X12, c.s1) * a12 + poly(X12, c.s2) * a12 * a12;
    }
    case lm(2, 1): return f::k21(nu);
    case lm(3, 1): return f::k31(nu);
    case lm(3, 2): {
      const auto& c = f::k32;
      const double d = nu - c.nu0;
      return c.nu(nu) - std::exp(-c.g * d * d);
    }
    case lm(4, 1): return poly(nu, f::k41);
    case lm(4, 2): return f::k42(nu);
    case lm(4, 3): return f::k43(nu);
  }
  return kNaN;
}

double c3_phi(double nu, double X12, double Shat, int l, int m) {
  namespace f = c3phi_fit;
  const double S = Shat;
  switch (lm(l, m)) {
    case lm(2, 2): {
      const auto& c = f::k22;
      const Poly<5> in_S{poly(nu, c.nu), poly(X12, c.s1), poly(X12, c.s2), poly(X12, c.s3),
                         poly(X12, c.s4)};
      return poly(S, in_S);
    }
    case lm(5, 5): {
      const auto& c = f::k55;
      return poly(nu, c.nu) + poly(X12, c.s1) * S + poly(X12, c.s2) * S * S;
    }
    case lm(3, 3): return poly(nu, f::k33);
    case lm(4, 4): return f::k44(nu);
    case lm(2, 1): return f::k21(nu);
    case lm(3, 1): return f::k31.nu(std::max(nu, f::k31.nu_min));
    case lm(3, 2): return f::k32(nu);
    case lm(4, 1): return nu >= f::k41.nu_break ? poly(nu, f::k41.above) : f::k41.below;
    case lm(4, 2): return f::k42(nu);
    case lm(4, 3): return f::k43(nu);
  }
  return kNaN;
}

double c4_phi(double nu, double X12, double Shat, int l, int m) {
  namespace f = c4phi_fit;
  const double S = Shat;
  switch (lm(l, m)) {
    case lm(2, 2): {
      const auto& c = f::k22;
      return poly(nu, c.nu) + poly(X12, c.s1) * S + poly(X12, c.s2) * S * S;
    }
    case lm(5, 5): {
      const auto& c = f::k55;
      return poly(nu, c.nu) + poly(X12, c.s1) * S + poly(X12, c.s2) * S * S;
    }
    case lm(3, 3): return poly(nu, f::k33);
    case lm(4, 4): return poly(nu, f::k44);
    case lm(2, 1): return f::k21(nu);
    case lm(3, 1): return poly(nu, f::k31);
    case lm(3, 2): return f::k32(nu);
    case lm(4, 1): return poly(nu, f::k41);
    case lm(4, 2): return nu >= f::k42.nu_break ? f::k42.above(nu) : f::k42.below(nu);
    case lm(4, 3): return f::k43(nu);
  }
  return kNaN;
}

double omega1(double af, int l, int m) { return qnm(kOmega1, af, l, m); }
double alpha21(double af, int l, int m) { return qnm(kAlpha21, af, l, m); }
double alpha1(double af, int l, int m) { return qnm(kAlpha1, af, l, m); }

// Spin variables with tilde a_i = X_i chi_i, X_i = m_i/M.
double a_K(double m1, double m2, double chi1, double chi2) {
  const double M = m1 + m2;
  return (m1 * chi1 + m2 * chi2) / M;
}

double a_12(double m1, double m2, double chi1, double chi2) {
  const double M = m1 + m2;
  return (m1 * chi1 - m2 * chi2) / M;
}

// Sbar = (a12 + X12 aK)/2 = X1^2 chi1 - X2^2 chi2 = (S1 - S2)/M^2
double S_bar(double m1, double m2, double chi1, double chi2) {
  const double M = m1 + m2;
  return (m1 * m1 * chi1 - m2 * m2 * chi2) / (M * M);
}

// Shat = (aK + X12 a12)/2 = X1^2 chi1 + X2^2 chi2 = (S1 + S2)/M^2
double S_hat(double m1, double m2, double chi1, double chi2) {
  const double M = m1 + m2;
  return (m1 * m1 * chi1 + m2 * m2 * chi2) / (M * M);
}

double X_12(double m1, double m2) { return (m1 - m2) / (m1 + m2); }

double sym_mass_ratio(double m1, double m2) {
  const double M = m1 + m2;
  return m1 * m2 / (M * M);
}

double DeltaT(double m1, double m2, double chi1, double chi2, unsigned int l, int m) {
  const double nu = sym_mass_ratio(m1, m2);
  const double X12 = X_12(m1, m2);
  const double S = S_hat(m1, m2, chi1, chi2);
  const double aK = a_K(m1, m2, chi1, chi2);
  const double dt = delta_t_over_M(nu, X12, S, aK, l, m);
  return dt * (m1 + m2) * solar_mass_seconds;
}

}  // namespace tavlin::eob
