// Exported functions of PelmoraAmp.
#include "pelmora_amp.h"
