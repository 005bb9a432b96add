// The recorder's run-time state.
#include "outputs/record/record_status.h"

record_status& record_state() {
  static record_status state;
  return state;
}
