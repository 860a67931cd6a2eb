/*
 * Adds up results of the header's functions, called from C with plain pointers.
 */
#include "pelmora_analysis.h"

double pelmora_analysis_c99_check(const float *s) {
    double rs = 0, rl = 0;
    pelmora_analysis_Rseries_Rseal(1e8, 1e-11, 1e-4, &rs, &rl);
    return pelmora_analysis_Rtotal_f(s, 10, 2, 0.01, 1e-5) + pelmora_analysis_rms_noise_f(s, 10, 8) + rs + rl;
}
