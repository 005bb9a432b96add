// Which outputs hand their state on from one container to the next.
#include "outputs/output_carry.h"

#include "outputs/output_types.h"

bool output_carries_on(int type) { return type == output_ts || type == output_hls_ts; }
