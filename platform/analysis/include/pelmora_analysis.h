/* PelmoraAnalysis: membrane values from a voltage-clamp step response, C interface.
 *
 * The step functions take the sampled current of one sweep, in amperes:
 * samples[0 .. step_index) are the baseline before the command step and
 * samples[step_index .. n) the response to a step of step_amplitude volts;
 * sample_period is in seconds. The step response is taken as that of the
 * usual whole-cell circuit: an access (series) resistance Rs into a membrane
 * Rm || Cm, with any seal leak lumped into Rm.
 *
 *   Baseline     Ib  = mean of the samples before the step.
 *   Steady state Iss = mean of the last quarter of the step's samples, less Ib.
 *   Decay fit    I(k) = C + B r^k, least squares over the step's samples after
 *                the peak of the transient (the fast pipette transient at the
 *                edge is left out), with tau = -T / ln r and dI = C - Ib. The
 *                fit is a variable projection: C and B are solved linearly for
 *                each r, r is searched on a logarithmic grid of tau from T/20
 *                to twice the fitted span and refined by golden section.
 *   Charge       Q2 = T (sum of I(k) - C before the fit's first sample k0
 *                + B / (1 - r)): the charge of the transient above its
 *                asymptote, measured up to k0 (a filter delays the edge but
 *                keeps its area) and from the fit after it. An uncompensated
 *                pipette transient counts in it, as on a rig.
 *
 *   Rtotal = V / Iss                                  (Rs + Rm at steady state)
 *   tau    = the fitted time constant                 (Cm (Rs || Rm))
 *   Cm     = Q^2 / (V Q2), Q = Q2 + dI tau            (exact for the circuit
 *            above: Q2 = V Cm k^2 and Q = V Cm k with k = Rm / (Rs + Rm))
 *   Rs     = the smaller root of Rs^2 - Rt Rs + Rt tau / Cm = 0, that is
 *            the resistance that with Rm = Rt - Rs gives tau = Cm (Rs || Rm)
 *   Rseal  = Rt - Rs: the resistance to ground beyond the access path (the
 *            seal in a sealed patch, the membrane in parallel with the seal in
 *            whole-cell)
 *   rms    = the standard deviation of the samples about the means of
 *            consecutive blocks of `window` samples, pooled over the blocks
 *            (drift slower than the window is left out)
 *
 * Results for bad input are defined, never a fault: a null pointer, too few
 * samples (fewer than one baseline and two step samples), a step_index out of
 * range, a zero or non-finite step_amplitude, a sample_period that is not
 * finite and positive, or a non-finite sample in the range used give NaN. A
 * step response without a resolvable decaying transient (none of the step's
 * sign above three times the fit's residual noise at its start, or one slower
 * than the search range) gives tau = 0 and Cm = 0; no steady-state current
 * gives Rtotal = +infinity. */
#ifndef PELMORA_ANALYSIS_H
#define PELMORA_ANALYSIS_H

#ifdef __cplusplus
#define PELMORA_ANALYSIS_EXTERN_C extern "C"
#else
#define PELMORA_ANALYSIS_EXTERN_C extern
#endif

#if defined(PELMORA_BUILDING_ANALYSIS)
#define PELMORA_ANALYSIS_API PELMORA_ANALYSIS_EXTERN_C __attribute__((visibility("default")))
#else
#define PELMORA_ANALYSIS_API PELMORA_ANALYSIS_EXTERN_C
#endif

/* Total resistance, ohms. */
PELMORA_ANALYSIS_API double pelmora_analysis_Rtotal_f(const float *samples, int n, int step_index,
                                                      double step_amplitude, double sample_period);
/* Membrane capacitance, farads. */
PELMORA_ANALYSIS_API double pelmora_analysis_Cmembrane_f(const float *samples, int n, int step_index,
                                                         double step_amplitude, double sample_period);
/* Decay time constant of the capacitive transient, seconds. */
PELMORA_ANALYSIS_API double pelmora_analysis_tau_f(const float *samples, int n, int step_index,
                                                   double step_amplitude, double sample_period);
/* Series and seal resistance, ohms, from the total resistance (ohms), the
 * membrane capacitance (farads) and the time constant (seconds). tau = 0 (no
 * transient) gives Rs = 0 and Rseal = Rt. Returns 1, or 0 with NaN in both
 * results when the inputs admit no solution (rtotal not finite and positive,
 * cm not finite and positive while tau > 0, tau negative or not finite, or
 * tau / cm above rtotal / 4). Either pointer may be null. */
PELMORA_ANALYSIS_API int pelmora_analysis_Rseries_Rseal(double rtotal, double cm, double tau, double *rseries,
                                                        double *rseal);
/* RMS noise of samples[0 .. n), amperes. A window below 2 or above n makes one
 * block of all n samples; a last block shorter than 2 samples is left out.
 * NaN for a null pointer, n < 2 or a non-finite sample. */
PELMORA_ANALYSIS_API double pelmora_analysis_rms_noise_f(const float *samples, int n, int window);

#endif
