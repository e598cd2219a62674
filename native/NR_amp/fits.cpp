// Coefficient tables of the amplitude fits, laid out as printed in their
// sources so that each row can be checked against them digit for digit.
//
// Complex coefficients are kept as modulus a and phase phi (radians),
// c = a exp(i phi), because that is how every source prints them; converting
// to real and imaginary parts here would lose the one-to-one check.

#include "fits.hpp"

#include <cmath>

namespace tavlin::nramp {

namespace {

struct Polar {
  double a, phi;
};

// A coefficient printed as a plain real number has phase 0 and must stay
// exactly real (a * sin(0) would give it a signed zero imaginary part).
complex to_complex(const Polar& c) {
  if (c.phi == 0.0) return {c.a, 0.0};
  return {c.a * std::cos(c.phi), c.a * std::sin(c.phi)};
}

double power(double x, int k) {
  double p = 1.0;
  for (int i = 0; i < k; ++i) p *= x;
  return p;
}

double delta_of(double eta) { return std::sqrt(1.0 - 4.0 * eta); }

// ---------------------------------------------------------------------------
// MMRDNS: London, Shoemaker & Healy 2014, arXiv:1404.3197.
//
//   F_lmn(eta) = D_lmn(eta) * sum_{k=1..K} a_k exp(i phi_k) eta^k,
//   D_lmn = 1, or delta = sqrt(1 - 4 eta) for the modes marked `delta`.
//
// The sum starts at k = 1: every amplitude vanishes like eta. Digits as in
// LALSimulation's LALSimRingdownMMRDNS.c (XLALMMRDNSAmplitudeOverOmegaSquared)
// and London's kerr package (kerr/formula/mmrdns_amplitudes.py, A_strain),
// which agree; both differ from the table of arXiv:1404.3197v3, whose phases
// the code revised. These are the raw strain fits: LAL's m > 0 amplitude is
// their complex conjugate.
// ---------------------------------------------------------------------------

struct MMRDNSRow {
  int l, m, n;
  bool delta;
  int terms;
  Polar c[5];  // c[k - 1] multiplies eta^k
};

constexpr MMRDNSRow kMMRDNS[kMMRDNSModes] = {
    //  l  m  n  delta  K   k = 1                      k = 2                      k = 3                       k = 4                        k = 5
    {2, 2, 0, false, 3, {{0.95846504, 2.99318408}, {0.47588079, 0.82658128}, {1.23853419, 2.30528861}}},
    {2, 2, 1, false, 4, {{0.12750415, 0.05809736}, {1.18823931, 1.51798243}, {8.27086561, 4.42014780}, {26.23294960, 1.16782950}}},
    {2, 1, 0, true,  3, {{0.47952344, 5.96556090}, {1.17357614, 3.97472217}, {1.23033028, 2.17322465}}},
    {3, 3, 0, true,  4, {{0.42472339, 4.54734400}, {1.47423728, 2.70187807}, {4.31385024, 5.12815819}, {15.72642073, 2.25473854}}},
    {3, 3, 1, true,  4, {{0.14797161, 2.03957081}, {1.48738894, 5.89538621}, {10.16366839, 3.28354928}, {29.47859659, 0.81061521}}},
    {3, 2, 0, false, 4, {{0.19573228, 0.54325509}, {1.58299638, 4.24509590}, {5.03380859, 1.71003281}, {3.73662711, 5.14735754}}},
    {4, 4, 0, false, 5, {{0.25309908, 5.16320109}, {2.40404787, 2.46899414}, {14.72733952, 5.56235208}, {67.36237809, 2.19824119}, {126.58579931, 5.41735031}}},
    {4, 3, 0, true,  4, {{0.09383417, 2.30765661}, {0.82734483, 6.10053234}, {3.33846327, 3.87329126}, {4.66386840, 1.75165690}}},
    {5, 5, 0, true,  5, {{0.15477314, 1.06752431}, {1.50914172, 4.54983062}, {8.93331690, 1.28981042}, {42.34309620, 4.10035598}, {89.19466498, 1.02508947}}},
};

// ---------------------------------------------------------------------------
// MMRDNP, January 2017 calibration 090117v2 (L. London), depending on
// (eta, chi_s) only; chi_s = (m1 chi1 + m2 chi2) / M.
//
//   A_{lm; lq mq n}(eta, chi_s) = P(eta) * sum_k a_k exp(i phi_k) eta^i_k chi_s^j_k,
//   P = eta for even m, eta * sqrt(1 - 4 eta) for odd m.
//
// Read from kerr/formula/mmrdnp_090117v2.py (dictionary A_strain_np) of the
// public copy of London's kerr package, khunsang/kerr_public @ bf6825e, the
// version its `mmrdnp` class used. It is a pre-release of the model of
// London 2018 (arXiv:1801.08208), whose published fits, which also depend on
// chi_a, were not available. The sparse monomials are the fit's own choice.
// The two coefficients of (2,2; 2,2,0) are printed as plain real numbers
// (phase 0 here), so that amplitude is exactly real.
// ---------------------------------------------------------------------------

struct Monomial {
  int i, j;  // eta^i chi_s^j
  Polar c;
};

// clang-format off
constexpr Monomial k22_220[] = {
    {0, 0, {-4.007147321891, 0.0}},
    {0, 1, {-0.653712262068, 0.0}},
};
constexpr Monomial k22_221[] = {
    {0, 0, {13.758802675612, 1.599124849723}},
    {0, 1, {15.443273293532, 5.839186477618}},
    {1, 0, {70.350660046372, 5.658260736478}},
    {0, 2, {15.033327271590, 5.278124798790}},
};
constexpr Monomial k21_210[] = {
    {0, 0, {2.862198834141, 2.618635646713}},
    {0, 1, {2.838290972761, 5.940053102491}},
    {1, 0, {10.680973607714, 5.528710325576}},
    {0, 2, {0.780941507095, 5.434250582340}},
    {1, 1, {6.684120265666, 2.214191988756}},
    {2, 0, {21.730450609901, 2.372376419267}},
};
constexpr Monomial k33_330[] = {
    {0, 0, {2.024163079712, 2.423130123677}},
    {0, 1, {1.038678400116, 3.611902889308}},
    {0, 2, {1.895700363352, 5.166572359171}},
    {2, 0, {18.003822377401, 3.926913577090}},
    {1, 2, {8.519668476151, 2.289097520045}},
};
constexpr Monomial k33_331[] = {
    {0, 0, {7.496629131332, 5.898414237483}},
    {0, 2, {17.638821914264, 2.605076047251}},
    {1, 1, {67.728756659670, 5.706671814882}},
    {2, 0, {70.553270511721, 5.990556639444}},
    {1, 2, {144.760755775053, 5.680983954823}},
};
constexpr Monomial k32_220[] = {
    {0, 0, {0.137269940316, 5.968794833397}},
    {0, 1, {0.576295090487, 3.306341922537}},
    {1, 0, {2.261011013061, 3.053197342279}},
    {1, 1, {1.463618239642, 0.407874738063}},
    {2, 0, {2.581515995490, 0.047562431676}},
    {1, 2, {0.547278364799, 2.690535078740}},
};
constexpr Monomial k32_320[] = {
    {0, 0, {0.915841082065, 1.835923137096}},
    {0, 1, {0.376199849442, 5.478250474588}},
    {1, 0, {4.880333468267, 4.809213539430}},
    {0, 2, {0.509841005092, 4.808701777731}},
    {1, 2, {2.016810190398, 1.638514083956}},
    {2, 1, {8.574888450404, 2.314050950608}},
    {3, 0, {18.064951962800, 0.857455535506}},
};
constexpr Monomial k44_440[] = {
    {0, 0, {1.065464042077, 1.598731376790}},
    {0, 1, {0.404318894111, 3.177610611946}},
    {1, 0, {6.831216499617, 4.113701158779}},
    {2, 0, {18.913475093646, 0.273777694066}},
    {3, 1, {30.068161655674, 0.113492172657}},
};
constexpr Monomial k43_330[] = {  // no constant term
    {0, 1, {0.250911069163, 2.956543445134}},
    {1, 0, {0.478726803847, 2.183186321412}},
    {0, 2, {0.156305029295, 3.286772138814}},
    {2, 0, {2.058526728502, 3.314243656950}},
};
constexpr Monomial k43_430[] = {
    {0, 0, {0.505279655018, 1.019928439840}},
    {0, 1, {0.226754739775, 4.805649479121}},
    {1, 0, {4.188950141804, 3.814283677132}},
    {1, 1, {1.411157115046, 1.848099965627}},
    {2, 0, {10.248554528877, 0.068227157008}},
};
// clang-format on

struct MMRDNPPair {
  int l, m;     // spherical multipole
  int lq, mq, n;  // quasi-normal mode
  const Monomial* terms;
  std::size_t count;
};

template <std::size_t N>
constexpr MMRDNPPair pair(int l, int m, int lq, int mq, int n, const Monomial (&terms)[N]) {
  return {l, m, lq, mq, n, terms, N};
}

constexpr MMRDNPPair kMMRDNP[kMMRDNPPairs] = {
    pair(2, 2, 2, 2, 0, k22_220), pair(2, 2, 2, 2, 1, k22_221), pair(2, 1, 2, 1, 0, k21_210),
    pair(3, 3, 3, 3, 0, k33_330), pair(3, 3, 3, 3, 1, k33_331), pair(3, 2, 2, 2, 0, k32_220),
    pair(3, 2, 3, 2, 0, k32_320), pair(4, 4, 4, 4, 0, k44_440), pair(4, 3, 3, 3, 0, k43_330),
    pair(4, 3, 4, 3, 0, k43_430),
};

// ---------------------------------------------------------------------------
// KHS_2012: Kamaretsos, Hannam & Sathyaprakash 2012, PRL 109, 141102
// (arXiv:1207.0399), on the non-spinning fits of Kamaretsos, Hannam, Husa &
// Sathyaprakash 2012 (arXiv:1107.0854). Digits and grouping as in
// LALSimulation's LALSimBlackHoleRingdownTiger.c (XLALSimRingdownQNMAmplitudes)
// since its December 2016 correction of A44 (see the class's docstring):
//
//   A22 = 0.8639 eta
//   A21 = 0.43 (sqrt(1 - 4 eta) - chi_eff) A22
//   A33 = 0.44 (1 - 4 eta)^0.45 A22
//   A44 = (5.41 (eta - 0.22)^2 + 0.04) A22
//   A32 = (3.69 (eta - 0.2)^2 + 0.053) A22
//
// The same real value serves +m and -m.
// ---------------------------------------------------------------------------

}  // namespace

namespace {

// The coefficients in Cartesian form, converted on first use: the cosines
// and sines of the constant phases are the same at every evaluation.
const std::array<std::array<complex, 5>, kMMRDNSModes>& mmrdns_coefficients() {
  static const auto table = [] {
    std::array<std::array<complex, 5>, kMMRDNSModes> t{};
    for (std::size_t r = 0; r < kMMRDNSModes; ++r)
      for (int k = 0; k < kMMRDNS[r].terms; ++k) t[r][k] = to_complex(kMMRDNS[r].c[k]);
    return t;
  }();
  return table;
}

constexpr std::size_t max_monomials() {
  std::size_t most = 0;
  for (const MMRDNPPair& p : kMMRDNP) most = p.count > most ? p.count : most;
  return most;
}

const std::array<std::array<complex, max_monomials()>, kMMRDNPPairs>& mmrdnp_coefficients() {
  static const auto table = [] {
    std::array<std::array<complex, max_monomials()>, kMMRDNPPairs> t{};
    for (std::size_t p = 0; p < kMMRDNPPairs; ++p)
      for (std::size_t k = 0; k < kMMRDNP[p].count; ++k) t[p][k] = to_complex(kMMRDNP[p].terms[k].c);
    return t;
  }();
  return table;
}

}  // namespace

std::array<ModeAmplitude, kMMRDNSModes> mmrdns(double eta) {
  const double delta = delta_of(eta);
  const auto& coefficients = mmrdns_coefficients();
  std::array<ModeAmplitude, kMMRDNSModes> out{};
  for (std::size_t r = 0; r < kMMRDNSModes; ++r) {
    const MMRDNSRow& row = kMMRDNS[r];
    complex sum = 0.0;
    for (int k = 1; k <= row.terms; ++k) sum += coefficients[r][k - 1] * power(eta, k);
    out[r] = {row.l, row.m, row.n, row.delta ? delta * sum : sum};
  }
  return out;
}

std::array<MixedAmplitude, kMMRDNPPairs> mmrdnp(double eta, double chi_s) {
  const double delta = delta_of(eta);
  const auto& coefficients = mmrdnp_coefficients();
  std::array<MixedAmplitude, kMMRDNPPairs> out{};
  for (std::size_t p = 0; p < kMMRDNPPairs; ++p) {
    const MMRDNPPair& pr = kMMRDNP[p];
    complex sum = 0.0;
    for (std::size_t k = 0; k < pr.count; ++k) {
      const Monomial& t = pr.terms[k];
      sum += coefficients[p][k] * (power(eta, t.i) * power(chi_s, t.j));
    }
    const double prefactor = pr.m % 2 ? eta * delta : eta;
    out[p] = {pr.l, pr.m, pr.lq, pr.mq, pr.n, prefactor * sum};
  }
  return out;
}

std::array<MultipoleAmplitude, kKHSMultipoles> khs(double eta, double chi_eff) {
  const double one_minus_4eta = 1.0 - 4.0 * eta;
  const double a22 = 0.8639 * eta;
  const double a21 = 0.43 * (std::sqrt(one_minus_4eta) - chi_eff) * a22;
  const double a33 = 0.44 * std::pow(one_minus_4eta, 0.45) * a22;
  const double a44 = (5.41 * power(eta - 0.22, 2) + 0.04) * a22;
  const double a32 = (3.69 * power(eta - 0.2, 2) + 0.053) * a22;
  return {{{2, 2, a22}, {2, 1, a21}, {3, 3, a33}, {4, 4, a44}, {3, 2, a32}}};
}

}  // namespace tavlin::nramp
