/*
 * Checks that QDU_THROW with an error code throws a PELMORA_ERRNUM.
 */
#include <gtest/gtest.h>

#include "qdu_trace.h"

TEST(ThrowTraced, ThrowsTheCode) {
    EXPECT_THROW(QDU_THROW(PELMORA_ERR_INTERNAL), PELMORA_ERRNUM);
}
