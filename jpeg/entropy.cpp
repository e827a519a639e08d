// Entropy decoding of the scan (not yet written: every scan is refused).
#include "jpeg/decoder.h"

void parse_scan() { jpeg_state.status = JPEG_UNSUPPORTED; }
