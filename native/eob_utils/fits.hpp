// Numerical fits of the effective-one-body post-merger (ringdown) model.
//
// Each function is published in the `__pyx_capi__` table of Tavlin.eob_utils
// under the name given beside it, with the C parameter list of that entry;
// other compiled modules call them through those pointers. None of them
// touches the interpreter, reports an error or throws: outside the ranges the
// fits were made for they return whatever the formula gives.
//
// The C++ names drop the leading underscore of the published names, since an
// underscore followed by a capital letter is reserved in C++.
//
// Conventions shared by all of them:
//  - m1 >= m2 (the caller orders the bodies); chi1 belongs to the heavier body.
//  - nu = m1 m2 / M^2, X12 = (m1 - m2)/M, M = m1 + m2 in solar masses.
//  - Peak frequencies are in units of 1/M, QNM frequencies and rates in units
//    of 1/M_f, peak amplitudes are |R h_lm / M| / nu.
//  - Modes: (2,1) (2,2) (3,1) (3,2) (3,3) (4,1) (4,2) (4,3) (4,4) (5,5), m > 0.
//    Any other (l, m) gives NaN, except for DeltaT (0: such a mode is attached
//    at the (2,2) peak).
#pragma once

namespace tavlin::eob {

// _JimenezFortezaRemnantSpin: dimensionless spin of the remnant.
double JimenezFortezaRemnantSpin(double nu, double chi1, double chi2);
// _JimenezFortezaRemnantMass: remnant mass in the units of m1, m2.
double JimenezFortezaRemnantMass(double m1, double m2, double chi1, double chi2);

// _omega_peak: frequency of the (l, m) multipole at the peak of its amplitude.
double omega_peak(double nu, double X12, double Shat, double aK, int l, int m);
// _amplitude_peak: peak amplitude of the (l, m) multipole over nu; omega_peak
// is the value of omega_peak() for the same multipole.
double amplitude_peak(double nu, double X12, double Shat, double a12, double Sbar, double aK,
                      double omega_peak, int l, int m);
// _dOmega: omega1 - (M_f/M) omega_peak, the frequency gap the phase closes.
double dOmega(double omega1, double Mf_over_M, double omega_peak);

// _c4_phi, _c3_phi, _c3_A: the fitted coefficients of the post-peak template.
double c4_phi(double nu, double X12, double Shat, int l, int m);
double c3_phi(double nu, double X12, double Shat, int l, int m);
double c3_A(double nu, double X12, double Shat, double a12, int l, int m);

// _omega1, _alpha21, _alpha1: fundamental QNM frequency, overtone minus
// fundamental damping rate, fundamental damping rate, all in units of 1/M_f.
double omega1(double af, int l, int m);
double alpha21(double af, int l, int m);
double alpha1(double af, int l, int m);

// _a_K, _a_12, _S_bar, _S_hat, _X_12, _sym_mass_ratio: binary variables.
double a_K(double m1, double m2, double chi1, double chi2);
double a_12(double m1, double m2, double chi1, double chi2);
double S_bar(double m1, double m2, double chi1, double chi2);
double S_hat(double m1, double m2, double chi1, double chi2);
double X_12(double m1, double m2);
double sym_mass_ratio(double m1, double m2);

// _DeltaT: delay of the (l, m) amplitude peak after the (2,2) peak, in seconds.
double DeltaT(double m1, double m2, double chi1, double chi2, unsigned int l, int m);

// G Msun / c^3 in seconds, as lal.MTSUN_SI gives it; the module's exec step
// sets it before any pointer to DeltaT is handed out (NaN until then).
void set_solar_mass_seconds(double seconds);

}  // namespace tavlin::eob
