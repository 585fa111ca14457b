/*
 * Supplies the default output table, whose remote entry returns false, so callers must not reach
 * the null entries.
 */
#include "job/output_ops.h"

namespace {

bool local_remote(void) { return false; }

const output_ops local_output = {
    .remote = local_remote,
    .send_job_options = nullptr,
    .send_ts = nullptr,
    .send_gs = nullptr,
    .send_du = nullptr,
    .send_iolog = nullptr,
    .get_verify_state = nullptr,
};

}  // namespace

const output_ops* kiv_output = &local_output;
