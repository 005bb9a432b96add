// The process's limit of open descriptors: every client connection holds one
// (a TLS one more), so start-up raises it as far as the system allows.
#pragma once

// Raises the soft RLIMIT_NOFILE to the hard limit and logs both figures.
void raise_descriptor_limit();
