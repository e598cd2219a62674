// Fitted ringdown mode amplitudes of three NR-calibrated models, as plain C++
// (no interpreter types): each function evaluates every mode its model fits.
//
// Conventions shared by the three:
//  - amplitudes are of the modes with m > 0 only; the m < 0 partner is the
//    caller's business. MMRDNS and MMRDNP give r h / M with M the initial
//    total mass; KHS leaves the mass of the scale to the caller (LAL uses the
//    remnant mass);
//  - eta is the symmetric mass ratio, delta(eta) = sqrt(1 - 4 eta) the
//    mass-difference factor of the odd-m modes; nothing here checks ranges,
//    so eta > 1/4 yields NaN wherever delta enters.
#pragma once

#include <array>
#include <complex>
#include <cstddef>

namespace tavlin::nramp {

using complex = std::complex<double>;

// One quasi-normal mode (l, m, n) and its complex amplitude.
struct ModeAmplitude {
  int l, m, n;
  complex value;
};

// One quasi-normal mode (lq, mq, n) inside the spherical multipole (l, m).
struct MixedAmplitude {
  int l, m;
  int lq, mq, n;
  complex value;
};

// One spherical multipole (l, m) and its real amplitude.
struct MultipoleAmplitude {
  int l, m;
  double value;
};

constexpr std::size_t kMMRDNSModes = 9;
constexpr std::size_t kMMRDNPPairs = 10;
constexpr std::size_t kKHSMultipoles = 5;

// London, Shoemaker & Healy 2014: the raw fits F_lmn(eta), no conjugation.
std::array<ModeAmplitude, kMMRDNSModes> mmrdns(double eta);

// London's January 2017 calibration 090117v2 of the non-precessing model,
// a function of (eta, chi_s) only.
std::array<MixedAmplitude, kMMRDNPPairs> mmrdnp(double eta, double chi_s);

// Kamaretsos, Hannam & Sathyaprakash 2012: real amplitudes of (2,2), (2,1),
// (3,3), (4,4) and (3,2); (2,1) goes negative once chi_eff > delta.
std::array<MultipoleAmplitude, kKHSMultipoles> khs(double eta, double chi_eff);

}  // namespace tavlin::nramp
